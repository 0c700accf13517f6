/*
 * Finds the user's home, configuration and data directories, asking the environment first and the
 * password database only when HOME is unset or empty. The XDG lookups fall back on the home
 * directory, so each returns nullopt only when its variable is not an absolute path and no home
 * can be found either.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv::dirs {
namespace {

std::optional<std::filesystem::path> home_from_passwd() {
  // sysconf may give -1 when there is no fixed limit, and then 1024 bytes is the starting size.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles (1024, 2048, ...) until it reaches
    // 1 MiB (1u << 20). A further ERANGE then ends in nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

// An XDG variable counts only when it holds an absolute path; a relative one is
// ignored as the base-directory convention asks.
std::optional<std::filesystem::path> xdg_or_home(const char* var, const char* under_home) {
  if (const char* value = std::getenv(var); value != nullptr) {
    std::filesystem::path p(value);
    if (p.is_absolute()) return p;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / under_home;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  return home_from_passwd();
}

std::optional<std::filesystem::path> config_dir() {
  return xdg_or_home("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> data_dir() {
  return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

}  // namespace qv::dirs
