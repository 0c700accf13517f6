#include "platform/process.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qv::process::run;

class ProcessTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), mode);
    return p.string();
  }

  const qv::test::TempDir temp_dir_{"qv-process"};
  const fs::path& dir_ = temp_dir_.path();
};

TEST_F(ProcessTest, ExitCodesAndArguments) {
  auto ok = run({script("ok", "printf '%s|' \"$@\""), "a b", "", "c"});
  ASSERT_TRUE(ok.started) << ok.error;
  EXPECT_TRUE(ok.exited);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "a b||c|");
  EXPECT_EQ(ok.err, "");

  auto three = run({script("three", "echo out; echo err >&2; exit 3")});
  ASSERT_TRUE(three.started) << three.error;
  EXPECT_TRUE(three.exited);
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_EQ(three.out, "out\n");
  EXPECT_EQ(three.err, "err\n");
}

TEST_F(ProcessTest, StandardInputIsTheNullDevice) {
  auto r = run({script("cat", "cat; echo done")});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(ProcessTest, LooksUpThePath) {
  auto r = run({"sh", "-c", "echo $0", "named"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "named\n");
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsAtOnce) {
  // Each stream gets 1 MiB, written in alternation so that a reader that drained
  // one pipe to its end before the other would deadlock.
  auto r = run({script("big",
                       "i=0; while [ $i -lt 16 ]; do "
                       "head -c 65536 /dev/zero; head -c 65536 /dev/zero | tr '\\0' e >&2; "
                       "i=$((i+1)); done")});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(1 << 20, '\0'));
  EXPECT_EQ(r.err, std::string(1 << 20, 'e'));
}

// How long a run may take before the test calls it hung. This is no estimate of how
// long a run takes: it only ends a test that would otherwise wait out a leftover
// process's ten minutes.
constexpr std::chrono::seconds hang_deadline{60};

// Kills whatever process the child recorded in the file as left behind.
class Leftover {
 public:
  explicit Leftover(fs::path pid_file) : pid_file_(std::move(pid_file)) {}
  ~Leftover() {
    pid_t pid = 0;
    if (std::ifstream(pid_file_) >> pid && pid > 0) kill(pid, SIGKILL);
    fs::remove(pid_file_);
  }
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;

 private:
  fs::path pid_file_;
};

// A child may leave a process behind that keeps its output open, as a tool that
// starts a daemon does. The run ends when the child does, with what it wrote until
// then, including more than a pipe holds.
TEST_F(ProcessTest, EndsWithTheChildNotWithWhatItLeftBehind) {
  struct Case {
    const char* what;
    std::string body;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::string leave = "sleep 600 & echo $! > \"$1\"; ";
  const Case cases[] = {
      {"leaves both outputs open and exits at once", leave + "exit 0", 0, "", ""},
      {"writes, leaves its error output open and exits 3",
       "echo out; echo 'before exit' >&2; sleep 600 >&2 & echo $! > \"$1\"; exit 3", 3, "out\n", "before exit\n"},
      {"writes more than a pipe holds after leaving both open", leave +
       "head -c 200000 /dev/zero | tr '\\0' e >&2; echo last; exit 5", 5, "last\n", std::string(200000, 'e')},
      {"writes more than a pipe holds and exits 5",
       "head -c 200000 /dev/zero | tr '\\0' e >&2; exit 5", 5, "", std::string(200000, 'e')},
  };
  for (const Case& c : cases) {
    const std::string child = script("child-" + std::to_string(&c - cases), c.body);
    const fs::path pid_file = dir_ / "left";
    auto pending = std::async(std::launch::async, [&] { return run({child, pid_file.string()}); });
    Leftover leftover(pid_file);
    if (pending.wait_for(hang_deadline) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": the run is still waiting";
      continue;
    }
    auto r = pending.get();
    ASSERT_TRUE(r.started) << c.what << ": " << r.error;
    EXPECT_TRUE(r.waited) << c.what << ": " << r.error;
    EXPECT_TRUE(r.exited) << c.what;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err.size(), c.err.size()) << c.what;
    EXPECT_TRUE(r.err == c.err) << c.what << ": " << r.err.substr(0, 200);
  }
}

TEST_F(ProcessTest, KilledBySignal) {
  auto r = run({script("killed", "echo before >&2; kill -TERM $$; echo after")});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.err, "before\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ProcessTest, MissingProgram) {
  for (const std::string& prog : {(dir_ / "nope").string(), std::string("qv-no-such-program-here")}) {
    auto r = run({prog});
    EXPECT_FALSE(r.started) << prog;
    EXPECT_EQ(r.error, "No such file or directory (os error 2)") << prog;
  }
}

TEST_F(ProcessTest, FileThatIsNotExecutable) {
  auto r = run({script("plain", "echo hi", 0644)});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "Permission denied (os error 13)");
}

// SIGCHLD ignored: the system reaps the child itself, so waiting for it fails with
// ECHILD. The child has run and its output is there, but how it ended is unknown.
class IgnoredChildSignal {
 public:
  IgnoredChildSignal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGCHLD, &ignore, &saved_);
  }
  ~IgnoredChildSignal() { sigaction(SIGCHLD, &saved_, nullptr); }
  IgnoredChildSignal(const IgnoredChildSignal&) = delete;
  IgnoredChildSignal& operator=(const IgnoredChildSignal&) = delete;

 private:
  struct sigaction saved_ {};
};

TEST_F(ProcessTest, ChildThatCannotBeWaitedFor) {
  IgnoredChildSignal ignored;
  auto r = run({script("ends", "echo ran; exit 3")});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.waited);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.error, "No child processes (os error 10)");
  EXPECT_EQ(r.out, "ran\n");
}

TEST_F(ProcessTest, WaitedChildSaysSo) {
  auto r = run({script("ends", "exit 3")});
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.waited) << r.error;
  EXPECT_EQ(r.error, "");
}

// A child does not inherit an ignored SIGCHLD (or SIGPIPE): the mask of ignored
// signals the kernel reports for it has neither bit.
TEST_F(ProcessTest, ChildStartsWithChildAndPipeSignalsAtTheirDefaults) {
  IgnoredChildSignal ignored;
  struct sigaction pipe_ignored {};
  struct sigaction pipe_saved {};
  pipe_ignored.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &pipe_ignored, &pipe_saved);
  // Run directly: a shell in between would reset SIGCHLD on its own.
  auto r = run({"grep", "SigIgn", "/proc/self/status"});
  sigaction(SIGPIPE, &pipe_saved, nullptr);
  ASSERT_TRUE(r.started) << r.error;
  ASSERT_EQ(r.out.rfind("SigIgn:", 0), 0u) << r.out;
  const unsigned long long mask = std::stoull(r.out.substr(r.out.find_first_not_of(" \t", 7)), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGCHLD - 1)), 0u) << r.out;
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST_F(ProcessTest, ManyThreadsAtOnce) {
  // Slow children run while quick ones start on other threads. Had a slow child
  // inherited a quick call's pipe, that call would wait for the slow one to end.
  using clock = std::chrono::steady_clock;
  const std::string quick = script("quick", "echo \"$1\"");
  std::vector<std::future<qv::process::Result>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [] { return run({"sh", "-c", "sleep 4; echo slow"}); }));
  }
  std::vector<std::future<clock::duration>> fast;
  for (int t = 0; t < 8; ++t) {
    fast.push_back(std::async(std::launch::async, [&, t] {
      clock::duration longest{};
      for (int i = 0; i < 10; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        auto begin = clock::now();
        auto r = run({quick, word});
        longest = std::max(longest, clock::now() - begin);
        EXPECT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.out, word + "\n");
      }
      return longest;
    }));
  }
  for (auto& f : fast) EXPECT_LT(f.get(), std::chrono::milliseconds(2500));
  for (auto& f : slow) EXPECT_EQ(f.get().out, "slow\n");
}

}  // namespace
