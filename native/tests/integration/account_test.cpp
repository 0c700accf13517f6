// The account and avatar commands against the stand-in service over loopback.
#include "main/api.h"
#include "main/commands.h"
#include "main/state.h"
#include "platform/json.h"
#include "stand_in.h"
#include "support/loopback.h"
#include "support/service_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::AppState;
using qv::Json;
using qv::Result;
using Bytes = std::vector<unsigned char>;

// Error text for an avatar outside the size range. Tests compare it byte for byte, so its UTF-8
// dash must match what the command produces exactly.
const std::string size_text = "image must be 1 byte \xE2\x80\x93 512 KB";
const std::string kind_text = "not a png or jpeg";
// 512 KB as 512 × 1024 = 524288 bytes. Rows check that exactly this many bytes uploads and one
// byte more is refused with size_text.
constexpr std::size_t limit = 524288;

// Builds a body of exactly size bytes that starts with the eight-byte PNG signature, so the kind
// check passes whatever follows. For example, png_of_size(8) is the signature alone and
// png_of_size(10) adds the bytes 56 and 63.
Bytes png_of_size(std::size_t size) {
  Bytes data = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // Every byte value, NUL and high bytes included, must reach the service as is.
  for (std::size_t i = data.size(); i < size; ++i) data.push_back(static_cast<unsigned char>(i * 7));
  // Only has an effect when size is under eight: the loop then never runs, and resize cuts the
  // signature short.
  data.resize(size);
  return data;
}

// Keeps every byte, including NUL and high bytes, so a recorded body can be compared with the
// bytes that were sent.
std::string as_text(const Bytes& data) { return std::string(data.begin(), data.end()); }

// Signed-in fixture that protects the shared service settings, since several tests here change its
// timeout.
class AccountTest : public qv::test::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // service_settings() returns shared state that TearDown assigns to, so a copy is taken here
    // before any test changes it.
    saved_settings_ = qv::api::service_settings();
  }
  // Puts back the saved settings so that a shortened timeout does not reach later tests.
  void TearDown() override { qv::api::service_settings() = saved_settings_; }

  // Checks that the recorded request carried the fixture's token as a Bearer authorization header,
  // looked up by its lower-case name. An ASSERT inside this helper returns only from the helper.
  void expect_authorised(const standin::Recorded& r) const {
    ASSERT_TRUE(r.headers.contains("authorization")) << r.method << ' ' << r.path;
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + token_);
  }

  qv::http::Settings saved_settings_;
};

// Each command, called with harmless valid arguments.
struct Command {
  const char* name;
  // Takes the state as an argument, so one list serves both the signed-in fixture state and fresh
  // signed-out states.
  std::function<Result<Json>(AppState&)> run;
  // Expected HTTP method and request target for this command.
  std::string method;
  std::string path;
};

// Built fresh on each call. The upload gets a 64-byte PNG, which passes both the size and the kind
// check, so every command reaches the network.
std::vector<Command> all_commands() {
  return {
      {"api_me", [](AppState& s) { return qv::commands::api_me(s); }, "GET", "/api/me"},
      {"api_set_name", [](AppState& s) { return qv::commands::api_set_name(s, "Ann"); }, "PUT",
       "/api/me"},
      {"api_set_avatar", [](AppState& s) { return qv::commands::api_set_avatar(s, "fox"); }, "PUT",
       "/api/me"},
      {"api_upload_avatar",
       [](AppState& s) { return qv::commands::api_upload_avatar(s, png_of_size(64)); }, "POST",
       "/api/avatar"},
      {"api_delete_avatar", [](AppState& s) { return qv::commands::api_delete_avatar(s); },
       "DELETE", "/api/avatar"},
  };
}

// The reply includes a null inside an array and unrelated members. Each command must answer it as
// the parsed JSON unchanged, after sending exactly one request with its own method, path and
// token.
TEST_F(AccountTest, EachCommandSendsItsRequestAndAnswersTheReplyUnchanged) {
  const std::string reply = R"({"avatars":["fox","owl"],"display_name":"Zed","marker":[1,null,"x"]})";
  for (const auto& command : all_commands()) {
    // Clears leftovers from the previous command so that only_request sees this command's request
    // alone.
    service_.clear_faults();
    service_.clear_requests();
    answer(command.path, 200, reply, command.method);
    auto result = command.run(state_);
    ASSERT_TRUE(result.ok()) << command.name << ": " << result.error();
    EXPECT_EQ(result.value(), *qv::json::parse(reply)) << command.name;
    const auto r = only_request();
    EXPECT_EQ(r.method, command.method) << command.name;
    // Compares the target, not just the path, so any appended query would also fail the check.
    EXPECT_EQ(r.target, command.path) << command.name;
    expect_authorised(r);
  }
}

// which 0 has a token but no base; which 1 has a base but no token. Every command must fail with
// "not logged in" in both states.
TEST_F(AccountTest, SignedOutSendsNothing) {
  for (int which = 0; which < 2; ++which) {
    AppState state;
    // Either half missing is enough.
    if (which == 0) state.token.set(token_);
    if (which == 1) state.api_base.set(service_.base_url());
    for (const auto& command : all_commands()) {
      auto result = command.run(state);
      ASSERT_FALSE(result.ok()) << command.name;
      EXPECT_EQ(result.error(), "not logged in") << command.name;
    }
  }
  // Checked once after both loops, so a request sent by any command in either state fails the
  // test.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AccountTest, SetNameSendsTheTextExactly) {
  // The names cover empty text, surrounding spaces, multi-byte UTF-8 including a four-byte
  // sequence, JSON escapes, and 300 characters.
  const std::vector<std::string> names = {"", "  Ann  ", "Zo\xC3\xAB \xF0\x9F\x9A\x80",
                                          "quote \" and \\ slash /",
                                          std::string(300, 'n')};
  for (const auto& name : names) {
    service_.clear_requests();
    // Whatever the service makes of the name (it may refuse a long one), the text
    // went out as it was given.
    (void)qv::commands::api_set_name(state_, name);
    const auto r = only_request();
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, "/api/me");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    // The expected body is qv::json::write of {"display_name": name}, so a trimmed or re-encoded
    // name would show up as a difference.
    EXPECT_EQ(r.body, qv::json::write(Json{{"display_name", name}})) << '"' << name << '"';
  }
}

// A service that moves its identity record with 307 or 308 still gets the change;
// after 301, 302 or 303 the client only asks for the record with a GET, and the
// name stays as it was.
TEST_F(AccountTest, RedirectedNameChangeFollowsTheStatus) {
  // status is the redirect the service answers with, name is the value sent, and changed says
  // whether that name must stick.
  struct Case {
    int status;
    std::string name;
    bool changed;
  };
  const std::vector<Case> cases = {
      {307, "Temporary", true}, {308, "Permanent", true}, {301, "Moved", false}, {302, "Found", false},
      {303, "See Other", false},
  };
  for (const Case& c : cases) {
    // A redirect with an empty body whose Location points back at the same path. It applies only
    // to PUT and only once, so the repeated request and the later GETs get normal replies.
    standin::Fault moved = qv::test::fault(c.status, "");
    moved.location = service_.base_url() + "/api/me";
    moved.method = "PUT";
    moved.times = 1;
    service_.inject("/api/me", moved);
    // Reads the name first, because for 301, 302 and 303 the expected name is this earlier value.
    auto before = qv::commands::api_me(state_);
    ASSERT_TRUE(before.ok()) << before.error();
    auto result = qv::commands::api_set_name(state_, c.name);
    ASSERT_TRUE(result.ok()) << c.status << ": " << result.error();
    // For example, with 308 want is "Permanent"; with 303 want is whatever display_name was before
    // the call.
    const Json want = c.changed ? Json(c.name) : before.value()["display_name"];
    EXPECT_EQ(result.value()["display_name"], want) << c.status;
    // A fresh GET confirms what the service stored, not only what the redirected reply said.
    auto after = qv::commands::api_me(state_);
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after.value()["display_name"], want) << c.status;
  }
}

// The PUT's reply must be the whole identity record, identical to a following GET /api/me.
TEST_F(AccountTest, SetNameAnswersTheUpdatedIdentity) {
  auto result = qv::commands::api_set_name(state_, "Night Owl");
  ASSERT_TRUE(result.ok()) << result.error();
  auto me = qv::commands::api_me(state_);
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ(result.value(), me.value());
  EXPECT_EQ(me.value().at("display_name"), "Night Owl");
}

// The command sends the avatar name as given under the key "avatar". The error text comes from the
// reply's "error" member.
TEST_F(AccountTest, SetAvatarSendsANameTheServiceDoesNotOffer) {
  answer("/api/me", 400, R"({"error":"unknown avatar"})", "PUT");
  auto result = qv::commands::api_set_avatar(state_, "no such avatar");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "unknown avatar");
  const auto r = only_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, R"({"avatar":"no such avatar"})");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
}

// Maps replies to error texts. An empty body is a decoding error even with 200 or 204, and so is
// HTML. A string "error" member becomes the text, even when it is empty. A non-string member, or a
// body that is not an object, gives "api error".
TEST_F(AccountTest, ServiceRepliesBecomeErrorTexts) {
  struct Row {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Row> rows = {
      {200, "", "error decoding response body"},
      {204, "", "error decoding response body"},
      {502, "<html>bad gateway</html>", "error decoding response body"},
      {404, R"({"error":"no upload"})", "no upload"},
      {409, R"({"error":""})", ""},
      {500, R"({"error":7})", "api error"},
      {403, "[]", "api error"},
  };
  // Every command is run against every row, so all five commands share one way of turning replies
  // into errors.
  for (const auto& command : all_commands()) {
    for (const auto& row : rows) {
      service_.clear_faults();
      answer(command.path, row.status, row.body, command.method);
      auto result = command.run(state_);
      ASSERT_FALSE(result.ok()) << command.name << " " << row.status << " " << row.body;
      EXPECT_EQ(result.error(), row.error) << command.name << " " << row.status << " " << row.body;
    }
  }
}

TEST_F(AccountTest, SizeTextIsExact) {
  // Twenty-nine characters; the dash is U+2013, three bytes in UTF-8.
  EXPECT_EQ(size_text.size(), 31u);
  // An empty picture is refused with size_text, which is where the "1 byte" lower bound in that
  // text comes from.
  auto result = qv::commands::api_upload_avatar(state_, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), size_text);
}

// Rows that carry an error text must fail with that text without any request reaching the service.
struct UploadRow {
  const char* what;
  Bytes data;
  std::optional<std::string> error;  // nullopt: uploaded
};

// big_gif is not an image, yet it gets size_text, so size is checked before kind. Kind depends
// only on the leading bytes: the full eight-byte PNG signature or the three-byte JPEG start is
// enough. Anything shorter, or differing in one byte, gets kind_text.
TEST_F(AccountTest, UploadChecksSizeThenKind) {
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  Bytes webp = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
  Bytes big_gif = gif;
  // limit + 1 bytes padded with zeros, so this body fails both the size check and the kind check.
  big_gif.resize(limit + 1, 0);
  // Identical to the PNG signature except for the eighth byte.
  Bytes bad_png_end = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0B, 0, 0};
  // The full signature followed by bytes that are not PNG content. It is accepted, so nothing past
  // the signature is examined.
  Bytes damaged_png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 'n', 'o', 't', 0xFF};
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};

  const std::vector<UploadRow> rows = {
      {"PNG at the limit", png_of_size(limit), std::nullopt},
      {"PNG one byte over", png_of_size(limit + 1), size_text},
      {"empty", {}, size_text},
      {"over the limit and not an image", big_gif, size_text},
      {"JPEG start alone", {0xFF, 0xD8, 0xFF}, std::nullopt},
      {"JPEG", jpeg, std::nullopt},
      {"PNG signature alone", png_of_size(8), std::nullopt},
      {"PNG signature then anything", damaged_png, std::nullopt},
      {"two JPEG bytes", {0xFF, 0xD8}, kind_text},
      {"one byte", {0xFF}, kind_text},
      {"seven PNG bytes", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}, kind_text},
      {"PNG signature with a wrong last byte", bad_png_end, kind_text},
      {"JPEG start with a wrong third byte", {0xFF, 0xD8, 0xFE, 0xE0}, kind_text},
      {"GIF", gif, kind_text},
      {"WebP", webp, kind_text},
  };
  for (const auto& row : rows) {
    service_.clear_requests();
    auto result = qv::commands::api_upload_avatar(state_, row.data);
    // Read after the call, so it holds only this row's requests.
    const auto requests = service_.requests();
    if (row.error) {
      ASSERT_FALSE(result.ok()) << row.what;
      EXPECT_EQ(result.error(), *row.error) << row.what;
      EXPECT_TRUE(requests.empty()) << row.what;
      continue;
    }
    ASSERT_TRUE(result.ok()) << row.what << ": " << result.error();
    EXPECT_TRUE(result.value().is_object()) << row.what;
    ASSERT_EQ(requests.size(), 1u) << row.what;
    const auto& r = requests.front();
    EXPECT_EQ(r.method, "POST") << row.what;
    EXPECT_EQ(r.target, "/api/avatar") << row.what;
    EXPECT_EQ(r.headers.at("content-type"), "application/octet-stream") << row.what;
    expect_authorised(r);
    // Uses EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch on a 524288-byte body prints
    // only its size instead of both bodies.
    EXPECT_TRUE(r.body == as_text(row.data)) << row.what << ": body of " << r.body.size()
                                              << " bytes";
  }
}

// Signed out, a good picture gets "not logged in", but bad pictures still get size_text or
// kind_text. The picture checks therefore run before the sign-in check.
TEST_F(AccountTest, PictureChecksComeBeforeTheSignInTest) {
  AppState signed_out;
  const std::vector<UploadRow> rows = {
      {"good picture", png_of_size(100), "not logged in"},
      {"too large", png_of_size(limit + 1), size_text},
      {"empty", {}, size_text},
      {"wrong kind", {'G', 'I', 'F', '8', '9', 'a'}, kind_text},
  };
  for (const auto& row : rows) {
    auto result = qv::commands::api_upload_avatar(signed_out, row.data);
    ASSERT_FALSE(result.ok()) << row.what;
    EXPECT_EQ(result.error(), *row.error) << row.what;
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AccountTest, UploadAndRemoveChangeTheIdentity) {
  // The upload's reply must equal the identity a following GET returns. The delete's reply must
  // differ from it.
  auto uploaded = qv::commands::api_upload_avatar(state_, png_of_size(200));
  ASSERT_TRUE(uploaded.ok()) << uploaded.error();
  auto me = qv::commands::api_me(state_);
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ(uploaded.value(), me.value());

  auto removed = qv::commands::api_delete_avatar(state_);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_NE(removed.value(), uploaded.value());
}

TEST_F(AccountTest, UploadUnreachableServiceGivesTheSendingText) {
  // The error text must name the full URL, built from the base and the command's path.
  const std::string base = "http://127.0.0.1:" + std::to_string(qv::test::closed_port());
  state_.api_base.set(base);
  auto result = qv::commands::api_upload_avatar(state_, png_of_size(16));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "error sending request for url (" + base + "/api/avatar)");
}

TEST_F(AccountTest, UploadUsesTheServiceClientSettings) {
  // The time limit comes from the service settings...
  qv::api::service_settings().timeout = std::chrono::milliseconds(300);
  standin::Fault slow = qv::test::late_reply(std::chrono::milliseconds(1500));
  service_.inject("/api/avatar", slow);
  auto late = qv::commands::api_upload_avatar(state_, png_of_size(16));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "error sending request for url (" + service_.base_url() + "/api/avatar)");
  // Restores the timeout and drops the delay before the proxy half, so the second failure can only
  // come from the proxy.
  qv::api::service_settings() = saved_settings_;
  service_.clear_faults();
  service_.clear_requests();

  // ...and so do the proxies from the environment.
  home_.set_env("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(qv::test::closed_port()));
  auto proxied = qv::commands::api_upload_avatar(state_, png_of_size(16));
  ASSERT_FALSE(proxied.ok());
  EXPECT_EQ(proxied.error(),
            "error sending request for url (" + service_.base_url() + "/api/avatar)");
  // No request reached the service, so the upload went to the proxy from the environment instead
  // of connecting directly.
  EXPECT_TRUE(service_.requests().empty());
}

// A base ending in a slash and a path starting with one give "//api/avatar". No slash is removed
// when base and path are joined.
TEST_F(AccountTest, UploadJoinsBaseAndPathAsTheyAre) {
  state_.api_base.set(service_.base_url() + "/");
  auto result = qv::commands::api_upload_avatar(state_, png_of_size(16));
  (void)result;  // the stand-in may not know the doubled path; only the path matters here
  const auto r = only_request();
  EXPECT_EQ(r.path, "//api/avatar");
  EXPECT_EQ(r.method, "POST");
}

}  // namespace
