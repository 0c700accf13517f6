// The geolocation command against the stand-in's geolocation endpoint over loopback.
#include "main/commands.h"
#include "main/geo.h"
#include "platform/json.h"
#include "stand_in.h"
#include "support/loopback.h"
#include "support/service_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::Json;
using qv::commands::api_geo;

class GeoTest : public qv::test::TempHomeTest {
 protected:
  void SetUp() override {
    qv::test::clear_proxy_env(home_);
    saved_url_ = qv::geo::url();
    saved_settings_ = qv::geo::settings();
    qv::geo::url() = geo_url();
  }
  void TearDown() override {
    qv::geo::url() = saved_url_;
    qv::geo::settings() = saved_settings_;
  }

  std::string geo_url() const { return service_.base_url() + "/geo"; }

  // Makes the endpoint answer with this status and body, for every request.
  void answer(int status, const std::string& body,
              const std::string& content_type = "application/json") {
    service_.inject("/geo", qv::test::fault(status, body, content_type));
  }

  std::vector<standin::Recorded> geo_requests() const {
    std::vector<standin::Recorded> out;
    for (auto& r : service_.requests()) {
      if (r.path == "/geo") out.push_back(r);
    }
    return out;
  }

  standin::Service service_;
  std::string saved_url_;
  qv::http::Settings saved_settings_;
};

// The reply carries members the command has no use for, including a nested object and a mixed
// array. Comparing with the parsed body shows that the whole document is passed through, not a
// chosen subset.
TEST_F(GeoTest, AnswersTheWholeReplyUnchanged) {
  const std::string body =
      R"({"success":true,"ip":"192.0.2.1","city":"Oslo","region":"Oslo","country":"Norway",)"
      R"("connection":{"isp":"Example ISP","org":"Example Org","asn":64500},"extra":[1,"two",null]})";
  answer(200, body);
  auto result = api_geo();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), *qv::json::parse(body));
}

TEST_F(GeoTest, ReportsTheServiceAddressAndSendsAPlainRequest) {
  service_.set_geo_ip("198.51.100.7");
  auto result = api_geo();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().at("ip"), "198.51.100.7");

  const auto requests = geo_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/geo");
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(r.headers.contains("accept"));
  EXPECT_EQ(r.headers.at("accept"), "application/json");
  // No credentials, cookie, user agent or content type go to the geolocation endpoint.
  for (const char* absent : {"authorization", "cookie", "user-agent", "content-type"}) {
    EXPECT_FALSE(r.headers.contains(absent)) << absent;
  }
}

// This test uses no fixture and reads the settings as they stand. It relies on `GeoTest` restoring
// them, and expects a 20-second limit with environment proxies off.
TEST(GeoSettingsTest, TwentySecondsWithoutProxy) {
  EXPECT_EQ(qv::geo::settings().timeout, std::chrono::seconds(20));
  EXPECT_FALSE(qv::geo::settings().env_proxy);
}

// The address text is checked exactly as received, with no trimming or unwrapping. Both letter
// cases of IPv6 hex and IPv4-mapped forms pass. Leading zeros, too few or too many IPv4 parts,
// out-of-range octets, a prefix length, a zone id, brackets and surrounding spaces all fail.
TEST_F(GeoTest, AddressRuleAppliedToTheTextAsReceived) {
  struct Row {
    std::string ip;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"192.0.2.1", true},        {"0.0.0.0", true},          {"::1", true},
      {"2001:db8::1", true},      {"2001:DB8::1", true},      {"::ffff:192.0.2.1", true},
      {"01.2.3.4", false},        {"1.2.3", false},           {"1.2.3.4.5", false},
      {"256.1.1.1", false},       {"1.2.3.4/24", false},      {"fe80::1%eth0", false},
      {"[::1]", false},           {" 192.0.2.1", false},      {"192.0.2.1 ", false},
      {"not an address", false},
  };
  for (const auto& row : rows) {
    service_.set_geo_ip(row.ip);
    auto result = api_geo();
    if (row.valid) {
      ASSERT_TRUE(result.ok()) << '"' << row.ip << "\": " << result.error();
      EXPECT_EQ(result.value().at("ip"), row.ip);
    } else {
      ASSERT_FALSE(result.ok()) << '"' << row.ip << '"';
      EXPECT_EQ(result.error(), "geo endpoint returned no valid IP") << '"' << row.ip << '"';
    }
  }
}

struct ReplyRow {
  const char* what;
  int status;
  std::string body;
  std::string content_type;
  // Holds the expected error text, or `nullopt` when the reply must pass and come back equal to
  // the parsed body.
  std::optional<std::string> error;  // nullopt: the reply is answered
};

// The rows show the order of the checks. A body that does not decode gives the decode text even on
// 5xx or 204 replies. A decoded body with a non-2xx status gives the HTTP text, even if it holds a
// valid address. Only a boolean `false` in `success` fails, and it does so before any address
// check. Then `ip` must be a non-empty valid address string.
TEST_F(GeoTest, RepliesCheckedInOrderStatusSuccessAddress) {
  const std::string decode = "error decoding response body";
  const std::string no_ip = "geo endpoint returned no valid IP";
  const std::string failure = "geo endpoint reported failure";
  const std::string json = "application/json";
  const std::vector<ReplyRow> rows = {
      {"success missing", 200, R"({"ip":"192.0.2.1"})", json, std::nullopt},
      {"success true", 200, R"({"success":true,"ip":"192.0.2.1"})", json, std::nullopt},
      {"success the text false", 200, R"({"success":"false","ip":"192.0.2.1"})", json, std::nullopt},
      {"success zero", 200, R"({"success":0,"ip":"192.0.2.1"})", json, std::nullopt},
      {"success null", 200, R"({"success":null,"ip":"192.0.2.1"})", json, std::nullopt},
      {"success false", 200, R"({"success":false,"ip":"192.0.2.1"})", json, failure},
      {"success false before the address", 200, R"({"success":false})", json, failure},
      {"other 2xx", 203, R"({"ip":"192.0.2.1"})", json, std::nullopt},
      {"ip a number", 200, R"({"ip":3221225985})", json, no_ip},
      {"ip null", 200, R"({"ip":null})", json, no_ip},
      {"ip an object", 200, R"({"ip":{"v4":"192.0.2.1"}})", json, no_ip},
      {"ip missing", 200, R"({"city":"Oslo"})", json, no_ip},
      {"ip empty", 200, R"({"ip":""})", json, no_ip},
      {"empty array", 200, "[]", json, no_ip},
      {"a JSON text", 200, R"("192.0.2.1")", json, no_ip},
      {"a number", 200, "42", json, no_ip},
      {"empty body", 200, "", json, decode},
      {"HTML body", 200, "<html>ok</html>", "text/html", decode},
      {"503 with success false", 503, R"({"success":false})", json,
       "geo endpoint returned HTTP 503"},
      {"404 with a valid reply", 404, R"({"ip":"192.0.2.1"})", json,
       "geo endpoint returned HTTP 404"},
      {"429 with an error member", 429, R"({"error":"slow down"})", json,
       "geo endpoint returned HTTP 429"},
      {"503 with HTML", 503, "<html>down</html>", "text/html", decode},
      {"500 with an empty body", 500, "", json, decode},
      {"204", 204, "", json, decode},
  };
  for (const auto& row : rows) {
    // Faults are cleared before each row so that only this row's injected answer applies to the
    // request.
    service_.clear_faults();
    answer(row.status, row.body, row.content_type);
    auto result = api_geo();
    if (!row.error) {
      ASSERT_TRUE(result.ok()) << row.what << ": " << result.error();
      EXPECT_EQ(result.value(), *qv::json::parse(row.body)) << row.what;
    } else {
      ASSERT_FALSE(result.ok()) << row.what;
      EXPECT_EQ(result.error(), *row.error) << row.what;
    }
  }
}

// The three redirect hops are followed, and the address is taken from the final reply.
TEST_F(GeoTest, FollowsRedirectsAndJudgesTheFinalReply) {
  service_.inject("/geo", qv::test::redirect_chain(3));
  service_.set_geo_ip("192.0.2.44");
  auto result = api_geo();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().at("ip"), "192.0.2.44");
}

// Eleven hops go past the redirect limit. Only the prefix of the text is checked, so the URL named
// inside it does not matter here.
TEST_F(GeoTest, TooManyRedirectsGiveTheRedirectText) {
  service_.inject("/geo", qv::test::redirect_chain(11));
  auto result = api_geo();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("error following redirect for url (", 0), 0u) << result.error();
}

// A closed loopback port makes the connection fail. The error names the exact URL that was
// requested.
TEST_F(GeoTest, UnreachableServiceGivesTheSendingText) {
  const std::string url = "http://127.0.0.1:" + std::to_string(qv::test::closed_port()) + "/geo";
  qv::geo::url() = url;
  auto result = api_geo();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "error sending request for url (" + url + ")");
}

// The reply comes 1500 ms late against a 300 ms limit. Finishing in under 1200 ms shows that the
// request was given up at the limit and did not wait for the late reply.
TEST_F(GeoTest, SilentServiceIsGivenUpAtTheTimeLimit) {
  qv::geo::settings().timeout = std::chrono::milliseconds(300);
  standin::Fault slow = qv::test::late_reply(std::chrono::milliseconds(1500));
  service_.inject("/geo", slow);
  const auto start = std::chrono::steady_clock::now();
  auto result = api_geo();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "error sending request for url (" + geo_url() + ")");
  EXPECT_LT(took, std::chrono::milliseconds(1200));
}

// The limit covers the body too: a body that does not come within it is a body
// error, even though the status and headers came at once.
TEST_F(GeoTest, BodyThatDoesNotComeInTimeIsABodyError) {
  // With a one-second limit, the held body never completes. The failure is reported as a body
  // error, not a sending error.
  qv::geo::settings().timeout = std::chrono::seconds(1);
  service_.inject("/geo", qv::test::held_reply());
  auto result = api_geo();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "request or response body error");
}

TEST_F(GeoTest, IgnoresProxiesThatServiceRequestsUse) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(qv::test::closed_port());
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy"}) {
    home_.set_env(name, proxy);
  }
  service_.set_geo_ip("192.0.2.9");
  auto geo = api_geo();
  ASSERT_TRUE(geo.ok()) << geo.error();
  EXPECT_EQ(geo.value().at("ip"), "192.0.2.9");
  EXPECT_EQ(geo_requests().size(), 1u);

  // The service's own requests obey the same variables and so fail at the proxy.
  qv::AppState state;
  state.api_base.set(service_.base_url());
  state.token.set(service_.issue_token(standin::kDemoUser));
  // Clearing the log first means the empty check below counts only the `api_me` attempt. That
  // attempt fails at the dead proxy before reaching the service.
  service_.clear_requests();
  auto me = qv::commands::api_me(state);
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error(), "error sending request for url (" + service_.base_url() + "/api/me)");
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
