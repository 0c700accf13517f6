#pragma once
// The saved session "session.json" in the application directory.
#include "platform/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qv::session {

struct SavedSession {
  std::string base;
  std::string username;
  std::string token;
};

// <config dir>/quorbit-vpn, created (with parents) on every call; "no config dir"
// or the directory error's text.
Result<std::filesystem::path> app_dir();

Result<std::filesystem::path> session_path();
std::optional<SavedSession> load_session();
void save_session(const std::string& base, const std::string& username, const std::string& token);
void clear_session();

// The exact bytes of the session file.
std::string serialise(const SavedSession& s);

}  // namespace qv::session
