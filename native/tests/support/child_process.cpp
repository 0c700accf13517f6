/*
 * Starts a program with posix_spawn and then tracks it until it is reaped. The constructor turns
 * the ChildSetup fields into spawn file actions and attributes, and leaves pid_ at -1 when the
 * spawn fails, so started() is then false. alive(), wait() and the destructor share reaped_, so a
 * child is waited for at most once; ended_unreaped() only peeks. The destructor first closes any
 * held input, then kills and reaps a child that was never reaped.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// The environment handed to the child when the setup gives none.
extern char** environ;

namespace qv::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, const ChildSetup& setup) {
  std::vector<char*> args;
  // The pointers refer into the argv parameter, which outlives the spawn call, so they stay valid
  // until it returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int input[2] = {-1, -1};
  // Both pipe ends are close-on-exec; the child still gets the read end, because the copy dup2
  // makes onto standard input is not. If pipe2 fails, the child keeps this process's standard
  // input.
  if (setup.held_input_ && ::pipe2(input, O_CLOEXEC) == 0) {
    held_input_ = input[1];
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  }
  // A file for standard error wins over a descriptor when both are set.
  if (setup.error_file_) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, setup.error_file_->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else if (setup.error_to_ >= 0) {
    posix_spawn_file_actions_adddup2(&actions, setup.error_to_, STDERR_FILENO);
  }
  // Closes are added after the dups, so a closed list can close standard error after it was
  // redirected.
  for (int fd : setup.closed_) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // With POSIX_SPAWN_SETSIGDEF the child starts with SIGPIPE at its default even when this process
  // ignores it.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // A failed spawn leaves pid_ at -1, so started() is false and wait() and alive() do nothing.
  if (::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), setup.env_ != nullptr ? setup.env_ : environ) != 0) {
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The read end is closed here so that only the child holds it; the child then sees end of input
  // once release() closes the write end.
  if (input[0] >= 0) ::close(input[0]);
}

ChildProcess::~ChildProcess() {
  release();
  // A child that is still running is killed first, so the wait that reaps it cannot block.
  if (started() && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void ChildProcess::release() {
  if (held_input_ >= 0) ::close(held_input_);
  held_input_ = -1;
}

bool ChildProcess::alive() {
  if (!started() || reaped_) return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs; anything else, whether it was reaped or an error, marks
  // it as ended and reaped.
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  reaped_ = true;
  return false;
}

bool ChildProcess::ended_unreaped() {
  siginfo_t info{};
  // WNOWAIT reports the end but leaves the child waitable, so a later wait() can still reap it.
  return started() && !reaped_ && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
}

std::optional<int> ChildProcess::wait() {
  if (!started() || reaped_) return std::nullopt;
  int status = 0;
  pid_t reaped = 0;
  // Retries only when interrupted by a signal; any other failure ends the loop with reaped !=
  // pid_.
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Set even when waitpid failed, so the destructor never waits a second time.
  reaped_ = true;
  if (reaped != pid_) return std::nullopt;
  return status;
}

}  // namespace qv::test
