// The real quorbit-vpn executable: the window mode stays up and makes its data
// directory; the uninstall flag runs the cleanup without any window; failures to
// run the window end the process with status 101. Started by a launcher that
// ignores SIGCHLD, neither mode keeps ignoring it; started with standard
// descriptors closed, both modes still do all their work.
#include "app/settings.h"
#include "main/session.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "shell_fixture.h"
#include "stand_in.h"
#include "support/child_process.h"
#include "support/fake_pkexec.h"
#include "support/loopback.h"
#include "support/page_inspector.h"
#include "support/service_fixtures.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A launcher that ignores SIGCHLD, as one calling signal(SIGCHLD, SIG_IGN) before
// its exec does: the program it runs starts with SIGCHLD ignored, while this
// process keeps the default and can still wait for the program.
const std::vector<std::string> sigchld_ignoring_launcher = {"/usr/bin/env", "--ignore-signal=CHLD"};

// The program's command line, behind the launcher if there is one.
std::vector<std::string> app_command(const std::vector<std::string>& launcher, const std::vector<std::string>& args) {
  std::vector<std::string> command = launcher;
  command.push_back(QV_APP_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// The signals a process ignores: the SigIgn mask of its /proc status.
std::optional<std::uint64_t> ignored_signals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigIgn:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}

bool ignores(std::uint64_t mask, int signal) { return ((mask >> (signal - 1)) & 1u) != 0; }

class QuorbitVpnTest : public TempHomeTest {
 protected:
  void SetUp() override {
    isolate_desktop(home_);
  }

  fs::path web_data_dir() const { return home_.data_dir() / std::string(app::settings::app_id); }
  fs::path err_file() const { return home_.root() / "stderr.txt"; }

  // Starts the window mode and checks that, two seconds on (and no sooner than its
  // data directory is made, which a loaded machine may take long over), it is still
  // running with that directory. Once it has made the directory, it must not be
  // ignoring SIGCHLD, whatever the launcher left it.
  void expect_window_stays_up(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {}) {
    ChildProcess app(app_command(launcher, args), ChildSetup().error_file(err_file()));
    ASSERT_TRUE(app.started());
    auto start = std::chrono::steady_clock::now();
    while (!fs::exists(web_data_dir()) && app.alive() && std::chrono::steady_clock::now() - start < hang_deadline) {
      std::this_thread::sleep_for(50ms);
    }
    auto ignored = ignored_signals(app.pid());
    ASSERT_TRUE(ignored.has_value()) << read_file(err_file()).value_or("");
    EXPECT_FALSE(ignores(*ignored, SIGCHLD));
    std::this_thread::sleep_until(start + 2s);
    EXPECT_TRUE(app.alive()) << read_file(err_file()).value_or("");
    EXPECT_TRUE(fs::is_directory(web_data_dir()));
  }

  // Runs the uninstall mode without any display (it must not need one) and checks
  // that it cleans up, tearing the tunnel down while not ignoring SIGCHLD, so that
  // it learns how the tool ended.
  void expect_cleanup_without_window(const std::vector<std::string>& launcher = {}) {
    home_.set_env("DISPLAY", std::nullopt);
    home_.set_env("WAYLAND_DISPLAY", std::nullopt);
    auto result = process::run(app_command(launcher, {"first", "--uninstall-cleanup", "last"}));
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.err.ends_with("[qv] cleanup: done\n")) << result.err;
    EXPECT_FALSE(fs::exists(web_data_dir()));
    auto calls = pkexec_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.at(1), "down");
    ASSERT_TRUE(calls[0].parent_ignored.has_value());
    EXPECT_FALSE(ignores(*calls[0].parent_ignored, SIGCHLD));
  }

  // Starts the window mode with these descriptors closed, signed in through a saved
  // session with a stand-in service, and drives its page through WebKit's inspector:
  // Connect writes its lines to standard error, the page shows "Protected", and it
  // still answers afterwards, taking the tunnel down again.
  void expect_connect_with_closed(const std::vector<int>& closed) {
    clear_proxy_env(home_);
    standin::Service service;
    session::save_session(service.base_url(), standin::kDemoUser, service.issue_token(standin::kDemoUser));
    const int port = closed_port();
    home_.set_env("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port));
    home_.set_env("GIO_USE_PROXY_RESOLVER", "dummy");
    // Standard error goes to a file unless it is among the descriptors closed, as a
    // launcher's `2>&-` leaves them.
    ChildProcess app(app_command({}, {}), ChildSetup().error_file(err_file()).closed(closed));
    ASSERT_TRUE(app.started());
    const auto deadline = std::chrono::steady_clock::now() + hang_deadline;
    auto page = PageInspector::attach(port, deadline);
    ASSERT_TRUE(page.ok()) << page.error();
    for (int fd : closed) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/fd/" + std::to_string(fd), ec), "/dev/null")
          << "descriptor " << fd;
    }
    PageInspector& in = **page;
    const auto banner_is = [](const std::string& title) {
      return "document.getElementById('banner-title').textContent === '" + title + "'";
    };
    auto listed = in.until("!document.getElementById('view-app').classList.contains('hidden') && "
                           "document.querySelectorAll('.loc').length > 0", deadline);
    ASSERT_TRUE(listed.ok()) << listed.error();
    auto clicked = in.evaluate("document.querySelector('.loc').click(); "
                               "document.getElementById('btn-toggle').click(); true", deadline);
    ASSERT_TRUE(clicked.ok()) << clicked.error();
    auto on = in.until(banner_is("Protected"), deadline);
    ASSERT_TRUE(on.ok()) << on.error();
    auto off = in.evaluate("document.getElementById('btn-toggle').click(); true", deadline);
    ASSERT_TRUE(off.ok()) << off.error();
    auto back = in.until(banner_is("Unprotected"), deadline);
    ASSERT_TRUE(back.ok()) << back.error();
    // Disconnect takes the tunnel down, and releasing the service's side does so again.
    std::vector<std::string> verbs;
    for (const PkexecCall& call : pkexec_.calls()) verbs.push_back(call.args.at(1));
    EXPECT_EQ(verbs, (std::vector<std::string>{"up", "down", "down"}));
    EXPECT_TRUE(app.alive());
  }

  FakePkexec pkexec_;
};

TEST_F(QuorbitVpnTest, WindowModeStaysUpWithItsDataDirectory) { expect_window_stays_up({}); }

TEST_F(QuorbitVpnTest, LookalikesOfTheFlagOpenTheWindow) {
  expect_window_stays_up({"--uninstall-cleanup=1", "--Uninstall-Cleanup", "-uninstall-cleanup"});
  EXPECT_TRUE(pkexec_.calls().empty());
}

TEST_F(QuorbitVpnTest, UninstallFlagRunsTheCleanupWithoutAWindow) { expect_cleanup_without_window(); }

// What a launcher ignores survives its exec; the program puts SIGCHLD back before
// anything of its own runs, or the system would reap the tool and lose its status.
TEST_F(QuorbitVpnTest, WindowModeUnderALauncherIgnoringSigchldDoesNotIgnoreIt) {
  expect_window_stays_up({}, sigchld_ignoring_launcher);
}

TEST_F(QuorbitVpnTest, UninstallFlagUnderALauncherIgnoringSigchldDoesNotIgnoreIt) {
  expect_cleanup_without_window(sigchld_ignoring_launcher);
}

TEST_F(QuorbitVpnTest, WindowStartedWithStandardErrorClosedConnectsAndAnswers) {
  expect_connect_with_closed({STDERR_FILENO});
}

TEST_F(QuorbitVpnTest, WindowStartedWithEveryStandardDescriptorClosedConnectsAndAnswers) {
  expect_connect_with_closed({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
}

TEST_F(QuorbitVpnTest, NoDisplayEndsWithStatus101) {
  home_.set_env("DISPLAY", std::nullopt);
  home_.set_env("WAYLAND_DISPLAY", std::nullopt);
  auto result = process::run({QV_APP_BINARY});
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_TRUE(result.err.ends_with("running the application failed: cannot open the display\n")) << result.err;
}

TEST_F(QuorbitVpnTest, DataDirectoryThatCannotBeMadeEndsWithStatus101) {
  const auto blocker = home_.root() / "blocker";
  std::ofstream(blocker) << "a file where a directory would go";
  home_.set_env("XDG_DATA_HOME", (blocker / "share").string());
  auto result = process::run({QV_APP_BINARY});
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 101);
  std::string expected = "running the application failed: cannot create the data directory " +
                         (blocker / "share" / std::string(app::settings::app_id)).string() + ": " +
                         os_error_text(ENOTDIR) + "\n";
  EXPECT_TRUE(result.err.ends_with(expected)) << result.err;
}

}  // namespace
}  // namespace qv::test
