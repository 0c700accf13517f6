#pragma once
// A program a test starts and then watches or drives while it runs: its standard
// descriptors as the test sets them up, and SIGPIPE at its default, as a shell
// leaves it (this process may ignore it: a GTK + WebKitGTK window makes it do so).
// Killed, if it still runs, and reaped when it goes away.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// How a child starts, set up a piece at a time: ChildSetup().held_input().
struct ChildSetup {
  // The environment; this process's own unless set.
  ChildSetup& environment(char** env) { return env_ = env, *this; }
  // Standard input from a pipe this side holds open until release(), so a program
  // that reads it goes on only then.
  ChildSetup& held_input() { return held_input_ = true, *this; }
  // Standard error to this file, made afresh.
  ChildSetup& error_file(const std::filesystem::path& path) { return error_file_ = path, *this; }
  // Standard error onto this descriptor of this process.
  ChildSetup& error_to(int fd) { return error_to_ = fd, *this; }
  // Descriptors closed last, as `2>&-` leaves them.
  ChildSetup& closed(std::vector<int> fds) { return closed_ = std::move(fds), *this; }

  char** env_ = nullptr;
  bool held_input_ = false;
  std::optional<std::filesystem::path> error_file_;
  int error_to_ = -1;
  std::vector<int> closed_;
};

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, const ChildSetup& setup = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Closes the held standard input.
  void release();
  // Whether it has not yet ended; one that has is reaped.
  bool alive();
  // Blocks until it has ended, without reaping it: it stays a zombie.
  bool ended_unreaped();
  // Reaps it: how it ended, as waitpid tells, or nullopt when it was never started
  // or has been reaped already.
  std::optional<int> wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int held_input_ = -1;
};

}  // namespace qv::test
