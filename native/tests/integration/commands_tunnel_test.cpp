// The connect, disconnect and tunnel-status commands against the stand-in service
// over loopback, with a temporary home and a recording fake pkexec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "main/commands.h"
#include "platform/json.h"
#include "stand_in.h"
#include "support/fake_pkexec.h"
#include "support/service_fixtures.h"
#include "support/wireguard_conf.h"

namespace {

namespace fs = std::filesystem;
using qv::Json;
using qv::test::FakePkexec;
using qv::test::fault;
using qv::test::qv_lines;

const std::string& conf_text = qv::test::wireguard_conf;

using namespace std::chrono_literals;

// Standard error led into a pipe and read by a thread of its own, so that a test
// can wait for a line while the code that writes it is still at work.
class StderrWatch {
 public:
  // Both the C++ and C buffers are flushed before the swap, so earlier output goes to the old
  // destination and not into the pipe.
  StderrWatch() {
    std::cerr.flush();
    std::fflush(stderr);
    int fds[2];
    // Both pipe ends are close-on-exec, but the copy that dup2 puts on descriptor 2 is not,
    // because dup2 clears that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for standard error");
    read_fd_ = fds[0];
    // A duplicate of the real standard error, kept so restore() can put it back.
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    // The reader starts only after descriptor 2 points at the pipe.
    reader_ = std::thread([this] { read_all(); });
  }
  ~StderrWatch() { restore(); }
  StderrWatch(const StderrWatch&) = delete;
  StderrWatch& operator=(const StderrWatch&) = delete;

  // Puts standard error back; the reader then meets the pipe's end and stops.
  void restore() {
    // saved_ becomes -1 after the first call, so the destructor's call does nothing after an
    // explicit restore().
    if (saved_ < 0) return;
    std::cerr.flush();
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    // The reader sees end of file only once no descriptor still writes to the pipe, and it is
    // joined before read_fd_ is closed so it never reads a closed descriptor.
    reader_.join();
    ::close(read_fd_);
  }

  bool wait_for_line(const std::string& line, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    // Matches the whole line plus its newline, so a prefix of a longer line does not count. The
    // predicate is checked before waiting, so text already read returns true at once; otherwise
    // false comes back after patience.
    return cv_.wait_for(lock, patience, [&] { return text_.find(line + "\n") != std::string::npos; });
  }

  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  void read_all() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      // Reads interrupted by a signal are retried. End of file (0) or any other error ends the
      // thread.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      {
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
      // Waiters are woken after the lock is released, and each one rechecks the whole text.
      cv_.notify_all();
    }
  }

  int read_fd_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
};

// The lines api_connect writes, in order; the tests compare them by exact text.
const std::string line_post = "[qv] api_connect: POST /api/connect";
const std::string line_ok = "[qv] api_connect: server replied 200 OK";
const std::string line_bringing = "[qv] api_connect: bringing local tunnel up";
const std::string line_up = "[qv] api_connect: local tunnel up";

// Fixture that starts signed in and supplies service_, state_, token_ and home_, with a recording
// fake tool added here.
class CommandsTunnelTest : public qv::test::SignedInTest {
 protected:
  // The fixed conf path given to wg-quick; after a connect it is a symlink to the profile's own
  // file.
  fs::path link() const { return home_.app_dir() / "quorbit-vpn.conf"; }
  std::vector<std::string> args(const std::string& verb) const { return {"wg-quick", verb, link().string()}; }

  // Captures standard error around one connect and keeps only the lines qv_lines selects, so each
  // test sees just this call's log.
  qv::Result<Json> connect(const std::string& city, const std::optional<std::string>& kind) {
    ::testing::internal::CaptureStderr();
    auto result = qv::commands::api_connect(state_, city, kind);
    lines_ = qv_lines(::testing::internal::GetCapturedStderr());
    return result;
  }

  // Answers every connect request with this status and JSON body.
  void connect_replies(int status, const std::string& body) {
    // Faults from earlier cases are dropped so only this reply answers.
    service_.clear_faults();
    service_.inject("/api/connect", fault(status, body));
  }

  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  std::vector<std::vector<std::string>> pkexec_args() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : pkexec_.calls()) out.push_back(c.args);
    return out;
  }

  FakePkexec pkexec_;
  std::vector<std::string> lines_;
};

TEST_F(CommandsTunnelTest, ConnectBringsTheNamedProfileUp) {
  const standin::LocationInfo where = standin::Service::locations().front();
  auto reply = connect(where.city, where.kind);
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_TRUE(reply->is_object());
  // The profile name from the reply drives the download path, the log lines and the symlink
  // target.
  const std::string profile = reply.value()["profile"].get<std::string>();
  EXPECT_EQ(reply.value()["exit_ip"], where.exit_ip);

  EXPECT_EQ(lines_, (std::vector<std::string>{line_post, line_ok, "[qv] api_connect: profile=" + profile,
                                              line_bringing, "[qv] fetch_conf: GET wireguard conf for " + profile,
                                              "[qv] fetch_conf: status 200 OK", line_up}));
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"POST /api/connect",
                                                       "GET /api/my/devices/" + profile + "/wireguard"}));
  auto requests = service_.requests();
  // The expected body is built with the same JSON writer, so key order matches what is sent.
  EXPECT_EQ(requests[0].body, qv::json::write(Json{{"city", where.city}, {"kind", where.kind}}));
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + token_);
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(pkexec_args(), (std::vector<std::vector<std::string>>{args("up")}));
  // The link points at quorbit-<profile>.conf in the application directory, and vpn_active reports
  // that profile.
  EXPECT_EQ(fs::read_symlink(link()), home_.app_dir() / ("quorbit-" + profile + ".conf"));
  EXPECT_EQ(qv::commands::vpn_active(state_).value(), std::optional<std::string>(profile));
}

// The status line is written as soon as the reply's headers are in, while the
// service still holds the body back.
TEST_F(CommandsTunnelTest, ServerRepliedLineComesBeforeTheBody) {
  const standin::LocationInfo where = standin::Service::locations().front();
  service_.inject("/api/connect", qv::test::held_reply());
  StderrWatch watch;
  // The connect runs on another thread because it blocks until the held body is released.
  auto pending = std::async(std::launch::async, [&] { return qv::commands::api_connect(state_, where.city, where.kind); });
  const bool written = watch.wait_for_line(line_ok, 20s);
  // Bodies are released even if the wait timed out, so the pending call can finish and get()
  // cannot hang.
  service_.release_held_bodies();
  auto reply = pending.get();
  // Restored before reading the text, so everything the connect wrote is in it.
  watch.restore();
  EXPECT_TRUE(written) << "before the body came, standard error held: " << watch.text();
  ASSERT_TRUE(reply.ok()) << reply.error();
  const auto lines = qv_lines(watch.text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), line_up);
}

TEST_F(CommandsTunnelTest, ConnectBody) {
  struct Case {
    std::string city;
    std::optional<std::string> kind;
    std::string body;
  };
  // A blank city, including tab and non-ASCII spaces, is left out, while any other city is sent
  // untrimmed. kind is sent only when it is exactly "res" or "dc".
  const Case cases[] = {
      {"berlin", "res", R"({"city":"berlin","kind":"res"})"},
      {"berlin", "dc", R"({"city":"berlin","kind":"dc"})"},
      {"   ", "res", R"({"kind":"res"})"},
      {"\t\u3000\u00A0", "dc", R"({"kind":"dc"})"},
      {"berlin", "DC", R"({"city":"berlin"})"},
      {"berlin", "datacenter", R"({"city":"berlin"})"},
      {"berlin", "", R"({"city":"berlin"})"},
      {"berlin", " res", R"({"city":"berlin"})"},
      {"berlin", std::nullopt, R"({"city":"berlin"})"},
      {" berlin ", "res", R"({"city":" berlin ","kind":"res"})"},
      {"", std::nullopt, "{}"},
      {"S\xC3\xA3o Paulo", "res", "{\"city\":\"S\xC3\xA3o Paulo\",\"kind\":\"res\"}"},
  };
  // An empty profile ends each connect after the POST, so every case records exactly one request.
  connect_replies(200, R"({"profile":""})");
  for (const Case& c : cases) {
    service_.clear_requests();
    auto reply = connect(c.city, c.kind);
    ASSERT_TRUE(reply.ok()) << reply.error();
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.city;
    EXPECT_EQ(requests[0].body, c.body) << "city [" << c.city << "] kind [" << c.kind.value_or("<none>") << "]";
  }
}

TEST_F(CommandsTunnelTest, ReplyWithoutAUsableProfileIsReturnedUnchanged) {
  // Bodies with no non-empty string profile, or that are not objects at all, are returned exactly
  // as parsed and logged as profile=(none). No download or tool call follows.
  const char* bodies[] = {
      R"({"profile":"","exit_ip":"203.0.113.9"})",
      R"({"exit_ip":null,"exit_geo":{"city":"X"},"extra":[1,2,{"b":1,"a":2}]})",
      R"({"profile":5})",
      R"({"profile":null})",
      R"({"profile":["a"]})",
      R"([{"profile":"alpha"}])",
      R"("alpha")",
      R"(null)",
      R"(17)",
  };
  for (const char* body : bodies) {
    connect_replies(200, body);
    service_.clear_requests();
    auto reply = connect("berlin", "res");
    ASSERT_TRUE(reply.ok()) << body << ": " << reply.error();
    EXPECT_EQ(reply.value(), *qv::json::parse(body)) << body;
    EXPECT_EQ(lines_, (std::vector<std::string>{line_post, line_ok, "[qv] api_connect: profile=(none)"})) << body;
    EXPECT_EQ(request_lines(), std::vector<std::string>{"POST /api/connect"}) << body;
  }
  EXPECT_TRUE(pkexec_.calls().empty());
  EXPECT_FALSE(qv::commands::vpn_active(state_).value().has_value());
}

TEST_F(CommandsTunnelTest, ConnectSignedOutWritesOnlyTheFirstLine) {
  // With no token, the first line is still written, but the command fails before any request.
  state_.token.set("");
  auto reply = connect("berlin", "res");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "not logged in");
  EXPECT_EQ(lines_, std::vector<std::string>{line_post});
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(CommandsTunnelTest, ConnectRefusedByTheService) {
  // The error text comes from the reply's error string. A non-string error gives "api error", and
  // a non-JSON body gives a decode error. The log stops after the status line.
  connect_replies(404, R"({"error":"unknown location"})");
  auto reply = connect("atlantis", "res");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "unknown location");
  EXPECT_EQ(lines_, (std::vector<std::string>{line_post, "[qv] api_connect: server replied 404 Not Found"}));

  connect_replies(500, R"({"error":7})");
  reply = connect("atlantis", "res");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "api error");

  connect_replies(502, "<html>bad gateway</html>");
  reply = connect("atlantis", "res");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "error decoding response body");
  EXPECT_EQ(lines_, (std::vector<std::string>{line_post, "[qv] api_connect: server replied 502 Bad Gateway"}));
  EXPECT_TRUE(pkexec_.calls().empty());
}

TEST_F(CommandsTunnelTest, FailedDownloadSendsNoRelease) {
  connect_replies(200, R"({"profile":"ghost"})");
  auto reply = connect("berlin", "res");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "could not fetch wireguard config");
  EXPECT_EQ(lines_, (std::vector<std::string>{line_post, line_ok, "[qv] api_connect: profile=ghost", line_bringing,
                                              "[qv] fetch_conf: GET wireguard conf for ghost",
                                              "[qv] fetch_conf: status 404 Not Found"}));
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"POST /api/connect", "GET /api/my/devices/ghost/wireguard"}));
  EXPECT_TRUE(pkexec_.calls().empty());
}

TEST_F(CommandsTunnelTest, FailedToolSendsNoRelease) {
  connect_replies(200, R"({"profile":"alpha"})");
  service_.set_wireguard_conf("alpha", conf_text, "text/plain");
  // The tool exits 126. Its standard error, minus the final newline but with the inner blank line
  // kept, becomes the command's error.
  pkexec_.exit_with(126);
  pkexec_.stderr_text("Error executing command as another user: Not authorized\n\nThis incident has been reported.\n");
  auto reply = connect("berlin", "res");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Error executing command as another user: Not authorized\n\nThis incident has been reported.");
  // Six lines: everything up to the download status, but not "local tunnel up".
  EXPECT_EQ(lines_.size(), 6u);
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"POST /api/connect", "GET /api/my/devices/alpha/wireguard"}));
  EXPECT_FALSE(qv::commands::vpn_active(state_).value().has_value());
}

TEST_F(CommandsTunnelTest, VpnConnectWithTheActiveNameDoesNothing) {
  // Asking for the profile already active does nothing at all: no tool call and no request.
  state_.active_profile.set("alpha");
  auto result = qv::commands::vpn_connect(state_, "alpha");
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(pkexec_.calls().empty());
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(qv::commands::vpn_active(state_).value(), std::optional<std::string>("alpha"));
}

TEST_F(CommandsTunnelTest, VpnConnectWithAnotherNameTakesDownThenBringsUp) {
  service_.set_wireguard_conf("beta", conf_text, "text/plain");
  state_.active_profile.set("alpha");
  auto result = qv::commands::vpn_connect(state_, "beta");
  ASSERT_TRUE(result.ok()) << result.error();
  // The old tunnel goes down before the new one comes up, and only the new profile's configuration
  // is downloaded.
  EXPECT_EQ(pkexec_args(), (std::vector<std::vector<std::string>>{args("down"), args("up")}));
  EXPECT_EQ(request_lines(), std::vector<std::string>{"GET /api/my/devices/beta/wireguard"});
  EXPECT_EQ(qv::commands::vpn_active(state_).value(), std::optional<std::string>("beta"));

  // The name is compared exactly: another letter case is another profile.
  pkexec_.clear_calls();
  service_.set_wireguard_conf("Beta", conf_text, "text/plain");
  ASSERT_TRUE(qv::commands::vpn_connect(state_, "Beta").ok());
  EXPECT_EQ(pkexec_.calls().size(), 2u);
}

TEST_F(CommandsTunnelTest, VpnConnectPassesTheBringUpErrorOn) {
  state_.active_profile.set("alpha");
  // "ghost" has no configuration, so the download fails after the old tunnel is already down.
  auto result = qv::commands::vpn_connect(state_, "ghost");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "could not fetch wireguard config");
  // The tear-down ran first, so nothing is active any more.
  EXPECT_EQ(pkexec_args(), (std::vector<std::vector<std::string>>{args("down")}));
  EXPECT_FALSE(qv::commands::vpn_active(state_).value().has_value());
}

TEST_F(CommandsTunnelTest, VpnDisconnectAlwaysSucceeds) {
  // The tool's failure is ignored; the profile is marked inactive anyway.
  pkexec_.exit_with(1);
  pkexec_.stderr_text("no such interface\n");
  state_.active_profile.set("alpha");
  EXPECT_TRUE(qv::commands::vpn_disconnect(state_).ok());
  EXPECT_EQ(pkexec_args(), (std::vector<std::vector<std::string>>{args("down")}));
  EXPECT_FALSE(qv::commands::vpn_active(state_).value().has_value());
}

TEST_F(CommandsTunnelTest, VpnActiveReportsWhatThisProcessBroughtUp) {
  // vpn_active reflects only what vpn_connect and vpn_disconnect did through state_.
  EXPECT_FALSE(qv::commands::vpn_active(state_).value().has_value());
  service_.set_wireguard_conf("alpha", conf_text, "text/plain");
  ASSERT_TRUE(qv::commands::vpn_connect(state_, "alpha").ok());
  EXPECT_EQ(qv::commands::vpn_active(state_).value(), std::optional<std::string>("alpha"));
  ASSERT_TRUE(qv::commands::vpn_disconnect(state_).ok());
  EXPECT_FALSE(qv::commands::vpn_active(state_).value().has_value());
}

TEST_F(CommandsTunnelTest, DisconnectServerTakesTheTunnelDownThenReleases) {
  state_.active_profile.set("alpha");
  // The tunnel comes down and the active profile is cleared before the release request is sent.
  auto result = qv::commands::api_disconnect_server(state_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(pkexec_args(), (std::vector<std::vector<std::string>>{args("down")}));
  EXPECT_FALSE(state_.active_profile.get().has_value());
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/disconnect");
  // The release is a POST with an empty JSON object, carrying the bearer token.
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + token_);
}

TEST_F(CommandsTunnelTest, DisconnectServerSignedOutStillTakesTheTunnelDown) {
  // Without a token, the tunnel still comes down and the failure is reported afterwards, with no
  // request sent.
  state_.token.set("");
  state_.active_profile.set("alpha");
  auto result = qv::commands::api_disconnect_server(state_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "not logged in");
  EXPECT_EQ(pkexec_args(), (std::vector<std::vector<std::string>>{args("down")}));
  EXPECT_FALSE(state_.active_profile.get().has_value());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(CommandsTunnelTest, DisconnectServerErrors) {
  // An error string in the reply is passed on, and a JSON object without one gives "api error". A
  // 200 with text and an empty 204 both give a decode error.
  const std::pair<standin::Fault, std::string> cases[] = {
      {fault(500, R"({"error":"release failed"})"), "release failed"},
      {fault(403, "{}"), "api error"},
      {fault(200, "not json", "text/plain"), "error decoding response body"},
      {fault(204, ""), "error decoding response body"},
  };
  for (const auto& [fault, error] : cases) {
    service_.clear_faults();
    service_.inject("/api/disconnect", fault);
    state_.active_profile.set("alpha");
    auto result = qv::commands::api_disconnect_server(state_);
    ASSERT_FALSE(result.ok()) << error;
    EXPECT_EQ(result.error(), error);
    // The local tunnel is down even though the command failed.
    EXPECT_FALSE(state_.active_profile.get().has_value());
  }
  // One "down" call per case: the tunnel is taken down before the release is attempted.
  EXPECT_EQ(pkexec_.calls().size(), 4u);
}

}  // namespace
