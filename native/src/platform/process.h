#pragma once
// Child processes with captured output.
#include <string>
#include <vector>

namespace qv::process {

struct Result {
  bool started = false;   // false: the program could not be run at all
  // false: it started but its end could not be waited for, so nothing is known of
  // how it ended (exited, exit_code and signal say nothing).
  bool waited = false;
  bool exited = false;    // true: normal exit, exit_code valid; false: killed by a signal
  int exit_code = -1;
  int signal = 0;
  std::string out;        // captured standard output
  std::string err;        // captured standard error
  std::string error;      // why it could not be started or waited for
};

// Runs argv[0] (looked up in PATH) with the given arguments, inheriting the
// environment and working directory, standard input from /dev/null, both outputs
// captured; waits for it to exit. The output is what it wrote until then: processes
// it leaves running that still hold its output are not waited for.
Result run(const std::vector<std::string>& argv);

}  // namespace qv::process
