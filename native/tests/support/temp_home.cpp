#include "support/temp_home.h"

#include "support/processes_under.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qv::test {
namespace {

void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

// The default deadline is no estimate of how long those processes take: they end
// within a fraction of a second of their window or run. It only ends the wait for a
// process that was left running, which is then reported.
TempHome::TempHome(std::chrono::milliseconds process_deadline)
    : root_("qv-home"), process_deadline_(process_deadline) {
  adopt_orphans();
  std::filesystem::create_directories(home());
  set_env("HOME", home().string());
  set_env("XDG_CONFIG_HOME", config_dir().string());
  set_env("XDG_DATA_HOME", data_dir().string());
}

// Removing the home while something started under it still runs would let that
// process make it again, with whatever it writes on its way out. The directory
// itself goes with root_, after this.
TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) put_env(name, value);
  if (auto left = wait_for_processes(process_deadline_); !left.empty()) {
    ADD_FAILURE() << "processes started under the temporary home " << root().string() << " still ran after "
                  << process_deadline_.count() << " ms of waiting for them to end: " << joined(left);
  }
}

std::vector<std::string> TempHome::wait_for_processes(std::chrono::milliseconds limit,
                                                      const std::function<void()>& between) const {
  return wait_for_processes_under(root().string(), limit, between);
}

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
