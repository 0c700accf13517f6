#include "support/temp_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace qv::test {
namespace {

std::filesystem::path make_temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) +
                        "/qv-home-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Whether a process's environment (NUL-separated entries) names `root` or a path
// under it, alone or in a list of paths: not a longer name that merely begins with it.
bool environment_names(const std::string& environment, const std::string& root) {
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
std::vector<std::string> processes_under(const std::string& root) {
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

}  // namespace

// The default deadline is no estimate of how long those processes take: they end
// within a fraction of a second of their window or run. It only ends the wait for a
// process that was left running, which is then reported.
TempHome::TempHome(std::chrono::milliseconds process_deadline)
    : root_(make_temp_root()), process_deadline_(process_deadline) {
  std::filesystem::create_directories(home());
  set_env("HOME", home().string());
  set_env("XDG_CONFIG_HOME", config_dir().string());
  set_env("XDG_DATA_HOME", data_dir().string());
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) put_env(name, value);
  // Removing the home while something started under it still runs would let that
  // process make it again, with whatever it writes on its way out.
  const auto end = std::chrono::steady_clock::now() + process_deadline_;
  for (auto left = processes_running(); !left.empty(); left = processes_running()) {
    if (std::chrono::steady_clock::now() > end) {
      std::string names;
      for (const auto& p : left) names += (names.empty() ? "" : ", ") + p;
      ADD_FAILURE() << "processes started under the temporary home " << root_.string() << " still ran after "
                    << process_deadline_.count() << " ms of waiting for them to end: " << names;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::error_code ec;
  // A test may have left a directory without write or search permission behind.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(root_, ec);
}

std::vector<std::string> TempHome::processes_running() const { return processes_under(root_.string()); }

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  put_env(name, value);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << bytes;
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
  }
  return st.st_mode & 07777;
}

}  // namespace qv::test
