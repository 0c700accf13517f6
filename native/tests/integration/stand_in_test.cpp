// The stand-in service itself, checked through cpp-httplib's client over loopback:
// the client's own tests lean on these behaviours.
#include "stand_in.h"
#include "support/service_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace {

using json = nlohmann::json;
using qv::test::fault;
using namespace std::chrono_literals;

// An httplib::Result is false when no reply arrived, so the text gives either the status or the
// transport error.
std::string describe(const httplib::Result& r) {
  return r ? "status " + std::to_string(r->status) : "error " + httplib::to_string(r.error());
}

// Each test gets a fresh service and a token already issued for the demo user.
class StandInTest : public ::testing::Test {
 protected:
  // A new client per call; the ten-second read timeout bounds a wait on a delayed or stuck reply.
  httplib::Client client() const {
    httplib::Client c(service_.base_url());
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  httplib::Result get(const std::string& path) { return client().Get(path, auth()); }
  httplib::Result post(const std::string& path, const json& body) {
    return client().Post(path, auth(), body.dump(), "application/json");
  }

  standin::Service service_;
  // Relies on member order: service_ is declared first, so it is constructed before this
  // initializer issues a token from it.
  std::string token_ = service_.issue_token(standin::kDemoUser);
};

TEST_F(StandInTest, LoginGivesAFreshTokenOnlyForTheRightPassword) {
  struct Row {
    std::string body;
    int status;
  };
  // A password short by one character, an unknown user and a missing password all get the same 401
  // body.
  const std::vector<Row> rows = {
      {R"({"username":"demo","password":"demo-password"})", 200},
      {R"({"username":"demo","password":"demo-passwor"})", 401},
      {R"({"username":"nobody","password":"demo-password"})", 401},
      {R"({"username":"demo"})", 401},
  };
  for (const Row& row : rows) {
    auto r = client().Post("/api/login", row.body, "application/json");
    ASSERT_TRUE(r) << describe(r);
    ASSERT_EQ(r->status, row.status) << row.body;
    const json reply = json::parse(r->body);
    if (row.status == 401) {
      EXPECT_EQ(reply, json({{"error", "invalid credentials"}})) << row.body;
      continue;
    }
    const std::string token = reply.at("token");
    // A token is 64 lower-case hex characters, differs from the one issued in the fixture, and is
    // what the service now holds for the user.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_NE(token, token_);
    EXPECT_EQ(service_.token_of(standin::kDemoUser), token);
  }
}

TEST_F(StandInTest, ApiPathsNeedAValidBearerToken) {
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"GET", "/api/me"},          {"PUT", "/api/me"},         {"POST", "/api/avatar"},
      {"DELETE", "/api/avatar"},   {"GET", "/api/profiles"},   {"POST", "/api/profiles"},
      {"DELETE", "/api/profiles/laptop"}, {"GET", "/api/profiles/laptop/status"},
      {"GET", "/api/providers"},   {"GET", "/api/locations"},  {"POST", "/api/connect"},
      {"POST", "/api/disconnect"}, {"POST", "/api/logout"},    {"GET", "/api/my/devices/laptop/wireguard"},
  };
  // Three kinds of header: none, an unknown token, and a valid token without the Bearer scheme.
  for (const httplib::Headers& headers :
       {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer not-a-token"}},
        httplib::Headers{{"Authorization", token_}}}) {
    for (const auto& [method, path] : paths) {
      httplib::Request req;
      req.method = method;
      req.path = path;
      req.headers = headers;
      auto r = client().send(req);
      ASSERT_TRUE(r) << describe(r);
      // Every API path refuses before routing, so even DELETE on a profile that may not exist
      // answers 401 rather than 404.
      EXPECT_EQ(r->status, 401) << method << " " << path;
      EXPECT_EQ(r->body, R"({"error":"unauthorized"})") << method << " " << path;
    }
  }
  // These paths are served without any token.
  for (const char* open : {"/geo", "/flags/de.svg", "/flags/jp.png", "/avatars/fox"}) {
    auto r = client().Get(open);
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->status, 200) << open;
  }
}

TEST_F(StandInTest, LogoutRevokesOnlyTheTokenItCarries) {
  // A second token for the same user is issued before logout, to show that logout revokes only the
  // token it carries.
  const std::string other = service_.issue_token(standin::kDemoUser);
  auto out = post("/api/logout", json::object());
  ASSERT_TRUE(out) << describe(out);
  EXPECT_EQ(out->body, R"({"ok":true})");
  EXPECT_EQ(get("/api/me")->status, 401);
  token_ = other;
  EXPECT_EQ(get("/api/me")->status, 200);
  // Revokes the remaining token as well.
  service_.revoke_all_tokens();
  EXPECT_EQ(get("/api/me")->status, 401);
}

TEST_F(StandInTest, LocationsOfferBothKindsWithFlagsOnThisServer) {
  auto r = get("/api/locations");
  ASSERT_TRUE(r) << describe(r);
  ASSERT_EQ(r->status, 200);
  const json reply = json::parse(r->body);
  EXPECT_EQ(reply.at("kinds"), json({"res", "dc"}));
  std::set<std::string> cities, kinds;
  int stale = 0;
  for (const json& loc : reply.at("locations")) {
    cities.insert(loc.at("city").get<std::string>());
    kinds.insert(loc.at("kind").get<std::string>());
    EXPECT_FALSE(loc.at("label").get<std::string>().empty());
    EXPECT_FALSE(loc.at("connected").get<bool>());
    stale += loc.at("exit_stale").get<bool>() ? 1 : 0;
    if (loc.at("exit_stale").get<bool>()) {
      EXPECT_TRUE(loc.at("exit_ip").is_string()) << loc;
    }
    const std::string flag = loc.at("flag");
    // rfind with position 0 tests for a prefix: the flag must be an absolute URL on this very
    // server. The substr below turns it back into a path for the client.
    ASSERT_EQ(flag.rfind(service_.base_url() + "/flags/", 0), 0u) << flag;
    auto image = client().Get(flag.substr(service_.base_url().size()));
    ASSERT_TRUE(image) << describe(image);
    EXPECT_EQ(image->status, 200) << flag;
    EXPECT_EQ(image->get_header_value("Content-Type"), "image/svg+xml") << flag;
  }
  // The list must span at least ten cities and both kinds, with some exits stale but not all, so
  // clients see both states.
  EXPECT_GE(cities.size(), 10u);
  EXPECT_EQ(kinds, (std::set<std::string>{"res", "dc"}));
  EXPECT_GT(stale, 0);
  EXPECT_LT(stale, static_cast<int>(reply.at("locations").size()));
}

TEST_F(StandInTest, ConnectRecordsTheTunnelUntilDisconnect) {
  auto r = post("/api/connect", {{"city", "berlin"}, {"kind", "dc"}});
  ASSERT_TRUE(r) << describe(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const json reply = json::parse(r->body);
  const std::string profile = reply.at("profile");
  // The service records the returned profile as the user's tunnel; disconnect clears it again
  // below.
  EXPECT_EQ(service_.tunnel_of(standin::kDemoUser), profile);
  EXPECT_TRUE(reply.at("exit_ip").is_string());
  for (const char* key : {"city", "region", "country", "org"}) {
    EXPECT_TRUE(reply.at("exit_geo").at(key).is_string()) << key;
  }

  // After connecting, exactly one location reports itself as connected, and it carries the city,
  // kind and exit IP of the reply.
  const json locations = json::parse(get("/api/locations")->body).at("locations");
  int connected = 0;
  for (const json& loc : locations) {
    if (!loc.at("connected").get<bool>()) continue;
    ++connected;
    EXPECT_EQ(loc.at("city"), "berlin");
    EXPECT_EQ(loc.at("kind"), "dc");
    EXPECT_EQ(loc.at("exit_ip"), reply.at("exit_ip"));
    EXPECT_FALSE(loc.at("exit_stale").get<bool>());
  }
  EXPECT_EQ(connected, 1);
  // The configuration for the profile named in the reply is served.
  EXPECT_EQ(get("/api/my/devices/" + profile + "/wireguard")->status, 200);

  // The service's own geolocation knows its exits.
  service_.set_geo_ip(reply.at("exit_ip"));
  const json geo = json::parse(client().Get("/geo")->body);
  EXPECT_EQ(geo.at("ip"), reply.at("exit_ip"));
  EXPECT_EQ(geo.at("city"), reply.at("exit_geo").at("city"));
  EXPECT_EQ(geo.at("success"), true);

  EXPECT_EQ(post("/api/disconnect", json::object())->body, R"({"ok":true})");
  EXPECT_EQ(service_.tunnel_of(standin::kDemoUser), std::nullopt);
  // An unknown city is refused with 404.
  EXPECT_EQ(post("/api/connect", {{"city", "atlantis"}})->status, 404);
}

// What a WireGuard configuration may hold so that bringing it up on a real
// desktop changes nothing beyond a private test range.
void expect_harmless(const std::string& conf) {
  // Parses "key = value" lines and skips blank, comment and section lines.
  std::istringstream lines(conf);
  std::string line;
  int keys = 0, allowed = 0;
  while (std::getline(lines, line)) {
    const auto eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    ASSERT_NE(eq, std::string::npos) << line;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    // DNS changes the desktop's resolver. wg-quick runs the Up and Down hooks as shell commands,
    // Table alters routing, and SaveConfig writes the file back, so none of them may appear.
    EXPECT_NE(key, "DNS");
    for (const char* hook : {"PreUp", "PostUp", "PreDown", "PostDown", "Table", "SaveConfig"}) {
      EXPECT_NE(key, hook) << line;
    }
    if (key == "AllowedIPs") {
      ++allowed;
      // The only route allowed is the private test range, and exactly one AllowedIPs line must
      // exist.
      EXPECT_EQ(value, "10.213.0.0/24");
    }
    if (key == "PrivateKey" || key == "PublicKey") {
      ++keys;
      unsigned char raw[48];
      // A WireGuard key is 32 bytes, which encodes to 44 base64 characters ending in a single "=".
      EXPECT_EQ(value.size(), 44u) << line;
      EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(value.data()),
                                static_cast<int>(value.size())),
                33)  // 32 bytes and the padding's zero byte
          << line;
    }
  }
  // Exactly one private and one public key are expected.
  EXPECT_EQ(keys, 2);
  EXPECT_EQ(allowed, 1);
  // A default route in any spelling would capture all of the desktop's traffic.
  EXPECT_EQ(conf.find("0.0.0.0/0"), std::string::npos);
  EXPECT_EQ(conf.find("::/0"), std::string::npos);
}

TEST_F(StandInTest, WireguardConfigurationIsHarmless) {
  auto r = get("/api/my/devices/laptop/wireguard");
  ASSERT_TRUE(r) << describe(r);
  ASSERT_EQ(r->status, 200);
  // The configuration is served as UTF-8 plain text and equals the service's default text.
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, standin::Service::default_wireguard_conf());
  expect_harmless(r->body);

  auto unknown = get("/api/my/devices/elsewhere/wireguard");
  ASSERT_TRUE(unknown) << describe(unknown);
  // A device with no configuration gets 404 until set_wireguard_conf registers one, which is then
  // served with the content type given.
  EXPECT_EQ(unknown->status, 404);

  service_.set_wireguard_conf("elsewhere", "[Interface]\n", "text/plain; charset=iso-8859-1");
  unknown = get("/api/my/devices/elsewhere/wireguard");
  EXPECT_EQ(unknown->status, 200);
  EXPECT_EQ(unknown->body, "[Interface]\n");
  EXPECT_EQ(unknown->get_header_value("Content-Type"), "text/plain; charset=iso-8859-1");
}

TEST_F(StandInTest, FaultsReplaceTheReplyAsInjected) {
  struct Row {
    std::string what;
    standin::Fault fault;
    int status;
    std::string body;
    std::string content_type;
  };
  // An empty 204 carries no Content-Type at all, while an empty 200 keeps application/json, so
  // clients meet both cases.
  const std::vector<Row> rows = {
      {"json error", fault(404, R"({"error":"gone"})"), 404, R"({"error":"gone"})",
       "application/json"},
      {"html page", fault(502, "<html>bad gateway</html>", "text/html"), 502, "<html>bad gateway</html>", "text/html"},
      {"no content", fault(204, ""), 204, "", ""},
      {"empty ok", fault(200, ""), 200, "", "application/json"},
  };
  for (const Row& row : rows) {
    // Each injection replaces the fault the previous row left on /api/me.
    service_.inject("/api/me", row.fault);
    auto r = get("/api/me");
    ASSERT_TRUE(r) << row.what << ": " << describe(r);
    EXPECT_EQ(r->status, row.status) << row.what;
    EXPECT_EQ(r->body, row.body) << row.what;
    EXPECT_EQ(r->get_header_value("Content-Type"), row.content_type) << row.what;
  }
  // Once the faults are cleared, the real reply comes back.
  service_.clear_faults();
  EXPECT_EQ(get("/api/me")->status, 200);
}

TEST_F(StandInTest, FaultsCountTheirTimesAndMatchTheirMethod) {
  standin::Fault twice = fault(503, R"({"error":"busy"})");
  // The fault answers only its first two matching requests; the third gets the normal reply.
  twice.times = 2;
  service_.inject("/api/profiles", twice);
  EXPECT_EQ(get("/api/profiles")->status, 503);
  EXPECT_EQ(get("/api/profiles")->status, 503);
  EXPECT_EQ(get("/api/profiles")->status, 200);

  standin::Fault only_put = fault(500, R"({"error":"no"})");
  // Restricted to PUT, so a GET on the same path is answered normally.
  only_put.method = "PUT";
  service_.inject("/api/me", only_put);
  EXPECT_EQ(get("/api/me")->status, 200);
  auto put = client().Put("/api/me", auth(), R"({"display_name":"x"})", "application/json");
  EXPECT_EQ(put->status, 500);
}

TEST_F(StandInTest, DelayedReplyLeavesOtherRequestsAlone) {
  // Holds the reply to /api/me for 1500 ms.
  standin::Fault slow = qv::test::late_reply(1500ms);
  service_.inject("/api/me", slow);
  const auto start = std::chrono::steady_clock::now();
  auto delayed = std::async(std::launch::async, [this] { return get("/api/me"); });
  // Gives the delayed request time to reach the server before the quick ones start.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) {
    auto quick = client().Get("/geo");
    ASSERT_TRUE(quick) << describe(quick);
  }
  // Five quick replies arriving within a second, while the delayed one is still held, show the
  // server answers requests concurrently.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  auto r = delayed.get();
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body).at("username"), "demo");
  // The delayed reply arrives intact, and no sooner than its delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(StandInTest, RedirectChainsHaveExactlyTheirLength) {
  service_.set_geo_ip("192.0.2.5");
  // With length 1, the first GET gets a 302 straight back to /geo?x=1 and the second gets the 200,
  // so hops ends at 1.
  for (int length : {1, 2, 11}) {
    service_.inject("/geo", qv::test::redirect_chain(length));
    std::set<std::string> seen;
    std::string target = "/geo?x=1";
    int hops = 0;
    std::string final_body;
    for (;;) {
      auto r = client().Get(target);
      ASSERT_TRUE(r) << describe(r);
      if (r->status != 302) {
        EXPECT_EQ(r->status, 200);
        final_body = r->body;
        break;
      }
      ++hops;
      target = r->get_header_value("Location");
      // Locations are relative paths, so the same client can follow them.
      ASSERT_EQ(target.front(), '/') << target;
      if (hops < length) {
        // Intermediate targets must all differ. The final Location is the starting target, and it
        // is checked separately after the loop.
        EXPECT_TRUE(seen.insert(target).second) << "repeated " << target;
      }
      // Stops the loop if the service redirects more often than asked.
      ASSERT_LE(hops, length);
    }
    EXPECT_EQ(hops, length);
    EXPECT_EQ(target, "/geo?x=1") << "the last redirect leads back to the original target";
    EXPECT_EQ(json::parse(final_body).at("ip"), "192.0.2.5");
    service_.clear_faults();
  }
}

TEST_F(StandInTest, RecordsRequestsAsReceived) {
  service_.clear_requests();
  httplib::Request req;
  req.method = "DELETE";
  req.path = "/api/profiles/a%20b?q=1";
  req.headers = {{"Authorization", "Bearer " + token_}, {"X-Mixed-Case", "v"}};
  req.body = "raw";
  auto r = client().send(req);
  ASSERT_TRUE(r) << describe(r);
  // No such profile exists, so the reply is 404, yet the request is still recorded.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"profile not found"})");
  const auto all = service_.requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method, "DELETE");
  // path drops the query and keeps percent escapes as sent, while target keeps the query.
  EXPECT_EQ(all[0].path, "/api/profiles/a%20b");
  EXPECT_EQ(all[0].target, "/api/profiles/a%20b?q=1");
  EXPECT_EQ(all[0].headers.at("authorization"), "Bearer " + token_);
  EXPECT_EQ(all[0].headers.at("x-mixed-case"), "v");
  // Header names are recorded in lower case, and the server's own remote_addr entry is left out.
  EXPECT_EQ(all[0].headers.count("remote_addr"), 0u);
  EXPECT_EQ(all[0].body, "raw");
}

TEST_F(StandInTest, UploadedPictureBecomesTheAvatarUntilRemoved) {
  // The explicit length keeps exactly the eight bytes of the PNG signature; any trailing bytes
  // will do.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  auto up = client().Post("/api/avatar", auth(), png, "application/octet-stream");
  ASSERT_TRUE(up) << describe(up);
  ASSERT_EQ(up->status, 200) << up->body;
  const json me = json::parse(up->body);
  const std::string name = me.at("avatar");
  // An uploaded avatar gets a name starting with "u-", is appended to the user's avatar list, and
  // is served back byte for byte.
  EXPECT_EQ(name.rfind("u-", 0), 0u) << name;
  EXPECT_EQ(me.at("avatars").back(), name);
  auto image = client().Get("/avatars/" + name);
  EXPECT_EQ(image->body, png);

  auto gif = client().Post("/api/avatar", auth(), "GIF89a", "application/octet-stream");
  // Content that does not start with the PNG signature is refused with 415.
  EXPECT_EQ(gif->status, 415);

  auto removed = client().Delete("/api/avatar", auth());
  ASSERT_TRUE(removed) << describe(removed);
  // Removing the avatar returns the user to "ghost" and stops serving the uploaded picture.
  EXPECT_EQ(json::parse(removed->body).at("avatar"), "ghost");
  EXPECT_EQ(client().Get("/avatars/" + name)->status, 404);
}

// Tests that need a fixed port wait while another service holds it; a second
// service must not bind beside the first and take a share of its requests.
TEST_F(StandInTest, SecondServiceOnATakenPortIsRefused) {
  standin::Options options;
  options.port = service_.port();
  try {
    standin::Service second(options);
    ADD_FAILURE() << "a second service listens on the taken port " << options.port;
  } catch (const std::runtime_error& e) {
    // The bind failure surfaces as a runtime_error naming the loopback address and port.
    EXPECT_EQ(std::string(e.what()), "cannot listen on 127.0.0.1:" + std::to_string(options.port));
  }
}

TEST(StandInHttpsTest, ServesOverTlsWithItsTestCertificate) {
  const qv::test::TempDir dir("qv-stand-in-tls");  // removed however the test ends, a failed assertion too
  const standin::Options options = qv::test::tls_options(dir.path().string());
  standin::Service service(options);
  EXPECT_EQ(service.base_url(), "https://127.0.0.1:" + std::to_string(service.port()));

  // This client trusts only the service's test certificate and verifies it, so a successful GET
  // proves the TLS setup.
  httplib::Client trusting(service.base_url());
  trusting.set_ca_cert_path(options.cert_file.c_str());
  trusting.enable_server_certificate_verification(true);
  auto r = trusting.Get("/geo");
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r->status, 200);

  httplib::Client plain("http://127.0.0.1:" + std::to_string(service.port()));
  // A plain HTTP request to the TLS port must get no reply at all.
  EXPECT_FALSE(plain.Get("/geo")) << "plain HTTP must not be answered on the TLS port";
}

}  // namespace
