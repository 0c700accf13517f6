// Sign-in, restore and sign-out against the stand-in service over loopback.
#include "main/api.h"
#include "main/commands.h"
#include "main/session.h"

#include "stand_in.h"
#include "support/fake_pkexec.h"
#include "support/loopback.h"
#include "support/service_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qv::AppState;
using qv::Json;
using qv::test::read_file;
using qv::test::write_file;
using namespace std::chrono_literals;

const std::string demo_password = "demo-password";

class SessionCommandsTest : public qv::test::TempHomeTest {
 protected:
  void SetUp() override { qv::test::clear_proxy_env(home_); }
  // service_settings() returns a process-wide object that the timeout tests shorten to 300ms, so
  // it is reset here to keep that timeout from reaching later tests.
  void TearDown() override { qv::api::service_settings() = qv::http::Settings{}; }

  // Expects the sign-in to fail and returns its error text. On an unexpected success it returns a
  // marker string instead of calling error(), so the mismatch prints readably.
  std::string login_error(const std::string& base, const std::string& user, const std::string& password) {
    auto r = qv::commands::api_login(state_, base, user, password);
    EXPECT_FALSE(r.ok()) << base;
    return r.ok() ? "<signed in>" : r.error();
  }

  // Same pattern as login_error, for api_restore, with its own marker on an unexpected success.
  std::string restore_error() {
    auto r = qv::commands::api_restore(state_);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "<restored>" : r.error();
  }

  // Checks the three AppState fields together; passing std::nullopt for active asserts that no
  // profile is marked active.
  void expect_state(const std::string& base, const std::string& token, std::optional<std::string> active) {
    EXPECT_EQ(state_.api_base.get(), base);
    EXPECT_EQ(state_.token.get(), token);
    EXPECT_EQ(state_.active_profile.get(), active);
  }

  void inject(const std::string& path, int status, std::string body = "", int times = -1) {
    standin::Fault f = qv::test::fault(status, std::move(body));
    f.times = times;
    service_.inject(path, f);
  }

  // A loopback URL on a port from closed_port(), used wherever a connection failure is wanted.
  std::string unreachable_base() { return "http://127.0.0.1:" + std::to_string(qv::test::closed_port()); }

  standin::Service service_;
  AppState state_;
};

// ---- api_login ----------------------------------------------------------------

TEST_F(SessionCommandsTest, LoginStripsTrailingSlashesSignsInAndSaves) {
  // Records every call to the privileged tool; this test expects none.
  qv::test::FakePkexec pkexec;
  // Sign-in clears the active profile (checked below as nullopt) without calling the tunnel tool,
  // so a tunnel already up is left running.
  state_.active_profile.set("left-up");
  // Three trailing slashes are stripped. Both the stored base and the saved file hold
  // service_.base_url() exactly, and the request path is /api/login.
  auto r = qv::commands::api_login(state_, service_.base_url() + "///", "demo", demo_password);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "demo");

  auto token = service_.token_of("demo");
  ASSERT_TRUE(token.has_value());
  expect_state(service_.base_url(), *token, std::nullopt);

  // The file holds exactly what serialise makes of base, user name and token, with owner-only
  // read/write permission.
  EXPECT_EQ(read_file(home_.session_file()),
            qv::session::serialise({service_.base_url(), "demo", *token}));
  EXPECT_EQ(qv::test::file_mode(home_.session_file()), 0600u);

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/login");
  // Keys appear in sorted order, password before username, so the writer's key order is part of
  // what is checked.
  EXPECT_EQ(requests[0].body, R"({"password":"demo-password","username":"demo"})");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // No bearer header is sent on sign-in because no token is held yet.
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_TRUE(pkexec.calls().empty()) << "a tunnel that is up stays up";
}

TEST_F(SessionCommandsTest, LoginKeepsTheUserNameAsGiven) {
  // The user name has leading spaces, a multi-byte UTF-8 sequence and double quotes, and the
  // password has inner and trailing spaces. None of it is trimmed; the request body shows the
  // quotes escaped and the UTF-8 bytes sent raw.
  service_.add_account("  Zo\xc3\xab \"q\"", "pw with spaces ");
  auto r = qv::commands::api_login(state_, service_.base_url(), "  Zo\xc3\xab \"q\"", "pw with spaces ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "  Zo\xc3\xab \"q\"");
  auto saved = qv::session::load_session();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->username, "  Zo\xc3\xab \"q\"");
  EXPECT_EQ(saved->base, service_.base_url());
  EXPECT_EQ(service_.requests().at(0).body,
            "{\"password\":\"pw with spaces \",\"username\":\"  Zo\xc3\xab \\\"q\\\"\"}");
}

TEST_F(SessionCommandsTest, LoginRefusedForAnyStatusOutside2xx) {
  // This state is seeded so the test can prove that no refusal overwrites it and that no session
  // file is written.
  state_.api_base.set("before");
  state_.token.set("tok-before");
  state_.active_profile.set("p");
  EXPECT_EQ(login_error(service_.base_url(), "demo", "wrong"), "invalid username or password");
  // The injected body carries a token, yet every status outside 2xx, including the redirect 302,
  // gives the same refusal text as a wrong password.
  for (int status : {401, 404, 429, 500, 302}) {
    inject("/api/login", status, R"({"token":"would-be"})");
    EXPECT_EQ(login_error(service_.base_url(), "demo", demo_password), "invalid username or password") << status;
  }
  expect_state("before", "tok-before", "p");
  EXPECT_FALSE(fs::exists(home_.session_file()));
}

TEST_F(SessionCommandsTest, LoginWithoutAUsableBaseSendsNothing) {
  // The sign-in URL is named whenever it parsed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "cannot reach api: builder error"},
      {"/", "cannot reach api: builder error"},
      {"///", "cannot reach api: builder error"},
      {"api.example", "cannot reach api: builder error"},
      {"ftp://127.0.0.1:1", "cannot reach api: builder error for url (ftp://127.0.0.1:1/api/login)"},
      {"file:///srv/", "cannot reach api: builder error for url (file:///srv/api/login)"},
  };
  for (const auto& [base, want] : cases) {
    EXPECT_EQ(login_error(base, "demo", demo_password), want) << base;
  }
  // Not even the parsed ftp and file URLs produced a request, and the state stays blank.
  EXPECT_TRUE(service_.requests().empty());
  expect_state("", "", std::nullopt);
}

TEST_F(SessionCommandsTest, LoginToAnUnreachableServiceSaysSo) {
  const std::string base = unreachable_base();
  // The trailing slash is stripped before /api/login is appended, so the URL in the message has a
  // single slash.
  EXPECT_EQ(login_error(base + "/", "demo", demo_password),
            "cannot reach api: error sending request for url (" + base + "/api/login)");
}

TEST_F(SessionCommandsTest, LoginOverUntrustedTlsSaysSo) {
  standin::Service tls(qv::test::tls_options(home_.root().string()));
  EXPECT_EQ(login_error(tls.base_url(), "demo", demo_password),
            "cannot reach api: error sending request for url (" + tls.base_url() + "/api/login)");
}

TEST_F(SessionCommandsTest, LoginThatTimesOutSaysSo) {
  // A 300ms client timeout against a reply delayed by 5s; the timeout is reported with the same
  // wording as a failed connection.
  qv::api::service_settings().timeout = 300ms;
  standin::Fault slow = qv::test::late_reply(5s);
  service_.inject("/api/login", slow);
  EXPECT_EQ(login_error(service_.base_url(), "demo", demo_password),
            "cannot reach api: error sending request for url (" + service_.base_url() + "/api/login)");
}

// A refusal is told by its status alone: its body is never waited for.
TEST_F(SessionCommandsTest, LoginRefusedWhileTheBodyIsHeldBack) {
  standin::Fault refused = qv::test::fault(401, R"({"error":"invalid credentials"})");
  refused.hold_body = true;
  service_.inject("/api/login", refused);
  // answer_while_held returns whatever the callback returns. The refusal text can only arrive
  // while the body is still held, since login decides from the status line.
  auto error = qv::test::answer_while_held(service_, [&] {
    auto r = qv::commands::api_login(state_, service_.base_url(), "demo", demo_password);
    return r.ok() ? std::string("<signed in>") : r.error();
  });
  EXPECT_EQ(error, "invalid username or password");
  expect_state("", "", std::nullopt);
}

TEST_F(SessionCommandsTest, LoginReplyMustCarryAToken) {
  // Non-JSON bodies give a decode error. Valid JSON without a non-empty string token (wrong type,
  // null, missing, an array or a bare string) gives "bad login response".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<html></html>", "error decoding response body"},
      {"", "error decoding response body"},
      {R"({"token":""})", "bad login response"},
      {R"({"token":5})", "bad login response"},
      {R"({"token":null})", "bad login response"},
      {R"({"username":"demo"})", "bad login response"},
      {R"(["token"])", "bad login response"},
      {R"("token")", "bad login response"},
  };
  for (const auto& [body, text] : cases) {
    inject("/api/login", 200, body, 1);
    EXPECT_EQ(login_error(service_.base_url(), "demo", demo_password), text) << body;
  }
  expect_state("", "", std::nullopt);
  EXPECT_FALSE(fs::exists(home_.session_file()));
}

TEST_F(SessionCommandsTest, LoginTakesTheTokenWhateverElseTheReplyHolds) {
  // A 201 is accepted like any 2xx, and fields other than token are ignored.
  inject("/api/login", 201, R"({"token":"t-1","extra":{"a":1}})", 1);
  auto r = qv::commands::api_login(state_, service_.base_url(), "demo", demo_password);
  ASSERT_TRUE(r.ok()) << r.error();
  expect_state(service_.base_url(), "t-1", std::nullopt);
}

TEST_F(SessionCommandsTest, PasswordIsNeverWrittenAnywhere) {
  // A distinctive password, so a plain substring search can find any copy of it.
  const std::string password = "S3cret-pa55word-Xq";
  service_.add_account("carol", password);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(qv::commands::api_login(state_, service_.base_url(), "carol", password).ok());
  (void)qv::commands::api_login(state_, service_.base_url(), "carol", password + "-wrong");
  inject("/api/login", 200, "not json", 1);
  (void)qv::commands::api_login(state_, service_.base_url(), "carol", password);
  (void)qv::commands::api_login(state_, unreachable_base(), "carol", password);
  ASSERT_TRUE(qv::commands::api_restore(state_).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(password), std::string::npos) << err;

  std::size_t files = 0;
  // Every regular file under the temporary home is scanned for the password. The count guards
  // against passing because nothing was found to scan.
  for (const auto& entry : fs::recursive_directory_iterator(home_.root())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    auto bytes = read_file(entry.path());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->find(password), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 1u) << "the session file, at least, was looked at";
  // The in-memory fields are searched too, not only the files and the log.
  EXPECT_EQ(state_.api_base.get().find(password), std::string::npos);
  EXPECT_EQ(state_.token.get().find(password), std::string::npos);
}

// ---- api_restore ----------------------------------------------------------------

TEST_F(SessionCommandsTest, RestoreWithoutAFileSendsNothing) {
  // With no file, restore sends nothing. A file whose token is a number is treated as no session
  // at all, but it is left on disk.
  EXPECT_EQ(restore_error(), "no saved session");
  write_file(home_.session_file(), R"({"base":"b","token":5,"username":"u"})");
  EXPECT_EQ(restore_error(), "no saved session");
  EXPECT_TRUE(fs::exists(home_.session_file())) << "a damaged file is not deleted";
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SessionCommandsTest, RestoreProbesAndSignsIn) {
  qv::test::FakePkexec pkexec;
  // issue_token makes a valid token without a sign-in request, so the only request recorded is the
  // probe.
  const std::string token = service_.issue_token("demo");
  // The saved name need not be the service's: the probe's body is never read.
  qv::session::save_session(service_.base_url(), "someone else", token);
  // Restore clears the active profile just as sign-in does, again without any tool call.
  state_.active_profile.set("old");
  auto r = qv::commands::api_restore(state_);
  ASSERT_TRUE(r.ok()) << r.error();
  // The returned name is the one saved in the file.
  EXPECT_EQ(r.value(), "someone else");
  expect_state(service_.base_url(), token, std::nullopt);
  EXPECT_TRUE(fs::exists(home_.session_file()));

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/me");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + token);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_TRUE(pkexec.calls().empty()) << "a tunnel that is up stays up";
}

// The first call at start-up must not wait for a body it never reads.
TEST_F(SessionCommandsTest, RestoreAnswersWhileTheProbesBodyIsHeldBack) {
  const std::string token = service_.issue_token("demo");
  qv::session::save_session(service_.base_url(), "demo", token);
  // held_reply withholds the probe's body, so restore must succeed on the status line alone.
  service_.inject("/api/me", qv::test::held_reply());
  auto answer = qv::test::answer_while_held(service_, [&] {
    auto r = qv::commands::api_restore(state_);
    return r.ok() ? r.value() : "error: " + r.error();
  });
  EXPECT_EQ(answer, "demo");
  expect_state(service_.base_url(), token, std::nullopt);
}

TEST_F(SessionCommandsTest, RestoreUsesTheSavedBaseAsItIs) {
  const std::string token = service_.issue_token("demo");
  // The saved base ends in a slash and restore does not strip it, so the probe path becomes
  // //api/me. The fault on that path answers 200 with a non-JSON body, and restore still succeeds.
  qv::session::save_session(service_.base_url() + "/", "demo", token);
  inject("//api/me", 200, "not even json");
  auto r = qv::commands::api_restore(state_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(service_.requests().at(0).path, "//api/me");
  EXPECT_EQ(state_.api_base.get(), service_.base_url() + "/");
}

TEST_F(SessionCommandsTest, RestoreRefusedDeletesTheFile) {
  // A token the service never issued is refused. The file is deleted and the token cleared, but
  // api_base keeps "kept".
  qv::session::save_session(service_.base_url(), "demo", "revoked-token");
  state_.api_base.set("kept");
  EXPECT_EQ(restore_error(), "no saved session");
  EXPECT_FALSE(fs::exists(home_.session_file()));
  expect_state("kept", "", std::nullopt);
  ASSERT_EQ(service_.requests().size(), 1u);

  // The file is gone, so this second restore fails before any request is sent.
  EXPECT_EQ(restore_error(), "no saved session");
  EXPECT_EQ(service_.requests().size(), 1u) << "the second restore sends nothing";
}

TEST_F(SessionCommandsTest, RestoreRefusedForAnyStatusOutside2xx) {
  const std::string token = service_.issue_token("demo");
  for (int status : {500, 404, 302}) {
    // Saved again on each pass, because the previous refusal deleted the file.
    qv::session::save_session(service_.base_url(), "demo", token);
    inject("/api/me", status, R"({"error":"x"})", 1);
    EXPECT_EQ(restore_error(), "no saved session") << status;
    EXPECT_FALSE(fs::exists(home_.session_file())) << status;
  }
}

TEST_F(SessionCommandsTest, RestoreWhileUnreachableKeepsTheFile) {
  const std::string base = unreachable_base();
  qv::session::save_session(base, "demo", "tok");
  // Unlike sign-in, a restore transport error carries no "cannot reach api:" prefix. The file is
  // kept for a later retry and the state is left untouched.
  EXPECT_EQ(restore_error(), "error sending request for url (" + base + "/api/me)");
  EXPECT_TRUE(fs::exists(home_.session_file()));
  expect_state("", "", std::nullopt);
}

TEST_F(SessionCommandsTest, RestoreAfterATimeoutCanSucceedLater) {
  const std::string token = service_.issue_token("demo");
  qv::session::save_session(service_.base_url(), "demo", token);
  qv::api::service_settings().timeout = 300ms;
  standin::Fault slow = qv::test::late_reply(5s);
  // Only the first probe is delayed, so the second restore below reaches the service normally.
  slow.times = 1;
  service_.inject("/api/me", slow);
  EXPECT_EQ(restore_error(), "error sending request for url (" + service_.base_url() + "/api/me)");
  EXPECT_TRUE(fs::exists(home_.session_file()));

  auto r = qv::commands::api_restore(state_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "demo");
  expect_state(service_.base_url(), token, std::nullopt);
}

// ---- api_logout -------------------------------------------------------------------

TEST_F(SessionCommandsTest, LogoutTearsDownForgetsTheTokenAndDeletesTheFile) {
  qv::test::FakePkexec pkexec;
  ASSERT_TRUE(qv::commands::api_login(state_, service_.base_url(), "demo", demo_password).ok());
  state_.active_profile.set("de-1");
  // Drops the sign-in request, so the check below sees only what sign-out sends.
  service_.clear_requests();

  auto r = qv::commands::api_logout(state_);
  ASSERT_TRUE(r.ok()) << r.error();

  auto calls = pkexec.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The tool is run as wg-quick down on the conf link in the application directory.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"wg-quick", "down", (home_.app_dir() / "quorbit-vpn.conf").string()}));
  // The base survives sign-out while the token and active profile are cleared.
  expect_state(service_.base_url(), "", std::nullopt);
  EXPECT_FALSE(fs::exists(home_.session_file()));
  EXPECT_TRUE(service_.requests().empty()) << "sign-out tells the service nothing";

  // With the token gone, an API call fails locally as "not logged in".
  auto after = qv::api::api_call(state_, "GET", "/api/me", std::nullopt);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "not logged in");
  EXPECT_EQ(restore_error(), "no saved session");
}

TEST_F(SessionCommandsTest, LogoutSucceedsWhateverTheToolDoes) {
  qv::test::FakePkexec pkexec;
  // The tool exits 1 with an error message on "down", and sign-out still succeeds.
  pkexec.exit_with(1, "down");
  pkexec.stderr_text("wg-quick: `quorbit-vpn' is not a WireGuard interface\n", "down");
  EXPECT_TRUE(qv::commands::api_logout(state_).ok());
  // With the tool missing, sign-out succeeds again; the call count below stays 1, so a missing
  // tool records no call.
  pkexec.make_missing();
  EXPECT_TRUE(qv::commands::api_logout(state_).ok());
  EXPECT_EQ(pkexec.calls().size(), 1u);
  expect_state("", "", std::nullopt);
}

}  // namespace
