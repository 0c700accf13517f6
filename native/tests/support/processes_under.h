#pragma once
// The processes started under a throw-away home that still run. Shared by the tests'
// temporary homes and the benchmarks' ones, which must both outlast them.
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace qv::test {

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

// The processes, other than this one, that were started with `root` in their
// environment and have not yet ended, each as "pid (name)". Anything that can write
// into the home was started with HOME or an XDG directory inside it: a window's
// WebKit processes, a child run of the application, and the WebKit processes that
// such a run leaves orphaned as it ends. Those write the page's storage a moment
// after the window or the run has gone. A zombie has finished writing; a process
// whose environment this one may not read belongs to another user and cannot enter
// a directory that mkdtemp made for this one.
inline std::vector<std::string> processes_under(const std::string& root) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == self) continue;
    std::ifstream environ_file(it->path() / "environ", std::ios::binary);
    const std::string environment{std::istreambuf_iterator<char>(environ_file), std::istreambuf_iterator<char>()};
    if (!environment_names(environment, root)) continue;
    // "pid (name) state ...": the name may hold blanks and parentheses, the state
    // follows the last ')'.
    std::ifstream stat_file(it->path() / "stat");
    std::string stat;
    std::getline(stat_file, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // ended meanwhile
    if (const char state = stat[close + 2]; state == 'Z' || state == 'X') continue;
    const auto open = stat.find('(');
    found.push_back(pid + " " + stat.substr(open, close + 1 - open));
  }
  return found;
}

}  // namespace qv::test
