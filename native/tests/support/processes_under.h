#pragma once
// The processes started under a throw-away home that still run, and the wait for
// them to end. Shared by the tests' temporary homes and the benchmarks' ones, which
// must both outlast them: a window's WebKit processes, and those that a child run
// of the application leaves orphaned as it ends, write the page's storage into the
// home a moment after the window or the run has gone.
#include <sys/prctl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qv::test {

// Makes this process the parent of the orphans among its descendants, so that what
// a child leaves running as it ends stays a descendant and is found. Called before
// anything is started under a home; it lasts for the life of the process.
inline void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L); }

// Whether a process's environment (NUL-separated entries) names `root` or a path
// under it, alone or in a list of paths: not a longer name that merely begins with it.
inline bool environment_names(const std::string& environment, const std::string& root) {
  for (auto at = environment.find(root); at != std::string::npos; at = environment.find(root, at + 1)) {
    const std::size_t after = at + root.size();
    if (after == environment.size() || environment[after] == '/' || environment[after] == '\0' ||
        environment[after] == ':') {
      return true;
    }
  }
  return false;
}

namespace detail {

struct ProcessStat {
  std::string name;  // "(name)", as /proc shows it
  char state = '?';
  std::string parent;
};

// "pid (name) state ppid ...": the name may hold blanks and parentheses, the state
// follows the last ')'. False for a process that ended meanwhile.
inline bool read_stat(const std::filesystem::path& dir, ProcessStat& out) {
  std::ifstream file(dir / "stat");
  std::string stat;
  std::getline(file, stat);
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) return false;
  out.name = stat.substr(open, close + 1 - open);
  out.state = stat[close + 2];
  const auto parent_end = stat.find(' ', close + 4);
  out.parent = stat.substr(close + 4, parent_end == std::string::npos ? std::string::npos : parent_end - close - 4);
  return true;
}

// Whether a descendant of this process may have been started under `root`. An
// environment that names it says so. One that cannot be read says nothing: a
// setuid or non-dumpable process (pkexec) refuses its environment even to its own
// user, and so does one that is not this user's. An empty one says nothing either:
// a process reads as empty while the kernel is still laying out the stack of the
// program it is starting, and glibc's posix_spawn returns before that. Both count
// as started under the home until they can be told apart or have ended.
inline bool may_be_under(const std::filesystem::path& dir, const std::string& root) {
  std::ifstream file(dir / "environ", std::ios::binary);
  if (!file) return true;
  std::string environment{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return true;
  return environment.empty() || environment_names(environment, root);
}

}  // namespace detail

// The descendants of this process that may have been started with `root` in their
// environment and have not yet ended, each as "pid (name)". Only a descendant can
// have been started under a home of this process's, and adopt_orphans() keeps the
// orphans among them. A zombie has finished writing.
inline std::vector<std::string> processes_under(const std::string& root) {
  std::map<std::string, std::vector<std::string>> children;
  std::map<std::string, detail::ProcessStat> stats;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    detail::ProcessStat stat;
    if (!detail::read_stat(it->path(), stat)) continue;
    children[stat.parent].push_back(pid);
    stats.emplace(pid, std::move(stat));
  }
  std::vector<std::string> found;
  std::vector<std::string> pending = children[std::to_string(::getpid())];
  while (!pending.empty()) {
    const std::string pid = pending.back();
    pending.pop_back();
    const auto& below = children[pid];
    pending.insert(pending.end(), below.begin(), below.end());
    const detail::ProcessStat& stat = stats.at(pid);
    if (stat.state == 'Z' || stat.state == 'X') continue;
    if (detail::may_be_under(std::filesystem::path("/proc") / pid, root)) found.push_back(pid + " " + stat.name);
  }
  return found;
}

// The names joined into one line, for a failure message.
inline std::string joined(const std::vector<std::string>& names) {
  std::string line;
  for (const auto& name : names) line += (line.empty() ? "" : ", ") + name;
  return line;
}

// Waits until no process started under `root` still runs, for at most `limit`;
// answers those that still ran then. `between` runs between two looks: a window's
// WebKit processes end only once this process's main loop has handled the closing
// of their connections.
inline std::vector<std::string> wait_for_processes_under(const std::string& root, std::chrono::milliseconds limit,
                                                         const std::function<void()>& between = [] {}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = processes_under(root);
    if (left.empty() || std::chrono::steady_clock::now() > end) return left;
    between();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qv::test
