// The page's local storage survives the window being closed and opened again by a
// new process, as it is across two runs of the application.
#include "shell_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qv::test {
namespace {

constexpr const char* phase_variable = "QV_LOCAL_STORAGE_PHASE";

// One run of the window in a child process: "read" prints the stored probe value
// as JSON; "write:VALUE" stores it and prints what reading it back gives. Then the
// window is closed as the user would, and the process ends the way the
// application does: at once. A run that cannot get that far says why on its
// standard error.
int run_phase(const std::string& phase) {
  if (auto ok = shell::init(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 2;
  }
  TestCommands commands;
  auto window = shell::open_window(test_config(), commands.handler());
  if (!window) {
    std::fprintf(stderr, "the window did not open: %s\n", window.error().c_str());
    return 3;
  }
  if (const std::string trouble = wait_for_page(**window); !trouble.empty()) {
    std::fprintf(stderr, "the page did not load: %s\n", trouble.c_str());
    return 3;
  }
  std::string body = "return localStorage.getItem(\"qv_probe\");";
  if (phase.starts_with("write:")) {
    body = "localStorage.setItem(\"qv_probe\", " + json::write(phase.substr(6)) + "); " + body;
  }
  auto value = shell::testing::call_in_page(**window, body, hang_deadline);
  if (!value) {
    std::fprintf(stderr, "the page's storage did not answer: %s\n", value.error().c_str());
    return 4;
  }
  std::printf("%s\n", json::write(*value).c_str());
  shell::testing::close(**window);
  shell::run_until_closed(**window);
  std::fflush(nullptr);
  return 0;
}

// The child mode takes over before any test runs.
[[maybe_unused]] const bool child_mode = [] {
  if (const char* phase = std::getenv(phase_variable)) std::_Exit(run_phase(phase));
  return false;
}();

class LocalStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_desktop(home_);
  }

  Json run(const std::string& phase) {
    home_.set_env(phase_variable, phase);
    auto result = run_self_until_its_output_ends();
    home_.set_env(phase_variable, std::nullopt);
    EXPECT_TRUE(result.exited && result.exit_code == 0)
        << phase << ": status " << result.exit_code << " signal " << result.signal << "\n" << result.err;
    auto value = json::parse(result.out);
    EXPECT_TRUE(value.has_value()) << phase << " printed: " << result.out;
    return value ? *value : Json("<nothing>");
  }

  TempHome home_;
};

TEST_F(LocalStorageTest, SurvivesClosingAndReopeningTheWindow) {
  EXPECT_EQ(run("read"), nullptr) << "a fresh data directory holds nothing";
  EXPECT_EQ(run("write:ü-42"), "ü-42");
  EXPECT_EQ(run("read"), "ü-42");
  EXPECT_TRUE(std::filesystem::is_directory(home_.data_dir() / test_app_id));
}

}  // namespace
}  // namespace qv::test
