// The service API client against the stand-in service over loopback.
#include "main/api.h"

#include "stand_in.h"
#include "support/loopback.h"
#include "support/service_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using qv::Json;
using namespace std::chrono_literals;

// Each test ends by assigning default-constructed Settings to the shared service settings, which
// undoes the timeout changes some tests make.
class ApiTest : public qv::test::SignedInTest {
 protected:
  void TearDown() override { qv::api::service_settings() = qv::http::Settings{}; }

  // Expects a failure and answers its text. A wrong success gives "<no error>", so the comparison
  // still fails with a readable message.
  std::string call_error(const std::string& method, const std::string& path) {
    auto r = qv::api::api_call(state_, method, path, std::nullopt);
    EXPECT_FALSE(r.ok()) << method << " " << path;
    return r.ok() ? std::string("<no error>") : r.error();
  }

  // api_call and then api_json, as the commands use them.
  qv::Result<Json> call_json(const std::string& path) {
    auto r = qv::api::api_call(state_, "GET", path, std::nullopt);
    // A sending failure is passed on with its own text, so callers see one Result covering both
    // stages.
    if (!r) return qv::fail(r.error());
    return qv::api::api_json(std::move(r).value());
  }
};

// All three cases with an empty base or token fail with "not logged in", even a POST with a body,
// and none of them sends anything.
TEST_F(ApiTest, NotLoggedInSendsNothing) {
  struct Case {
    std::string base, token;
  };
  for (const Case& c : {Case{"", ""}, Case{service_.base_url(), ""}, Case{"", token_}}) {
    state_.api_base.set(c.base);
    state_.token.set(c.token);
    auto r = qv::api::api_call(state_, "POST", "/api/connect", Json{{"city", "x"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "not logged in");
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ApiTest, SendsBearerTokenAndCompactSortedJsonBody) {
  // Members given out of order must arrive sorted by key and written with no spaces:
  // {"city":"zurich","kind":"dc","n":[1,2]}.
  auto r = qv::api::api_call(state_, "POST", "/api/connect", Json{{"kind", "dc"}, {"city", "zurich"}, {"n", {1, 2}}});
  ASSERT_TRUE(r.ok()) << r.error();
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/connect");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + token_);
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].body, R"({"city":"zurich","kind":"dc","n":[1,2]})");
  EXPECT_EQ(requests[0].headers["accept"], "*/*");
  EXPECT_FALSE(requests[0].headers.contains("user-agent"));
}

// With no body, the request has an empty body and no content-type header.
TEST_F(ApiTest, NoBodyMeansNoBodyAndNoContentType) {
  ASSERT_TRUE(qv::api::api_call(state_, "GET", "/api/me", std::nullopt).ok());
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].headers.contains("content-type"));
}

// Only the exact upper-case names POST, PUT and DELETE choose those methods. Any other name is
// sent as GET, including lower case, a trailing space, PATCH, HEAD or the empty string.
TEST_F(ApiTest, MethodIsChosenByExactName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST", "POST"}, {"PUT", "PUT"},   {"DELETE", "DELETE"}, {"GET", "GET"},   {"post", "GET"},
      {"Put", "GET"},   {"PATCH", "GET"}, {"", "GET"},          {"POST ", "GET"}, {"HEAD", "GET"}};
  for (const auto& [given, sent] : cases) {
    service_.clear_requests();
    auto r = qv::api::api_call(state_, given, "/api/anything", std::nullopt);
    ASSERT_TRUE(r.ok()) << given << ": " << r.error();
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u) << given;
    EXPECT_EQ(requests[0].method, sent) << '"' << given << '"';
  }
}

// Base and path are concatenated and only then parsed as a URL. Parsing percent-encodes spaces,
// resolves "..", keeps a query in the target but not in the path, and drops the fragment. For
// example, "/api/x/../me" arrives as "/api/me".
TEST_F(ApiTest, BaseAndPathAreJoinedAsTheyAreThenParsed) {
  struct Case {
    std::string base_suffix, path, received_path, received_target;
  };
  const std::vector<Case> cases = {
      {"", "/api/me", "/api/me", "/api/me"},
      {"/", "/api/me", "//api/me", "//api/me"},
      {"/prefix", "/api/me", "/prefix/api/me", "/prefix/api/me"},
      {"", "/api/profiles/a b", "/api/profiles/a%20b", "/api/profiles/a%20b"},
      {"", "/api/profiles/a/b/status", "/api/profiles/a/b/status", "/api/profiles/a/b/status"},
      {"", "/api/profiles/x?y=1 2", "/api/profiles/x", "/api/profiles/x?y=1%202"},
      {"", "/api/profiles/x#frag", "/api/profiles/x", "/api/profiles/x"},
      {"", "/api/x/../me", "/api/me", "/api/me"},
  };
  for (const Case& c : cases) {
    service_.clear_requests();
    state_.api_base.set(service_.base_url() + c.base_suffix);
    auto r = qv::api::api_call(state_, "GET", c.path, std::nullopt);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.path;
    EXPECT_EQ(requests[0].path, c.received_path) << c.base_suffix << " + " << c.path;
    EXPECT_EQ(requests[0].target, c.received_target) << c.base_suffix << " + " << c.path;
  }
}

// A 404 still counts as ok() from api_call. Judging the status is left to api_json.
TEST_F(ApiTest, ReplyOfAnyStatusIsAnswered) {
  auto r = qv::api::api_call(state_, "GET", "/api/nowhere", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 404);
}

TEST_F(ApiTest, UnreachableServiceGivesTheSendingError) {
  const std::string base = "http://127.0.0.1:" + std::to_string(qv::test::closed_port());
  state_.api_base.set(base);
  EXPECT_EQ(call_error("GET", "/api/me"), "error sending request for url (" + base + "/api/me)");
}

// Each base makes the joined text fail to parse as a URL; "/relative/api/me", for example, has no
// scheme. The error text is "builder error", with no URL in it.
TEST_F(ApiTest, BaseThatIsNoUrlGivesTheBuilderError) {
  for (const char* base : {"not a url", "/relative", "http://a b", "http://[::1"}) {
    state_.api_base.set(base);
    EXPECT_EQ(call_error("GET", "/api/me"), "builder error") << base;
  }
}

TEST_F(ApiTest, UntrustedCertificateGivesTheSendingError) {
  standin::Service tls(qv::test::tls_options(home_.root().string()));
  ASSERT_EQ(tls.base_url().rfind("https://", 0), 0u);
  state_.api_base.set(tls.base_url());
  EXPECT_EQ(call_error("GET", "/api/me"), "error sending request for url (" + tls.base_url() + "/api/me)");
}

// A chain of ten redirects still ends at the normal identity. A chain of eleven fails, and only
// the text's prefix and closing parenthesis are checked, not the URL inside.
TEST_F(ApiTest, RedirectsUpToTenAreFollowedElevenFail) {
  standin::Fault ten = qv::test::redirect_chain(10);
  ten.times = 1;
  service_.inject("/api/me", ten);
  auto ok = call_json("/api/me");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value()["username"], "demo");

  standin::Fault eleven = ten;
  eleven.redirects = 11;
  service_.inject("/api/me", eleven);
  const std::string text = call_error("GET", "/api/me");
  EXPECT_EQ(text.rfind("error following redirect for url (" + service_.base_url() + "/", 0), 0u) << text;
  EXPECT_EQ(text.back(), ')');
}

// A 300 ms limit against a reply delayed 5 s must fail with the sending error well before 3 s have
// passed.
TEST_F(ApiTest, SilentServiceIsGivenUpAtTheTimeLimit) {
  qv::api::service_settings().timeout = 300ms;
  standin::Fault slow = qv::test::late_reply(5s);
  service_.inject("/api/me", slow);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call_error("GET", "/api/me"), "error sending request for url (" + service_.base_url() + "/api/me)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// client() carries the shared settings, so even a bare Request sent through it gives up at the 250
// ms limit.
TEST_F(ApiTest, ClientCarriesTheServiceSettings) {
  qv::api::service_settings().timeout = 250ms;
  standin::Fault slow = qv::test::late_reply(5s);
  service_.inject("/api/me", slow);
  qv::http::Client client = qv::api::client();
  qv::http::Request request;
  request.url = service_.base_url() + "/api/me";
  const auto start = std::chrono::steady_clock::now();
  auto r = client.send(request);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

struct ReplyCase {
  const char* what;
  int status;
  std::string body;
  std::string content_type;
  bool ok;
  // expected is compared with qv::json::write of the value when ok is true, and with the error
  // text otherwise.
  std::string expected;  // the error text, or the value written compactly
};

// A 2xx status with valid JSON gives the value, written with sorted keys: "[1,{\"b\":2,\"a\":1}]"
// becomes [1,{"a":1,"b":2}]. Spaces around a JSON string are accepted whatever the content type.
// An empty or invalid body is a decoding error at any status. From 300 upward, a reply counts as
// an error reply, with no Location followed.
TEST_F(ApiTest, RepliesBecomeValuesOrErrorTexts) {
  const std::vector<ReplyCase> cases = {
      {"502 with HTML", 502, "<html>bad gateway</html>", "text/html", false, "error decoding response body"},
      {"204", 204, "", "application/json", false, "error decoding response body"},
      {"200 empty", 200, "", "application/json", false, "error decoding response body"},
      {"200 not JSON", 200, "{\"a\":", "application/json", false, "error decoding response body"},
      {"500 empty", 500, "", "application/json", false, "error decoding response body"},
      {"200 array", 200, "[1,{\"b\":2,\"a\":1}]", "application/json", true, R"([1,{"a":1,"b":2}])"},
      {"200 string", 200, " \"x\" ", "text/plain", true, R"("x")"},
      {"201 null", 201, "null", "application/json", true, "null"},
      {"404 error text", 404, R"({"error":"no such profile"})", "application/json", false, "no such profile"},
      {"400 error empty", 400, R"({"error":""})", "application/json", false, ""},
      {"404 error number", 404, R"({"error":5})", "application/json", false, "api error"},
      {"409 no error member", 409, R"({"message":"x"})", "application/json", false, "api error"},
      {"500 array", 500, R"(["error"])", "application/json", false, "api error"},
      {"302 without location", 302, R"({"error":"moved"})", "application/json", false, "moved"},
      {"300 just above", 300, R"({"ok":true})", "application/json", false, "api error"},
  };
  for (const ReplyCase& c : cases) {
    standin::Fault fault = qv::test::fault(c.status, c.body, c.content_type);
    fault.times = 1;
    service_.inject("/api/reply", fault);
    auto r = call_json("/api/reply");
    // On a mismatch, prints either the value dumped or the error text.
    ASSERT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? r.value().dump() : r.error());
    EXPECT_EQ(r.ok() ? qv::json::write(r.value()) : r.error(), c.expected) << c.what;
  }
}

// Large and hostile replies arrive over the wire whole and are answered or refused,
// never a crash: a reply of several megabytes is read, one nested beyond the
// reader's depth is a decoding error.
TEST_F(ApiTest, LargeRepliesAreReadAndDeepOnesRefused) {
  // The first item is 12 bytes and each later one 13, so items total 12 + 399999 × 13 = 5,199,999
  // bytes. With the 10-byte opening and the 2-byte close, the body is 5,200,011 bytes.
  std::string big = "{\"items\":[";
  for (int i = 0; i < 400000; ++i) big += (i ? ",\"0123456789\"" : "\"0123456789\"");
  big += "]}";
  ASSERT_GT(big.size(), 5u * 1000 * 1000);
  service_.inject("/api/big", qv::test::fault(200, big));
  auto r = call_json("/api/big");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["items"].size(), 400000u);

  // 100000 nested arrays, far past the reader's depth limit, must give a decoding error and no
  // crash.
  service_.inject("/api/deep", qv::test::fault(200, std::string(100000, '[') + std::string(100000, ']')));
  auto deep = call_json("/api/deep");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "error decoding response body");
}

TEST_F(ApiTest, AnswersFromTheHeadersWhileTheBodyIsHeldBack) {
  service_.inject("/api/me", qv::test::held_reply());
  std::optional<qv::http::Response> early;
  // api_call must return while the body is still held back, so the status comes from the headers
  // alone.
  auto answered = qv::test::answer_while_held(service_, [&] {
    auto r = qv::api::api_call(state_, "GET", "/api/me", std::nullopt);
    if (r) early = std::move(r).value();
    return r.ok() ? std::string("answered") : r.error();
  });
  ASSERT_EQ(answered, "answered") << "api_call waited for the body";
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->status, 200);
  // The body is read only here, by api_json, after api_call has already returned.
  auto me = qv::api::api_json(std::move(*early));
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ(me.value()["username"], "demo");
}

// The time limit runs from the start of the request to the body's last byte, and
// a body that does not come in time is a body error, whatever the status says.
TEST_F(ApiTest, BodyThatDoesNotComeInTimeIsABodyError) {
  qv::api::service_settings().timeout = 1s;
  // A 200 and a 404 both give the body error, since the held "error" member is never read.
  for (int status : {200, 404}) {
    standin::Fault held = qv::test::fault(status, R"({"error":"would be read"})");
    held.hold_body = true;
    service_.inject("/api/held", held);
    auto r = call_json("/api/held");
    ASSERT_FALSE(r.ok()) << status;
    EXPECT_EQ(r.error(), "request or response body error") << status;
  }
}

TEST_F(ApiTest, TooDeepOrInvalidUtf8IsADecodingError) {
  // A 1000-deep nesting, and a JSON string holding the byte 0xFF, which is not valid UTF-8, both
  // count as decoding errors.
  for (const std::string& body : {std::string(1000, '[') + std::string(1000, ']'), std::string("\"\xff\"")}) {
    standin::Fault f = qv::test::fault(200, body);
    f.times = 1;
    service_.inject("/api/odd", f);
    auto r = call_json("/api/odd");
    ASSERT_FALSE(r.ok()) << body.substr(0, 8);
    EXPECT_EQ(r.error(), "error decoding response body") << body.substr(0, 8);
  }
}

// Number, a space, and the standard reason phrase. A code with no known phrase gets "<unknown
// status code>".
TEST(StatusLineTest, NumberAndReasonPhrase) {
  EXPECT_EQ(qv::api::status_line(200), "200 OK");
  EXPECT_EQ(qv::api::status_line(404), "404 Not Found");
  EXPECT_EQ(qv::api::status_line(502), "502 Bad Gateway");
  EXPECT_EQ(qv::api::status_line(599), "599 <unknown status code>");
}

}  // namespace

namespace {

// The unchanged shared settings give 120 s, ten redirects and proxies from the environment. The
// redirect and proxy tests above depend on these values.
TEST(ServiceSettingsTest, TwoMinutesTenRedirectsProxiesFromTheEnvironment) {
  const qv::http::Settings& s = qv::api::service_settings();
  EXPECT_EQ(s.timeout, std::chrono::seconds(120));
  EXPECT_EQ(s.max_redirects, 10);
  EXPECT_TRUE(s.env_proxy);
}

}  // namespace
