// The temporary home of the tests removes itself only once the processes started
// under it have ended, since those (a window's WebKit processes above all) write
// into it on their way out.
#include "support/temp_home.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shell running a script with its standard input on a pipe that this process
// holds: a script that reads a line goes on only once release() closes the pipe.
// It is released, and waited for, when it goes away.
class Child {
 public:
  explicit Child(const std::string& script, char** env = environ) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    write_end_ = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    std::string shell = "/bin/sh", flag = "-c", body = script;
    char* argv[] = {shell.data(), flag.data(), body.data(), nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, env) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
  }
  ~Child() {
    release();
    wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void release() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }

  // Blocks until the shell has ended, without reaping it: it stays a zombie.
  bool ended_unreaped() {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
  }

  // Reaps the shell; its exit status, or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int write_end_ = -1;
};

// A process that writes into the home after its test is done with it: without the
// wait, the removal would come first and the write would make the home again.
TEST(TempHomeRemoval, IsRemovedOnlyOnceWhatWasStartedUnderItHasWritten) {
  std::optional<TempHome> home(std::in_place);
  const fs::path root = home->root();
  Child child("read line; mkdir -p \"$HOME/written-late\"");
  ASSERT_GT(child.pid(), 0);
  auto teardown = std::async(std::launch::async, [&] { home.reset(); });
  child.release();
  teardown.get();
  EXPECT_EQ(child.wait(), 0) << "the late write failed";
  EXPECT_FALSE(fs::exists(root)) << "the home was made again after its removal";
}

TEST(TempHomeRemoval, AProcessStillRunningAtTheDeadlineIsAFailureAndTheHomeIsRemovedAnyway) {
  std::optional<TempHome> home(std::in_place, 100ms);
  const fs::path root = home->root();
  Child child("read line");
  ASSERT_GT(child.pid(), 0);
  EXPECT_NONFATAL_FAILURE(home.reset(), "still ran after 100 ms of waiting for them to end: " +
                                            std::to_string(child.pid()) + " (sh)");
  EXPECT_FALSE(fs::exists(root));
}

// A process that has ended writes nothing more, even before its parent has reaped
// it; a test's own children often stay unreaped until its process ends.
TEST(TempHomeRemoval, AnEndedProcessNotYetReapedDoesNotHoldTheTeardown) {
  std::optional<TempHome> home(std::in_place, 100ms);
  const fs::path root = home->root();
  Child child("exit 0");
  ASSERT_TRUE(child.ended_unreaped());
  home.reset();  // a wait for the zombie would end in a failure
  EXPECT_FALSE(fs::exists(root));
}

// The home counts for a variable that lists it among other paths, and not for one
// that names a longer path merely beginning with the same text.
TEST(TempHomeRemoval, OnlyTheHomeItselfInAnEnvironmentHoldsTheTeardown) {
  for (const auto& [suffix, holds] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"/x", true}, {":/usr/share", true}, {"-elsewhere", false}, {"x/y", false}}) {
    std::optional<TempHome> home(std::in_place, 100ms);
    std::string variable = "SOMEWHERE=/opt:" + home->root().string() + suffix;
    SCOPED_TRACE(variable);
    char* env[] = {variable.data(), nullptr};
    Child child("read line", env);
    ASSERT_GT(child.pid(), 0);
    if (holds) {
      EXPECT_NONFATAL_FAILURE(home.reset(), std::to_string(child.pid()) + " (sh)");
    } else {
      home.reset();  // a wait for this process would end in a failure
    }
  }
}

}  // namespace
}  // namespace qv::test
