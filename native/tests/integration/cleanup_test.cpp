// The uninstall cleanup against the stand-in service, with a recording pkexec.
#include "main/cleanup.h"

#include "main/api.h"
#include "main/session.h"
#include "platform/process.h"

#include "stand_in.h"
#include "support/child_process.h"
#include "support/fake_pkexec.h"
#include "support/loopback.h"
#include "support/service_fixtures.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qv::test::write_file;

const std::string revoked_line = "[qv] cleanup: server session revoked\n";
const std::string done_line = "[qv] cleanup: done\n";

class CleanupTest : public qv::test::TempHomeTest {
 protected:
  void SetUp() override {
    qv::test::clear_proxy_env(home_);
    token_ = service_.issue_token("demo");
  }

  // Runs the cleanup and answers what it wrote on standard error.
  std::string run_cleanup() {
    ::testing::internal::CaptureStderr();
    qv::uninstall_cleanup();
    return ::testing::internal::GetCapturedStderr();
  }

  std::string link() const { return (home_.app_dir() / "quorbit-vpn.conf").string(); }

  // A profile file and the link to it, as a bring-up leaves them.
  void make_profile() {
    write_file(home_.app_dir() / "quorbit-de-1.conf", "[Interface]\n");
    fs::create_symlink(home_.app_dir() / "quorbit-de-1.conf", link());
  }

  standin::Service service_;
  qv::test::FakePkexec pkexec_;
  std::string token_;
};

TEST_F(CleanupTest, RevokesTearsDownAndDeletesInOrder) {
  qv::session::save_session(service_.base_url(), "demo", token_);
  make_profile();

  EXPECT_EQ(run_cleanup(), revoked_line + done_line);

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/disconnect");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + token_);
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/api/logout");
  EXPECT_EQ(requests[1].headers["authorization"], "Bearer " + token_);
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].headers.contains("content-type"));

  auto calls = pkexec_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"wg-quick", "down", link()}));
  EXPECT_EQ(calls[0].link_target, (home_.app_dir() / "quorbit-de-1.conf").string());

  EXPECT_FALSE(fs::exists(home_.session_file()));
  EXPECT_TRUE(fs::exists(home_.app_dir() / "quorbit-de-1.conf"));
  EXPECT_TRUE(fs::is_symlink(link()));
}

TEST_F(CleanupTest, RefusedFirstRequestDoesNotSkipTheSecond) {
  for (int status : {401, 500}) {
    service_.clear_requests();
    standin::Fault refuse = qv::test::fault(status, R"({"error":"no"})");
    refuse.times = 1;
    service_.inject("/api/disconnect", refuse);
    qv::session::save_session(service_.base_url(), "demo", token_);
    EXPECT_EQ(run_cleanup(), revoked_line + done_line) << status;
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(requests[1].path, "/api/logout");
  }
}

TEST_F(CleanupTest, UnreachableServiceStillWritesBothLines) {
  qv::session::save_session("http://127.0.0.1:" + std::to_string(qv::test::closed_port()), "demo", token_);
  EXPECT_EQ(run_cleanup(), revoked_line + done_line);
  EXPECT_EQ(pkexec_.calls().size(), 1u);
  EXPECT_FALSE(fs::exists(home_.session_file()));
}

TEST_F(CleanupTest, SlowServiceIsGivenUpAtTheTimeLimitForEachRequest) {
  qv::api::service_settings().timeout = std::chrono::milliseconds(300);
  standin::Fault slow = qv::test::late_reply(std::chrono::seconds(5));
  service_.inject("/api/disconnect", slow);
  service_.inject("/api/logout", slow);
  qv::session::save_session(service_.base_url(), "demo", token_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_cleanup(), revoked_line + done_line);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(service_.requests().size(), 2u);
  qv::api::service_settings() = qv::http::Settings{};
}

// Neither reply's body is read, so bodies that never come hold nothing up.
TEST_F(CleanupTest, HeldBodiesAreNotWaitedFor) {
  service_.inject("/api/disconnect", qv::test::held_reply());
  service_.inject("/api/logout", qv::test::held_reply());
  qv::session::save_session(service_.base_url(), "demo", token_);
  auto written = qv::test::answer_while_held(service_, [&] { return run_cleanup(); });
  EXPECT_EQ(written, revoked_line + done_line);
  EXPECT_EQ(service_.requests().size(), 2u);
  EXPECT_FALSE(fs::exists(home_.session_file()));
}

TEST_F(CleanupTest, BaseWithAPathAndATrailingSlashIsKept) {
  qv::session::save_session(service_.base_url() + "/prefix/", "demo", token_);
  run_cleanup();
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/prefix//api/disconnect");
  EXPECT_EQ(requests[1].path, "/prefix//api/logout");
}

TEST_F(CleanupTest, NoSessionSendsNothingButStillTearsDown) {
  EXPECT_EQ(run_cleanup(), done_line);
  EXPECT_TRUE(service_.requests().empty());
  auto calls = pkexec_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"wg-quick", "down", link()}));
  EXPECT_FALSE(calls[0].link_target.has_value());
  EXPECT_TRUE(fs::is_directory(home_.app_dir()));
  EXPECT_TRUE(fs::is_empty(home_.app_dir())) << "only the directory is left, empty";
}

TEST_F(CleanupTest, UnacceptedSessionFileIsDeletedWithoutRequests) {
  write_file(home_.session_file(), R"({"base":")" + service_.base_url() + R"(","token":5,"username":"demo"})");
  EXPECT_EQ(run_cleanup(), done_line);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_FALSE(fs::exists(home_.session_file()));
}

TEST_F(CleanupTest, SecondRunSendsNothing) {
  qv::session::save_session(service_.base_url(), "demo", token_);
  EXPECT_EQ(run_cleanup(), revoked_line + done_line);
  service_.clear_requests();
  EXPECT_EQ(run_cleanup(), done_line);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(pkexec_.calls().size(), 2u) << "the tear-down runs every time";
}

TEST_F(CleanupTest, ToolMissingOrFailingChangesNothing) {
  qv::session::save_session(service_.base_url(), "demo", token_);
  pkexec_.exit_with(126, "down");
  pkexec_.stderr_text("Not authorized\n", "down");
  EXPECT_EQ(run_cleanup(), revoked_line + done_line);
  EXPECT_FALSE(fs::exists(home_.session_file()));

  qv::session::save_session(service_.base_url(), "demo", token_);
  pkexec_.make_missing();
  EXPECT_EQ(run_cleanup(), revoked_line + done_line);
  EXPECT_FALSE(fs::exists(home_.session_file()));
}

// A tool that leaves a process behind holding its output, as one starting a daemon
// would, does not hold the cleanup up once it has exited itself.
TEST_F(CleanupTest, ProcessLeftRunningByTheToolIsNotWaitedFor) {
  qv::session::save_session(service_.base_url(), "demo", token_);
  pkexec_.leave_running(std::chrono::minutes(10), "down");
  auto pending = std::async(std::launch::async, [&] { return run_cleanup(); });
  const bool ended = pending.wait_for(qv::test::tool_hang_deadline) == std::future_status::ready;
  if (!ended) pkexec_.kill_left_running();  // so that the run, and the test, can end
  ASSERT_TRUE(ended) << "the cleanup waited for the process the tool left running";
  EXPECT_EQ(pending.get(), revoked_line + done_line);
  auto left = pkexec_.left_running();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(::kill(left[0], 0), 0) << "the process left behind still runs";
  EXPECT_FALSE(fs::exists(home_.session_file()));
}

TEST_F(CleanupTest, ConfigDirectoryThatIsNotUtf8IsHandedOverLossily) {
  const fs::path odd = home_.root() / "cfg-\xff-dir";
  home_.set_env("XDG_CONFIG_HOME", odd.string());
  EXPECT_EQ(run_cleanup(), done_line);
  auto calls = pkexec_.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 3u);
  EXPECT_EQ(calls[0].args[2], (home_.root() / "cfg-\xef\xbf\xbd-dir" / "quorbit-vpn" / "quorbit-vpn.conf").string());
}

TEST_F(CleanupTest, RealProgramInCommandLineMode) {
#ifndef QV_APP_BINARY
  GTEST_SKIP() << "the program is not part of this build";
#else
  qv::session::save_session(service_.base_url(), "demo", token_);
  make_profile();
  qv::process::Result run = qv::process::run({QV_APP_BINARY, "ignored", "--uninstall-cleanup", "also-ignored"});
  ASSERT_TRUE(run.started) << run.error;
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, revoked_line + done_line);
  ASSERT_GE(run.err.size(), done_line.size());
  EXPECT_EQ(run.err.substr(run.err.size() - done_line.size()), done_line);
  EXPECT_EQ(service_.requests().size(), 2u);
  EXPECT_EQ(pkexec_.calls().size(), 1u);
  EXPECT_FALSE(fs::exists(home_.session_file()));
  EXPECT_TRUE(fs::is_symlink(link()));
#endif
}

#ifdef QV_APP_BINARY
// The program in command-line mode with its standard error a pipe whose reader has
// already gone, as under `quorbit-vpn --uninstall-cleanup 2>&1 | true`. Answers how
// it ended (waitpid's status), or nullopt when it could not be started.
std::optional<int> run_with_stderr_unread(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  ::close(fds[0]);
  std::optional<int> status = qv::test::ChildProcess(argv, qv::test::ChildSetup().error_to(fds[1])).wait();
  ::close(fds[1]);
  return status;
}

// The program with all three standard descriptors closed, as `<&- >&- 2>&-` leaves
// them.
std::optional<int> run_with_standard_descriptors_closed(const std::vector<std::string>& argv) {
  return qv::test::ChildProcess(argv, qv::test::ChildSetup().closed({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})).wait();
}

// The session is revoked, the local tunnel taken down and the session file deleted,
// and the program ends with status 0.
void expect_every_step_ran(const std::optional<int>& status, const standin::Service& service,
                           const qv::test::FakePkexec& pkexec, const std::string& link,
                           const qv::test::TempHome& home) {
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/disconnect");
  EXPECT_EQ(requests[1].path, "/api/logout");
  auto calls = pkexec.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"wg-quick", "down", link}));
  EXPECT_FALSE(fs::exists(home.session_file()));
}

// Nobody reads the cleanup's lines: every step still runs, the status is still 0,
// and the tool it runs does not inherit the ignored SIGPIPE.
TEST_F(CleanupTest, RealProgramWhoseLinesNobodyReadsStillCleansUp) {
  qv::session::save_session(service_.base_url(), "demo", token_);
  make_profile();
  std::optional<int> status = run_with_stderr_unread({QV_APP_BINARY, "--uninstall-cleanup"});
  ASSERT_NO_FATAL_FAILURE(expect_every_step_ran(status, service_, pkexec_, link(), home_));
  auto calls = pkexec_.calls();
  ASSERT_TRUE(calls[0].own_ignored.has_value());
  EXPECT_EQ((*calls[0].own_ignored >> (SIGPIPE - 1)) & 1u, 0u) << "the tool started with SIGPIPE ignored";
}

// Started with no standard descriptors, the files and connections the cleanup opens
// must not take their numbers, where its lines would be written into them.
TEST_F(CleanupTest, RealProgramWithEveryStandardDescriptorClosedStillCleansUp) {
  qv::session::save_session(service_.base_url(), "demo", token_);
  make_profile();
  std::optional<int> status = run_with_standard_descriptors_closed({QV_APP_BINARY, "--uninstall-cleanup"});
  ASSERT_NO_FATAL_FAILURE(expect_every_step_ran(status, service_, pkexec_, link(), home_));
  // Every step ran above only thanks to their order; while the tool runs, the three
  // numbers must already be held where nothing is written into a file or connection.
  const auto held = pkexec_.calls()[0].parent_standard;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    EXPECT_EQ(held[fd], "/dev/null") << "descriptor " << fd;
  }
}
#endif

}  // namespace
