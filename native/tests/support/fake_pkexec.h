#pragma once
// A recording stand-in for pkexec, for tests that bring the tunnel up or down.
//
// Constructing a FakePkexec writes a shell script named "pkexec" into a fresh
// temporary directory and puts that directory first on PATH; destroying it puts
// PATH back and removes the directory. Every run of the script appends one record:
// its arguments (so "wg-quick", the verb and the link's path), the target of the
// link named by its last argument (read with readlink at the moment of the call),
// the signals its parent, the caller, and the run itself ignored at that moment, and
// what the caller's standard descriptors led to. Then it sleeps if
// asked, leaves a process running if asked, prints the chosen texts, and exits with
// the chosen status (0 unless told otherwise) or kills itself with a signal.
// Processes left running are killed when it is destroyed.
//
// Behaviour is read from files at every run, so it can be changed between calls
// and applies to calls made from any thread. Settings given with a verb ("up" or
// "down") apply only to runs whose second argument is that verb and win over the
// general ones.
//
//   qv::test::FakePkexec pkexec;
//   pkexec.exit_with(126, "up");
//   pkexec.stderr_text("Not authorized\n", "up");
//   ... code under test ...
//   ASSERT_EQ(pkexec.calls().size(), 2u);
//   EXPECT_EQ(pkexec.calls()[0].args, (std::vector<std::string>{"wg-quick", "down", link}));
#include "support/temp_dir.h"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// How long a test lets code that runs the tool take before calling it hung. This is
// no estimate of how long a run takes; it only has to stay well below the life of a
// process left running, so that a run which waits for that process is caught.
inline constexpr std::chrono::seconds tool_hang_deadline{60};

struct PkexecCall {
  std::vector<std::string> args;  // the arguments after the program name
  // What the link named by the last argument pointed at during the call; nullopt
  // when that path was not a symbolic link (or there were no arguments).
  std::optional<std::string> link_target;
  // The signals the caller ignored during the call: the SigIgn mask of its /proc
  // status, bit n-1 for signal n; nullopt when that could not be read.
  std::optional<std::uint64_t> parent_ignored;
  // The signals the run itself ignored, as the caller left them at its start.
  std::optional<std::uint64_t> own_ignored;
  // What the caller's descriptors 0, 1 and 2 led to during the call, as /proc shows
  // it ("/dev/null", "socket:[…]"); nullopt for one that was not open.
  std::array<std::optional<std::string>, 3> parent_standard;
};

class FakePkexec {
 public:
  FakePkexec();
  ~FakePkexec();
  FakePkexec(const FakePkexec&) = delete;
  FakePkexec& operator=(const FakePkexec&) = delete;

  // The exit status of later runs.
  void exit_with(int status, const std::string& verb = {});
  // Exact bytes printed on standard error / standard output by later runs.
  void stderr_text(const std::string& bytes, const std::string& verb = {});
  void stdout_text(const std::string& bytes, const std::string& verb = {});
  // Sleeps this long after recording, before printing and exiting.
  void sleep_for(std::chrono::milliseconds delay, const std::string& verb = {});
  // Later runs end by killing themselves with this signal (after printing).
  void die_by_signal(int signal, const std::string& verb = {});
  // Later runs start a process that outlives them and holds their standard output
  // and error open for this long, as a tool that starts a daemon would.
  void leave_running(std::chrono::seconds life, const std::string& verb = {});
  // The processes left running so far, in the order they were started.
  std::vector<pid_t> left_running() const;
  void kill_left_running() const;

  // pkexec cannot be found: PATH holds only an empty directory.
  void make_missing();
  // pkexec is found but is not executable: the script loses its execute bits and
  // PATH holds only its directory, so no other pkexec further along PATH is run.
  void make_not_executable();

  // Every run so far, in the order the runs recorded themselves.
  std::vector<PkexecCall> calls() const;
  void clear_calls();

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path script() const { return dir() / "bin" / "pkexec"; }

 private:
  void set(const std::string& setting, const std::string& verb, const std::string& bytes);

  TempDir dir_;
  std::optional<std::string> saved_path_;
};

}  // namespace qv::test
