// The profile, location and provider commands against the stand-in service, with a
// recording fake pkexec for the tear-down that a profile deletion may need.
#include "main/commands.h"
#include "main/state.h"
#include "main/tunnel.h"
#include "platform/json.h"
#include "stand_in.h"
#include "support/fake_pkexec.h"
#include "support/service_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::AppState;
using qv::Json;
using qv::Result;

class ProfilesTest : public qv::test::SignedInTest {
 protected:
  // The exact argument list a deletion must hand to pkexec: wg-quick down on the link path under
  // the config directory. Tests compare it element by element with a recorded call.
  std::vector<std::string> down_call() const {
    return {"wg-quick", "down", qv::tunnel::link_path(home_.config_dir()).string()};
  }

  // Records each invocation with its arguments. Per subcommand such as "down", tests can script a
  // delay, an exit code, stderr text, or the tool being absent.
  qv::test::FakePkexec pkexec_;
};

// One table row per command: how to run it against a state, and the method and target the service
// must receive for it.
struct Command {
  const char* name;
  std::function<Result<Json>(AppState&)> run;
  std::string method;
  std::string path;
};

// Every command; the deletion answers null, shown here as a JSON null.
std::vector<Command> all_commands() {
  return {
      {"api_profiles", [](AppState& s) { return qv::commands::api_profiles(s); }, "GET",
       "/api/profiles"},
      {"api_create_profile",
       [](AppState& s) { return qv::commands::api_create_profile(s, "home", "abc"); }, "POST",
       "/api/profiles"},
      {"api_delete_profile",
       [](AppState& s) -> Result<Json> {
         // The deletion's success value is not compared. The wrapper turns success into a JSON
         // null so every row keeps the Result<Json> signature, and a failure passes its error text
         // through unchanged.
         auto r = qv::commands::api_delete_profile(s, "home");
         if (!r) return qv::fail(r.error());
         return Json(nullptr);
       },
       "DELETE", "/api/profiles/home"},
      {"api_locations", [](AppState& s) { return qv::commands::api_locations(s); }, "GET",
       "/api/locations"},
      {"api_profile_status",
       [](AppState& s) { return qv::commands::api_profile_status(s, "home"); }, "GET",
       "/api/profiles/home/status"},
      {"api_providers", [](AppState& s) { return qv::commands::api_providers(s); }, "GET",
       "/api/providers"},
  };
}

TEST_F(ProfilesTest, EachCommandSendsItsRequestAndPassesTheReplyOn) {
  // The reply mixes an array, a null and a fractional number, so a command that reshaped or
  // dropped part of the body would fail the equality below.
  const std::string reply = R"({"items":[{"name":"x"}],"marker":[1,null,"two"],"n":3.5})";
  for (const auto& command : all_commands()) {
    // Both resets run per command: only_request then sees this command's request alone, and an
    // answer set for an earlier command cannot serve this one.
    service_.clear_faults();
    service_.clear_requests();
    answer(command.path, 200, reply, command.method);
    auto result = command.run(state_);
    ASSERT_TRUE(result.ok()) << command.name << ": " << result.error();
    const bool deletion = command.method == "DELETE";
    // Every command but the deletion hands on the parsed reply unchanged; the deletion's row
    // yields a JSON null through its wrapper.
    EXPECT_EQ(result.value(), deletion ? Json(nullptr) : *qv::json::parse(reply)) << command.name;
    const auto r = only_request();
    EXPECT_EQ(r.method, command.method) << command.name;
    EXPECT_EQ(r.target, command.path) << command.name;
    ASSERT_TRUE(r.headers.contains("authorization")) << command.name;
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + token_) << command.name;
    // Only the creation carries a body; the GETs and the DELETE must send none.
    if (command.method != "POST") {
      EXPECT_EQ(r.body, "") << command.name;
    }
  }
  // No active profile was set, so not even the deletion may start the tunnel tear-down.
  EXPECT_TRUE(pkexec_.calls().empty());
}

TEST_F(ProfilesTest, LocationsComeFromTheService) {
  auto result = qv::commands::api_locations(state_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result.value().is_object());
  EXPECT_FALSE(result.value().empty());
}

// Each pass sets only one of the token and the API base, so both are required. With either
// missing, every command fails with "not logged in" before any request leaves.
TEST_F(ProfilesTest, SignedOutSendsNothing) {
  for (int which = 0; which < 2; ++which) {
    AppState state;
    if (which == 0) state.token.set(token_);
    if (which == 1) state.api_base.set(service_.base_url());
    for (const auto& command : all_commands()) {
      auto result = command.run(state);
      ASSERT_FALSE(result.ok()) << command.name;
      EXPECT_EQ(result.error(), "not logged in") << command.name;
    }
  }
  EXPECT_TRUE(service_.requests().empty());
}

// An empty or non-JSON body fails decoding whatever the status, even 200 or 204. A JSON string
// under "error" becomes the error text verbatim, even when it is empty. A non-string "error" falls
// back to "api error".
TEST_F(ProfilesTest, ServiceRepliesBecomeErrorTexts) {
  struct Row {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Row> rows = {
      {200, "", "error decoding response body"},
      {204, "", "error decoding response body"},
      {502, "<html>bad gateway</html>", "error decoding response body"},
      {404, R"({"error":"no such profile"})", "no such profile"},
      {409, R"({"error":""})", ""},
      {500, R"({"error":false})", "api error"},
  };
  for (const auto& command : all_commands()) {
    for (const auto& row : rows) {
      // Replaces the previous row's canned answer, so each row sees only its own status and body.
      service_.clear_faults();
      answer(command.path, row.status, row.body, command.method);
      auto result = command.run(state_);
      ASSERT_FALSE(result.ok()) << command.name << " " << row.status << " " << row.body;
      EXPECT_EQ(result.error(), row.error) << command.name << " " << row.status << " " << row.body;
    }
  }
}

// The expected JSON body holds only the fields that are still non-empty after trimming.
struct CreateRow {
  const char* what;
  std::string name;
  std::string session;
  Json body;
};

TEST_F(ProfilesTest, CreateTrimsAndLowerCasesTheName) {
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const std::string zwsp = "\xE2\x80\x8B";
  // Both fields are trimmed of Unicode white space at their ends, and only the name is
  // lower-cased. A field that trims to nothing is left out of the body, so two blank fields send
  // an empty object. Characters outside white space, such as the zero-width space, survive.
  const std::vector<CreateRow> rows = {
      {"blanks and capitals", "  Home Office  ", "\t Sess-ABC \n",
       {{"name", "home office"}, {"session", "Sess-ABC"}}},
      {"both empty", "", "", Json::object()},
      {"both white space", " \t\r\n", "\x0B\x0C ", Json::object()},
      {"no-break and ideographic spaces", nbsp + ideographic, ideographic + nbsp, Json::object()},
      {"other Unicode white space", "\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A",
       "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", Json::object()},
      {"zero-width space is not white space", zwsp + "Work", zwsp,
       {{"name", zwsp + "work"}, {"session", zwsp}}},
      {"inner white space stays", " A" + nbsp + "B ", "x  y", {{"name", "a" + nbsp + "b"}, {"session", "x  y"}}},
      {"session only", "   ", "s", {{"session", "s"}}},
      {"name only", "N", " ", {{"name", "n"}}},
      // ΟΔΟΣ: the last capital sigma ends the word.
      {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "", {{"name", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}}},
      {"lone sigma", " \xCE\xA3 ", "", {{"name", "\xCF\x83"}}},
      {"dotted capital I", "\xC4\xB0", "", {{"name", "i\xCC\x87"}}},
      {"session keeps its case", "x", "MiXeD", {{"name", "x"}, {"session", "MiXeD"}}},
  };
  // Set once before the loop: the loop clears only recorded requests, so this answer serves every
  // row.
  answer("/api/profiles", 201, R"({"created":true})", "POST");
  for (const auto& row : rows) {
    service_.clear_requests();
    auto result = qv::commands::api_create_profile(state_, row.name, row.session);
    ASSERT_TRUE(result.ok()) << row.what << ": " << result.error();
    EXPECT_EQ(result.value(), Json({{"created", true}})) << row.what;
    const auto r = only_request();
    EXPECT_EQ(r.method, "POST") << row.what;
    // path is the target without any query; none is expected here.
    EXPECT_EQ(r.path, "/api/profiles") << row.what;
    EXPECT_EQ(r.headers.at("content-type"), "application/json") << row.what;
    // The body is compared with qv::json::write's own output, so key order and escaping must match
    // byte for byte.
    EXPECT_EQ(r.body, qv::json::write(row.body)) << row.what;
  }
}

// A name is pasted into the URL without escaping, so what reaches the service is whatever URL
// parsing makes of it. For example, "a?x=1" turns "/api/profiles/a?x=1/status" into the path
// "/api/profiles/a" with the rest as the query.
TEST_F(ProfilesTest, NamesGoIntoPathsVerbatim) {
  struct Row {
    const char* what;
    std::function<void(AppState&)> run;
    std::string method;
    std::string path;    // as the service received it
    std::string target;  // path and query
  };
  // Results are thrown away; only the request the service records matters, and most of these paths
  // name no real profile.
  auto status = [](std::string name) {
    return [name](AppState& s) { (void)qv::commands::api_profile_status(s, name); };
  };
  auto remove = [](std::string name) {
    return [name](AppState& s) { (void)qv::commands::api_delete_profile(s, name); };
  };
  const std::vector<Row> rows = {
      {"empty name, deletion", remove(""), "DELETE", "/api/profiles/", "/api/profiles/"},
      {"empty name, status", status(""), "GET", "/api/profiles//status", "/api/profiles//status"},
      {"blank inside", status("a b"), "GET", "/api/profiles/a%20b/status",
       "/api/profiles/a%20b/status"},
      {"case and blanks kept", status(" Work "), "GET", "/api/profiles/%20Work%20/status",
       "/api/profiles/%20Work%20/status"},
      // The URL parser strips blanks from the ends of the whole text, so a blank that
      // ends the deletion's URL is lost there, not by the command.
      {"blank ending the whole URL", remove(" Work "), "DELETE", "/api/profiles/%20Work",
       "/api/profiles/%20Work"},
      {"slash adds a segment", status("a/b"), "GET", "/api/profiles/a/b/status",
       "/api/profiles/a/b/status"},
      {"question mark starts a query", status("a?x=1"), "GET", "/api/profiles/a",
       "/api/profiles/a?x=1/status"},
      {"hash starts a fragment", remove("a#frag"), "DELETE", "/api/profiles/a", "/api/profiles/a"},
      {"dot segments resolved", status("../me"), "GET", "/api/me/status", "/api/me/status"},
      {"already escaped text kept", remove("a%2Fb"), "DELETE", "/api/profiles/a%2Fb",
       "/api/profiles/a%2Fb"},
      {"non-ASCII escaped by the parse", status("\xC3\xA9t\xC3\xA9"), "GET",
       "/api/profiles/%C3%A9t%C3%A9/status", "/api/profiles/%C3%A9t%C3%A9/status"},
  };
  for (const auto& row : rows) {
    service_.clear_requests();
    row.run(state_);
    const auto r = only_request();
    EXPECT_EQ(r.method, row.method) << row.what;
    EXPECT_EQ(r.path, row.path) << row.what;
    EXPECT_EQ(r.target, row.target) << row.what;
  }
  // None of these deletions ran the tear-down, because no active profile matched.
  EXPECT_TRUE(pkexec_.calls().empty());
}

TEST_F(ProfilesTest, DeletingTheActiveProfileTakesTheTunnelDownFirst) {
  state_.active_profile.set("work");
  // The tear-down is held for 800 ms, leaving a window in which to check that no request was sent
  // yet.
  pkexec_.sleep_for(std::chrono::milliseconds(800), "down");
  answer("/api/profiles/work", 200, R"({"deleted":"work"})", "DELETE");

  // Runs on another thread so the test can watch the order of events while the deletion is blocked
  // in the tool.
  auto pending = std::async(std::launch::async,
                            [this] { return qv::commands::api_delete_profile(state_, "work"); });
  // While the tool is still running, the service has heard nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls until the tool has been started, for at most five seconds, so a deletion that never
  // calls it fails the assertion below rather than hanging.
  while (pkexec_.calls().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(pkexec_.calls().size(), 1u);
  // The tool is still sleeping at this point, so an empty request log shows the tunnel goes down
  // before the service hears of the deletion.
  EXPECT_TRUE(service_.requests().empty());

  auto result = pending.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(pkexec_.calls()[0].args, down_call());
  // A successful tear-down clears the active profile.
  EXPECT_FALSE(state_.active_profile.get().has_value());
  const auto r = only_request();
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.path, "/api/profiles/work");
}

TEST_F(ProfilesTest, OnlyAnExactMatchTakesTheTunnelDown) {
  struct Row {
    std::optional<std::string> active;
    std::string name;
  };
  // The match is exact string equality: case, surrounding blanks, an unset active profile, and an
  // empty against a non-empty name all fail to match.
  const std::vector<Row> rows = {
      {std::nullopt, "work"},
      {"Work", "work"},
      {"work", "WORK"},
      {"work", "work "},
      {"work", " work"},
      {"", "work"},
      {"work", ""},
  };
  for (const auto& row : rows) {
    service_.clear_requests();
    state_.active_profile.set(row.active);
    (void)qv::commands::api_delete_profile(state_, row.name);
    // Calls are never cleared inside this loop, so an empty list also proves that no earlier row
    // ran the tool.
    EXPECT_TRUE(pkexec_.calls().empty()) << '"' << row.name << '"';
    // Without a match, the active profile stays exactly as it was set, including when it is unset.
    EXPECT_EQ(state_.active_profile.get(), row.active) << '"' << row.name << '"';
    // The deletion request is still sent whether or not a tunnel was taken down.
    EXPECT_EQ(only_request().method, "DELETE") << '"' << row.name << '"';
  }
}

TEST_F(ProfilesTest, EmptyActiveNameMatchesAnEmptyName) {
  // An empty string is a set value, unlike nullopt, and it equals the empty name, so the tear-down
  // runs.
  state_.active_profile.set(std::string());
  answer("/api/profiles/", 200, "{}", "DELETE");
  auto result = qv::commands::api_delete_profile(state_, "");
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(pkexec_.calls().size(), 1u);
  EXPECT_EQ(pkexec_.calls()[0].args, down_call());
  EXPECT_FALSE(state_.active_profile.get().has_value());
}

// The tear-down comes before everything else and is not undone when the deletion fails. Even
// signed out, the tool runs and the active profile is cleared, though no request is sent.
TEST_F(ProfilesTest, TunnelStaysDownWhenTheDeletionFails) {
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string error;
    bool request_sent;
  };
  const std::vector<Row> rows = {
      {"signed out", [this] { state_.token.set(""); }, "not logged in", false},
      {"refused",
       [this] {
         answer("/api/profiles/work", 409, R"({"error":"profile in use"})", "DELETE");
       },
       "profile in use", true},
      {"empty reply",
       [this] { answer("/api/profiles/work", 200, "", "DELETE"); },
       "error decoding response body", true},
      {"tool failing as well",
       [this] {
         // The tool's own failure (exit 126 with stderr text) does not replace the service's
         // error: the result still reads "boom".
         pkexec_.exit_with(126, "down");
         pkexec_.stderr_text("Not authorized\n", "down");
         answer("/api/profiles/work", 500, R"({"error":"boom"})", "DELETE");
       },
       "boom", true},
  };
  for (const auto& row : rows) {
    service_.clear_faults();
    service_.clear_requests();
    pkexec_.clear_calls();
    // Earlier rows change the tool's exit code, stderr and the token, so each row restores them
    // first.
    pkexec_.exit_with(0, "down");
    pkexec_.stderr_text("", "down");
    state_.token.set(token_);
    state_.active_profile.set("work");
    row.arrange();

    auto result = qv::commands::api_delete_profile(state_, "work");
    ASSERT_FALSE(result.ok()) << row.what;
    EXPECT_EQ(result.error(), row.error) << row.what;
    ASSERT_EQ(pkexec_.calls().size(), 1u) << row.what;
    EXPECT_EQ(pkexec_.calls()[0].args, down_call()) << row.what;
    EXPECT_FALSE(state_.active_profile.get().has_value()) << row.what;
    EXPECT_EQ(service_.requests().size(), row.request_sent ? 1u : 0u) << row.what;
  }
}

// A missing pkexec does not stop the deletion, and the active profile is still cleared.
TEST_F(ProfilesTest, DeletionGoesOnWhenPkexecIsMissing) {
  state_.active_profile.set("work");
  pkexec_.make_missing();
  answer("/api/profiles/work", 200, "{}", "DELETE");
  auto result = qv::commands::api_delete_profile(state_, "work");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(state_.active_profile.get().has_value());
  EXPECT_EQ(only_request().path, "/api/profiles/work");
}

}  // namespace
