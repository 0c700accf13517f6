/*
 * Tests how qv::dirs finds the home, config and data directories. Before each test the fixture
 * points HOME at a fresh temporary directory and unsets both XDG variables, and afterwards it
 * restores all three as found, an unset one staying unset. The cases cover HOME itself, the
 * password-database fallback for an empty or unset HOME, absolute XDG values taking precedence,
 * and relative or empty ones being ignored.
 */
#include "platform/dirs.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Sets or clears the three variables for one test and puts them back afterwards.
class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // An unset variable is saved as nullopt, so that TearDown unsets it again instead of setting
      // it to an empty value.
      saved_[index(name)] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    set("HOME", temp_.c_str());
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    for (const char* name : kVars) {
      const auto& v = saved_[index(name)];
      if (v) {
        setenv(name, v->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  static void set(const char* name, const char* value) { setenv(name, value, 1); }

  static std::string passwd_home() {
    const passwd* pw = getpwuid(getuid());
    // Empty when getpwuid finds no entry or the entry has no directory; the fallback test then
    // stops with its own message instead of comparing against an empty path.
    return pw && pw->pw_dir ? pw->pw_dir : "";
  }

  const qv::test::TempDir temp_dir_{"qv-dirs"};
  // Declared after temp_dir_, so it binds to the path of a directory that already exists.
  const fs::path& temp_ = temp_dir_.path();

 private:
  static constexpr const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  // The slot in saved_ for a name; only names from kVars are ever passed.
  static int index(const char* name) {
    for (int i = 0; i < 3; ++i) {
      if (std::string(kVars[i]) == name) return i;
    }
    return 0;
  }
  std::optional<std::string> saved_[3];
};

TEST_F(DirsTest, HomeFromTheEnvironment) {
  EXPECT_EQ(qv::dirs::home_dir(), temp_);
  EXPECT_EQ(qv::dirs::config_dir(), temp_ / ".config");
  EXPECT_EQ(qv::dirs::data_dir(), temp_ / ".local/share");
}

TEST_F(DirsTest, EmptyOrMissingHomeFallsBackToThePasswordDatabase) {
  const std::string expected = passwd_home();
  ASSERT_FALSE(expected.empty()) << "this user has no home in the password database";
  set("HOME", "");
  EXPECT_EQ(qv::dirs::home_dir(), fs::path(expected));
  EXPECT_EQ(qv::dirs::config_dir(), fs::path(expected) / ".config");
  unsetenv("HOME");
  EXPECT_EQ(qv::dirs::home_dir(), fs::path(expected));
  EXPECT_EQ(qv::dirs::data_dir(), fs::path(expected) / ".local/share");
}

TEST_F(DirsTest, AbsoluteXdgVariablesWin) {
  set("XDG_CONFIG_HOME", (temp_ / "cfg").c_str());
  set("XDG_DATA_HOME", (temp_ / "data").c_str());
  EXPECT_EQ(qv::dirs::config_dir(), temp_ / "cfg");
  EXPECT_EQ(qv::dirs::data_dir(), temp_ / "data");
  EXPECT_EQ(qv::dirs::home_dir(), temp_);
}

TEST_F(DirsTest, RelativeOrEmptyXdgVariablesAreIgnored) {
  // None of these is absolute, "~/cfg" included, so each falls back to the home's .config and
  // .local/share.
  for (const char* value : {"cfg", "./cfg", "~/cfg", ""}) {
    set("XDG_CONFIG_HOME", value);
    set("XDG_DATA_HOME", value);
    EXPECT_EQ(qv::dirs::config_dir(), temp_ / ".config") << "XDG value '" << value << "'";
    EXPECT_EQ(qv::dirs::data_dir(), temp_ / ".local/share") << "XDG value '" << value << "'";
  }
}

TEST_F(DirsTest, XdgVariableHoldsEvenWithoutHome) {
  set("HOME", "");
  set("XDG_CONFIG_HOME", "/nonexistent/cfg");
  EXPECT_EQ(qv::dirs::config_dir(), fs::path("/nonexistent/cfg"));
}

}  // namespace
