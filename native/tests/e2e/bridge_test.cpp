// The page-to-native bridge in a real window: calls, answers, rejections, threads,
// byte payloads and the origin rule.
#include "shell_fixture.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using shell::testing::call_in_page;

class BridgeTest : public ShellTest {};

TEST_F(BridgeTest, BridgeIsInPlaceBeforeThePageScriptAndCannotBeReplaced) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(page("return window.bridgeAtStart;"), "object");
  EXPECT_EQ(page(R"(
    const before = window.qvBridge;
    try { window.qvBridge = {invoke() {}}; } catch (e) {}
    try { window.qvBridge.invoke = null; } catch (e) {}
    try { delete window.qvBridge; } catch (e) {}
    return [window.qvBridge === before, Object.isFrozen(window.qvBridge),
            typeof window.qvBridge.invoke];)"),
            Json::parse(R"([true, true, "function"])"));
}

TEST_F(BridgeTest, CallReachesTheHandlerAndItsAnswerReturns) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(invoke("echo", R"({apiBase: "https://x.example", n: 1.5, list: [true, null], s: "q\"\\ü\n"})"),
            resolved(Json{{"args", Json::parse(R"({"apiBase": "https://x.example", "n": 1.5,
                                                   "list": [true, null], "s": "q\"\\ü\n"})")}}));
  EXPECT_EQ(invoke("echo"), resolved(Json{{"args", Json::object()}})) << "omitted arguments are {}";
  EXPECT_EQ(invoke("now", R"({value: null})"), resolved(nullptr));
  EXPECT_EQ(invoke("now", R"({value: "text"})"), resolved("text"));
  EXPECT_EQ(commands_.calls(), (std::vector<std::string>{"echo", "echo", "now", "now"}));
}

TEST_F(BridgeTest, UnknownCommandRejectsWithExactText) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(invoke("x"), rejected("Command x not found"));
  EXPECT_EQ(invoke("Echo"), rejected("Command Echo not found"));
  EXPECT_EQ(invoke("echo "), rejected("Command echo  not found"));
  EXPECT_EQ(invoke(""), rejected("Command  not found"));
}

TEST_F(BridgeTest, RejectionCarriesTheHandlersTextUnchanged) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string text = "api error: \"quoted\" \\ back\nslash — ü";
  EXPECT_EQ(invoke("fail", "{text: " + json::write(text) + "}"), rejected(text));
}

TEST_F(BridgeTest, SlowAnswerFromAnotherThreadDoesNotHoldBackALaterCall) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto order = page(R"(
    const order = [];
    const slow = window.qvBridge.invoke("later", {ms: 400, value: "slow"}).then(v => order.push(v));
    const fast = window.qvBridge.invoke("later", {ms: 0, value: "fast"}).then(v => order.push(v));
    const now = window.qvBridge.invoke("now", {value: "now"}).then(v => order.push(v));
    await Promise.all([slow, fast, now]);
    return order;)");
  ASSERT_EQ(order.size(), 3u) << order;
  EXPECT_EQ(order.back(), "slow") << order;
}

TEST_F(BridgeTest, EveryCallSettlesExactlyOnce) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(invoke("silent"), rejected("command ended without an answer"));
  EXPECT_EQ(invoke("twice"), resolved(1));
  EXPECT_EQ(invoke("throws"), rejected("handler broke"));
  // The bridge is still usable after all of these.
  EXPECT_EQ(invoke("now", "{value: 7}"), resolved(7));
}

TEST_F(BridgeTest, BytesArriveAsAPayload) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(invoke("echo", "new Uint8Array([0, 1, 127, 128, 255])"),
            resolved(Json{{"bytes", {0, 1, 127, 128, 255}}}));
  EXPECT_EQ(invoke("echo", "new Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4)"), resolved(Json{{"bytes", {1, 2, 3}}}));
  EXPECT_EQ(invoke("echo", "new Uint8Array([4, 5]).buffer"), resolved(Json{{"bytes", {4, 5}}}));
  EXPECT_EQ(invoke("echo", "new Uint8Array(0)"), resolved(Json{{"bytes", Json::array()}}));
  EXPECT_EQ(invoke("echo", "[1, 2]"), resolved(Json{{"args", {1, 2}}})) << "a plain array stays JSON";
}

TEST_F(BridgeTest, MalformedMessagesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto post = [&](const std::string& message) {
    return page("try { return {resolved: await window.webkit.messageHandlers.qv.postMessage(" + message +
                ")}; } catch (e) { return {rejected: typeof e === 'string' ? e : e.message}; }");
  };
  EXPECT_EQ(post(R"({name: "echo", bytes: [1, 256]})"),
            Json({{"rejected", "the bytes of command echo are not all bytes"}}));
  EXPECT_EQ(post(R"({name: "echo", bytes: "AQI="})"), Json({{"rejected", "the bytes of command echo are not a list"}}));
  EXPECT_EQ(post(R"({name: 5, args: {}})"), Json({{"rejected", "the command name is not a string"}}));
  EXPECT_EQ(post(R"("echo")"), Json({{"rejected", "the bridge message is not an object"}}));
  EXPECT_EQ(commands_.calls(), std::vector<std::string>{});
}

TEST_F(BridgeTest, PageOfAnotherOriginGetsNoBridgeAndItsCallsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(open());
  shell::testing::load_foreign_html(*window_, "<!DOCTYPE html><p>elsewhere</p>", "https://other.example/");
  const std::string trouble = wait_for_page(*window_, 2);
  ASSERT_TRUE(trouble.empty()) << "the foreign page did not load: " << trouble;
  ASSERT_EQ(shell::testing::page_uri(*window_), "https://other.example/");
  EXPECT_EQ(page("return typeof window.qvBridge;"), "undefined");
  EXPECT_EQ(page(R"(
    try {
      await window.webkit.messageHandlers.qv.postMessage({name: "echo", args: {}});
      return "answered";
    } catch (e) {
      return typeof e === "string" ? e : e.message;
    })"),
            "command calls are accepted only from the application's own pages");
  EXPECT_TRUE(commands_.calls().empty());
}

TEST_F(BridgeTest, PageCannotNavigateToAnotherOrigin) {
  ASSERT_NO_FATAL_FAILURE(open());
  page(R"(window.location.href = "https://other.example/"; return null;)");
  page(R"(window.open("https://other.example/popup"); return null;)");
  // Give a navigation that was let through the time to start.
  shell::testing::run_loop_until([] { return false; }, 500ms);
  EXPECT_EQ(shell::testing::page_uri(*window_), "quorbit://localhost/index.html");
  EXPECT_EQ(invoke("now", "{value: 1}"), resolved(1));
}

// Answers are built from the same keys and strings in every window: none of them may
// outlive the window that answered first, however many windows come and go.
TEST_F(BridgeTest, AnswersStayWholeAcrossWindowsOpenedInTurn) {
  const std::string args = R"({apiBase: "https://x.example", name: "same", list: ["same", "other", 1.5, null]})";
  const Json expected = Json{{"args", Json::parse(R"({"apiBase": "https://x.example", "name": "same",
                                                      "list": ["same", "other", 1.5, null]})")}};
  for (int window = 0; window < 4; ++window) {
    open();
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(invoke("echo", args), resolved(expected)) << "window " << window << ", call " << call;
      EXPECT_EQ(invoke("now", R"({value: {same: "same", other: ["other"]}})"),
                resolved(Json::parse(R"({"same": "same", "other": ["other"]})")))
          << "window " << window << ", call " << call;
    }
    window_.reset();
  }
}

// WebKit drops its own script engine after about ten seconds without bridge traffic
// and makes a new one for the next message; an answer that crosses that moment must
// arrive whole. The wait is WebKit's and cannot be shortened.
TEST_F(BridgeTest, AnswerAfterLongBridgeSilenceArrivesWhole) {
  open();
  EXPECT_EQ(invoke("now", R"({value: {apiBase: "https://x.example"}})"),
            resolved(Json{{"apiBase", "https://x.example"}}));
  auto late = shell::testing::call_in_page(*window_, R"(
    return await window.qvBridge.invoke("later", {ms: 12000, value: {apiBase: "https://x.example", list: ["a", "b"]}});)",
                                           60s);
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(*late, Json::parse(R"({"apiBase": "https://x.example", "list": ["a", "b"]})"));
  EXPECT_EQ(invoke("now", R"({value: {apiBase: "https://x.example"}})"),
            resolved(Json{{"apiBase", "https://x.example"}}));
}

// A command may still be running when its window goes away; its answer then has
// no page to go to and must be dropped, not delivered into a destroyed view.
TEST_F(BridgeTest, AnswerArrivingAfterTheWindowClosedIsDropped) {
  ASSERT_NO_FATAL_FAILURE(open());
  page(R"(window.qvBridge.invoke("later", {ms: 300, value: "late"}); return null;)");
  window_.reset();
  // A new window in the same process, as a test or a reopened window would have.
  ASSERT_NO_FATAL_FAILURE(open());
  shell::testing::run_loop_until([] { return false; }, 800ms);
  EXPECT_EQ(invoke("now", "{value: 2}"), resolved(2));
  EXPECT_EQ(commands_.calls(), (std::vector<std::string>{"later", "now"}));
}

}  // namespace
}  // namespace qv::test
