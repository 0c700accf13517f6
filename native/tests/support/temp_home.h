#pragma once
// A throw-away home for tests that touch files: a fresh directory under the system's
// temporary directory with HOME, XDG_CONFIG_HOME and XDG_DATA_HOME pointing into it.
// Every environment variable changed through it is put back, and the directory is
// removed, when it goes away: once no process started under it still runs. A
// window's WebKit processes, and a child run of the application with those it leaves
// behind, write the page's storage as they end, which may be after the test is done.
// One still running at the deadline is a failure of the test.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class TempHome {
 public:
  // HOME=<root>/home, XDG_CONFIG_HOME=<home>/.config, XDG_DATA_HOME=<home>/.local/share.
  // Only <root> and <home> are created: the code under test makes the rest.
  // `process_deadline` bounds the wait at teardown for processes started under it.
  explicit TempHome(std::chrono::milliseconds process_deadline = std::chrono::seconds(60));
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config_dir() const { return home() / ".config"; }
  std::filesystem::path data_dir() const { return home() / ".local" / "share"; }
  // <config>/quorbit-vpn, where the session file, profiles and the link live.
  std::filesystem::path app_dir() const { return config_dir() / "quorbit-vpn"; }
  std::filesystem::path session_file() const { return app_dir() / "session.json"; }

  // Waits, for at most `limit`, until no process started under this home still runs
  // (zombies have ended), running `between` between looks; those that still ran
  // then, each as "pid (name)".
  std::vector<std::string> wait_for_processes(std::chrono::milliseconds limit,
                                              const std::function<void()>& between = [] {}) const;

  // Changes (or, with nullopt, removes) an environment variable until teardown.
  void set_env(const std::string& name, const std::optional<std::string>& value);

 private:
  TempDir root_;
  std::chrono::milliseconds process_deadline_;
  std::map<std::string, std::optional<std::string>> saved_;  // values before the first change
};

// A GoogleTest fixture that gives every test its own TempHome.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHome home_;
};

// Reads a whole file as bytes; nullopt when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Writes bytes to a file, creating its parent directories.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The permission bits (st_mode & 07777) of a path, not following a final link.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace qv::test
