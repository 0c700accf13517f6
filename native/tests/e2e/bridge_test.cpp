// The page-to-native bridge in a real window: calls, answers, rejections, threads,
// byte payloads and the origin rule.
#include "shell_fixture.h"

#include "main/dispatch.h"
#include "main/state.h"
#include "stand_in.h"
#include "support/service_fixtures.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using shell::testing::call_in_page;

// Every byte value once, upwards and downwards.
Json every_byte() {
  Json list = Json::array();
  for (int i = 0; i < 256; ++i) list.push_back(i);
  return list;
}

Json every_byte_downwards() {
  Json list = Json::array();
  for (int i = 255; i >= 0; --i) list.push_back(i);
  return list;
}

// How the test page's echo writes a member that arrived as a binary value.
Json binary(Json list) { return Json{{"bytes", std::move(list)}, {"subtype", nullptr}}; }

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
  // A call to no command is declined before its arguments are read, so arguments
  // that could not be read do not change the answer.
  EXPECT_EQ(invoke("nosuch", R"({s: "\uD800"})"), rejected("Command nosuch not found"));
  EXPECT_EQ(invoke_js(R"("\uDC00")", R"({s: "\uD800"})"), rejected("Command \uFFFD not found"));
  // The name keeps its place in the text whatever it holds: a lone surrogate as
  // U+FFFD, a pair as its character.
  const std::vector<std::pair<std::string, std::string>> names = {
      {R"("no\uD800such")", "Command no\uFFFDsuch not found"},
      {R"("\uD800\uD800")", "Command \uFFFD\uFFFD not found"},
      {R"("\uDC00\uD800")", "Command \uFFFD\uFFFD not found"},
      {R"("a\uD83D\uDE00\uD83D")", "Command a\U0001F600\uFFFD not found"},
      {R"("\\uD800 \\\uD800")", "Command \\uD800 \\\uFFFD not found"},
      {R"("\u0000\"\n")", std::string("Command ") + '\0' + "\"\n not found"},
  };
  for (const auto& [name_js, text] : names) {
    EXPECT_EQ(invoke_js(name_js), rejected(text)) << name_js;
  }
}

TEST_F(BridgeTest, RejectionCarriesTheHandlersTextUnchanged) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string text = "api error: \"quoted\" \\ back\nslash — ü";
  EXPECT_EQ(invoke("fail", "{text: " + json::write(text) + "}"), rejected(text));
}

// An error text reaches the page whole: a NUL does not end it, and bytes that are
// not UTF-8 become U+FFFD, as they do in a value.
TEST_F(BridgeTest, ErrorTextsArriveWhole) {
  struct Case {
    std::string text_js;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"'a\\u0000b'", std::string("a\0b", 3)},
      {"'\\u0000'", std::string(1, '\0')},
      {"'\\u0000\\u0001\\u0002'", std::string("\0\x01\x02", 3)},
      {"new Uint8Array([0x61, 0xff, 0x62])", "a\uFFFDb"},
      {"new Uint8Array([0xe2, 0x82, 0x78])", "\uFFFDx"},
      {"new Uint8Array([0xed, 0xa0, 0x80])", "\uFFFD\uFFFD\uFFFD"},
      {"new Uint8Array([0x61, 0x00, 0xc3])", std::string("a\0", 2) + "\uFFFD"},
      {"'not logged in'", "not logged in"},
      {"'\\u0001 looks like a value'", "\x01 looks like a value"},
      {"''", ""},
  };
  ASSERT_NO_FATAL_FAILURE(open());
  for (const Case& c : cases) {
    EXPECT_EQ(invoke("fail", "{text: " + c.text_js + "}"), rejected(c.text)) << c.text_js;
  }
}

// The arguments arrive as their JSON form: what JSON leaves out is absent, and a
// lone surrogate becomes U+FFFD. Arguments with no JSON form are refused at once
// in the command's name, and a call to no command is still declined unread.
TEST_F(BridgeTest, ArgumentsArriveAsTheirJsonForm) {
  const std::string cycle = "(() => { const o = {}; o.o = o; return {o}; })()";
  const std::string deep = "(() => { let o = {}; for (let i = 0; i < 1000000; i++) o = {a: o}; return o; })()";
  const std::string throwing_getter = "{a: {get b() { throw new Error('x'); }}}";
  const std::vector<std::pair<std::string, Json>> arriving = {
      {"{f: () => 1, s: Symbol('s'), u: undefined, kept: 1}", Json{{"kept", 1}}},
      {"{n: document.body, w: new WeakMap(), p: new Proxy({a: 1}, {})}",
       Json{{"n", Json::object()}, {"w", Json::object()}, {"p", Json{{"a", 1}}}}},
      {"{list: [() => 1, Symbol('s'), undefined, NaN, Infinity]}",
       Json{{"list", Json::parse("[null, null, null, null, null]")}}},
      {"{d: new Date(0)}", Json{{"d", "1970-01-01T00:00:00.000Z"}}},
      {"{toJSON() { return {a: 1}; }}", Json{{"a", 1}}},
      {R"({s: "a\uD800b\uDC00", pair: "\uD83D\uDE00", escaped: "\\uD800", "\uDC00k": 1})",
       Json{{"s", "a\uFFFDb\uFFFD"}, {"pair", "\U0001F600"}, {"escaped", "\\uD800"}, {"\uFFFDk", 1}}},
      {R"({"\uD800": new Uint8Array([1, 2])})", Json{{"\uFFFD", binary(Json::parse("[1, 2]"))}}},
      {R"({"\uD800": [1, 2]})", Json{{"\uFFFD", Json::parse("[1, 2]")}}},
  };
  ASSERT_NO_FATAL_FAILURE(open());
  for (const auto& [args_js, args] : arriving) {
    EXPECT_EQ(invoke("echo", args_js), resolved(Json{{"args", args}})) << args_js;
  }
  const std::string refused = "the arguments of command echo are not a JSON value";
  for (const std::string& args_js : {throwing_getter, std::string("{get a() { throw new Error('x'); }}"), cycle, deep,
                                     std::string("{big: 1n}"), std::string("() => 1"),
                                     std::string("new Proxy({}, {ownKeys() { throw new Error('x'); }})")}) {
    EXPECT_EQ(invoke("echo", args_js), rejected(refused)) << args_js;
  }
  for (const std::string& args_js : {std::string("{f: () => 1}"), throwing_getter, cycle, deep}) {
    EXPECT_EQ(invoke("nosuch", args_js), rejected("Command nosuch not found")) << args_js;
  }
  EXPECT_EQ(invoke_js("() => 1"), rejected("the command name is not a string"));
  EXPECT_EQ(invoke_js("Symbol('echo')", "{f: () => 1}"), rejected("the command name is not a string"));
  EXPECT_EQ(commands_.calls().size(), arriving.size());
}

// Exactly JSON's own form, from values that notice how they are read: each toJSON
// applied once, each value read once, wrappers as their primitive. Each case's
// script makes fresh arguments, once for the page's own JSON.parse(JSON.stringify())
// and once for the call; both must give the JSON written beside it.
TEST_F(BridgeTest, ArgumentsArriveAsExactlyTheirJsonForm) {
  // A getter on the last element of [1, 2, x] that answers "first", then "second".
  const std::string counted_element =
      "(() => { let reads = 0; const list = [1, 2, 0]; Object.defineProperty(list, 2, "
      "{get() { return ++reads === 1 ? 'first' : 'second'; }, enumerable: true}); return {list}; })()";
  const std::vector<std::pair<std::string, Json>> cases = {
      {"{toJSON() { return {displayName: 'outer', toJSON() { return {displayName: 'inner'}; }}; }}",
       Json{{"displayName", "outer"}}},
      {"(() => { let reads = 0; return {get toJSON() { return ++reads === 1 ? () => ({a: 'first'}) : "
       "() => ({a: 'second'}); }}; })()",
       Json{{"a", "first"}}},
      {counted_element, Json::parse(R"({"list": [1, 2, "first"]})")},
      {"(() => { let reads = 0; const list = ['a']; Object.defineProperty(list, 0, "
       "{get() { if (reads++) throw new Error('read twice'); return 'once'; }, enumerable: true}); "
       "return {list}; })()",
       Json::parse(R"({"list": ["once"]})")},
      // An element's toJSON that changes a later element: JSON reads that element
      // only afterwards, so the list is the PNG signature.
      {"(() => { const a = [{toJSON() { a[1] = 0x50; return 0x89; }}, 0, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]; "
       "return {data: a}; })()",
       Json::parse(R"({"data": [137, 80, 78, 71, 13, 10, 26, 10]})")},
      {"(() => { const a = [1, {get x() { a[2] = 'late'; return 1; }}, 'early']; return {a}; })()",
       Json::parse(R"({"a": [1, {"x": 1}, "late"]})")},
      {"new String('s')", "s"},
      {"new Number(5)", 5},
      {"new Boolean(false)", false},
      {"{s: new String('t'), n: new Number(1.5)}", Json{{"s", "t"}, {"n", 1.5}}},
  };
  ASSERT_NO_FATAL_FAILURE(open());
  for (const auto& [make_js, json_form] : cases) {
    const Json result = page("const make = () => (" + make_js + ");\n"
                       "const form = JSON.parse(JSON.stringify(make()));\n"
                       "const reply = await window.qvBridge.invoke('echo', make());\n"
                       "return {form, args: reply.args};");
    EXPECT_EQ(result, (Json{{"form", json_form}, {"args", json_form}})) << make_js;
  }
  const std::string refused = "the arguments of command echo are not a JSON value";
  EXPECT_EQ(invoke("echo", "Object(1n)"), rejected(refused));
  EXPECT_EQ(invoke("echo", "{big: Object(1n)}"), rejected(refused));
  // A member list that an element's toJSON answers with is a cycle to JSON.
  EXPECT_EQ(invoke("echo", "(() => { const a = [{toJSON() { a[0] = 5; return a; }}]; return {a}; })()"),
            rejected(refused));
  // An element that is its own list is read once, as JSON reads it, and refused.
  EXPECT_EQ(page(R"(
    let reads = 0;
    const make = () => { const a = []; Object.defineProperty(a, 0, {get() { reads++; return a; }, enumerable: true}); return {a}; };
    let form = "written";
    try { JSON.stringify(make()); } catch (e) { form = "refused"; }
    const json = reads;
    reads = 0;
    const reply = await window.qvBridge.invoke("echo", make()).then(() => "answered", (e) => e.message);
    return {form, json, reply, reads};)"),
            (Json{{"form", "refused"}, {"json", 1}, {"reply", refused}, {"reads", 1}}));
  // Nothing is done for the length of a list before its elements are read: a list
  // of 2^32 - 1 whose first element's toJSON throws is refused at that element.
  EXPECT_EQ(invoke("echo", "(() => { const a = [{toJSON() { throw new Error('stop'); }}]; a.length = 2 ** 32 - 1; "
                           "return {data: a}; })()"),
            rejected(refused));
}

// Array.prototype.toJSON, when the page sets one, applies to arrays as JSON has it:
// to a member before anything else looks at it, and not again to what a toJSON
// answered.
TEST_F(BridgeTest, ArrayBuiltInsOfThePageActAsJsonHasThem) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(page(R"(
    Array.prototype.toJSON = function () { return "patched"; };
    const made = [() => ({toJSON() { return [1, 2]; }}), () => ({list: [1, 2]}), () => ({toJSON() { return {list: [3]}; }})];
    const out = [];
    for (const make of made) {
      out.push({form: JSON.parse(JSON.stringify(make())), args: (await window.qvBridge.invoke("echo", make())).args});
    }
    delete Array.prototype.toJSON;
    return out;)"),
            Json::parse(R"([{"form": [1, 2], "args": [1, 2]},
                            {"form": {"list": "patched"}, "args": {"list": "patched"}},
                            {"form": {"list": "patched"}, "args": {"list": "patched"}}])"));
  // A list that is not all bytes is written from its elements as read; an accessor
  // the page put on Array.prototype neither sees nor replaces them.
  EXPECT_EQ(page(R"(
    let set = 0;
    Object.defineProperty(Array.prototype, 2, {get() { return "proto"; }, set() { set++; }, configurable: true});
    const reply = await window.qvBridge.invoke("echo", {list: [1, 2, "x"]});
    delete Array.prototype[2];
    return {args: reply.args, set};)"),
            Json::parse(R"({"args": {"list": [1, 2, "x"]}, "set": 0})"));
}

// What makes a list of bytes is what the value is: a page's Symbol.hasInstance or
// an object made from a byte type's prototype changes nothing, and a real one with
// another prototype is still bytes.
TEST_F(BridgeTest, BytesAreKnownByWhatTheyAre) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"{displayName: 'Q'}", Json{{"args", Json{{"displayName", "Q"}}}}},
      {"Object.assign(Object.create(ArrayBuffer.prototype), {displayName: 'R'})",
       Json{{"args", Json{{"displayName", "R"}}}}},
      {"Object.assign(Object.create(Uint8Array.prototype), {displayName: 'S'})",
       Json{{"args", Json{{"displayName", "S"}}}}},
      {"{data: Object.create(Uint8Array.prototype)}", Json{{"args", Json{{"data", Json::object()}}}}},
      {"Object.setPrototypeOf(new Uint8Array([1, 2]), null)", Json{{"bytes", {1, 2}}}},
      {"Object.setPrototypeOf(new Uint8Array([3]).buffer, Object.prototype)", Json{{"bytes", {3}}}},
      {"{data: Object.setPrototypeOf(new Uint8Array([4, 5]), Object.prototype)}",
       Json{{"args", Json{{"data", binary(Json::parse("[4, 5]"))}}}}},
      {"(() => { const b = new ArrayBuffer(4); structuredClone(b, {transfer: [b]}); return b; })()",
       Json{{"bytes", Json::array()}}},
      {"new Uint8Array([6]).buffer", Json{{"bytes", {6}}}},
      // A real Uint8Array with no bytes left to view, detached or out of bounds,
      // is an empty byte list, as a detached ArrayBuffer is.
      {"(() => { const v = new Uint8Array(4); structuredClone(v.buffer, {transfer: [v.buffer]}); return v; })()",
       Json{{"bytes", Json::array()}}},
      {"(() => { const v = new Uint8Array(4); structuredClone(v.buffer, {transfer: [v.buffer]}); return {data: v}; })()",
       Json{{"args", Json{{"data", binary(Json::array())}}}}},
      {"(() => { const b = new ArrayBuffer(8, {maxByteLength: 16}); const v = new Uint8Array(b, 4, 4); b.resize(2); "
       "return {data: v, whole: v.length}; })()",
       Json{{"args", Json{{"data", binary(Json::array())}, {"whole", 0}}}}},
      {"(() => { const b = new ArrayBuffer(8, {maxByteLength: 16}); const v = new Uint8Array(b, 4, 4); b.resize(2); "
       "return v; })()",
       Json{{"bytes", Json::array()}}},
      {"{data: new Uint8Array([7])}", Json{{"args", Json{{"data", binary(Json::parse("[7]"))}}}}},
      {"{data: new Uint8Array([8]).buffer}", Json{{"args", Json{{"data", Json::object()}}}}},
  };
  ASSERT_NO_FATAL_FAILURE(open());
  for (int patched = 0; patched < 2; ++patched) {
    if (patched == 1) {
      page("for (const type of [ArrayBuffer, Uint8Array, Object, Array]) "
           "Object.defineProperty(type, Symbol.hasInstance, {value: () => true}); return null;");
    }
    for (const auto& [args_js, echoed] : cases) {
      EXPECT_EQ(invoke("echo", args_js), resolved(echoed)) << args_js << (patched ? " (hasInstance patched)" : "");
    }
  }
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
  EXPECT_EQ(invoke("echo", "Uint8Array.from({length: 256}, (_, i) => i)"), resolved(Json{{"bytes", every_byte()}}));
  EXPECT_EQ(invoke("echo", "[1, 2]"), resolved(Json{{"args", {1, 2}}})) << "a plain array stays JSON";
}

// A member holding a Uint8Array reaches the handler as one binary value with
// exactly its bytes (written out as {"bytes": [...], "subtype": null}); any other
// member, a plain list of bytes among them, arrives as JSON writes it.
TEST_F(BridgeTest, Uint8ArrayMembersArriveAsBinaryValues) {
  struct Case {
    std::string args_js;
    Json args;
  };
  const std::vector<Case> cases = {
      {"{data: Array.from({length: 256}, (_, i) => i), note: 'n'}", Json{{"data", every_byte()}, {"note", "n"}}},
      {"{data: Uint8Array.from({length: 256}, (_, i) => i), note: 'n'}",
       Json{{"data", binary(every_byte())}, {"note", "n"}}},
      {"{data: Uint8Array.from({length: 256}, (_, i) => 255 - i)}", Json{{"data", binary(every_byte_downwards())}}},
      {"{data: []}", Json{{"data", Json::array()}}},
      {"{data: new Uint8Array(0)}", Json{{"data", binary(Json::array())}}},
      {"{data: [0, -0, 1.0, 255]}", Json{{"data", Json::parse("[0, 0, 1, 255]")}}},
      {"{data: new Uint8ClampedArray([3, 4]), more: new Uint16Array([5, 255])}",
       Json::parse(R"({"data": {"0": 3, "1": 4}, "more": {"0": 5, "1": 255}})")},
      {"{data: new Uint8Array([7, 8, 9]).subarray(1)}", Json{{"data", binary(Json::parse("[8, 9]"))}}},
      {"{data: [1, 256]}", Json::parse(R"({"data": [1, 256]})")},
      {"{data: [1, -1]}", Json::parse(R"({"data": [1, -1]})")},
      {"{data: [1.5]}", Json::parse(R"({"data": [1.5]})")},
      {"{data: ['1']}", Json::parse(R"({"data": ["1"]})")},
      {"{data: [1, , 2]}", Json::parse(R"({"data": [1, null, 2]})")},
      {"{data: [[1]]}", Json::parse(R"({"data": [[1]]})")},
      {"{data: 'AQI='}", Json::parse(R"({"data": "AQI="})")},
      {"{nested: {data: [1, 2]}}", Json::parse(R"({"nested": {"data": [1, 2]}})")},
      {"{nested: {data: new Uint8Array([1, 2])}}", Json::parse(R"({"nested": {"data": {"0": 1, "1": 2}}})")},
  };
  ASSERT_NO_FATAL_FAILURE(open());
  for (const Case& c : cases) {
    EXPECT_EQ(invoke("echo", c.args_js), resolved(Json{{"args", c.args}})) << c.args_js;
  }
}

// As a Uint8Array, which arrives as a binary value, and as a plain list.
TEST_F(BridgeTest, HalfAMegabyteOfBytesArrivesExactly) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(page(R"(
    const sent = Array.from({length: 524288}, (_, i) => (i * 7 + (i >> 9)) & 255);
    const out = [];
    for (const data of [Uint8Array.from(sent), sent]) {
      const reply = await window.qvBridge.invoke("echo", {data});
      const got = Array.isArray(reply.args.data) ? reply.args.data : reply.args.data.bytes;
      let first = -1;
      for (let i = 0; i < sent.length && first < 0; i++) if (got[i] !== sent[i]) first = i;
      out.push({size: got.length, firstDifference: first});
    }
    return out;)"),
            Json::parse(R"([{"size": 524288, "firstDifference": -1}, {"size": 524288, "firstDifference": -1}])"));
}

// The page's own script may replace built-ins; the bridge took its own at the start,
// so answers still come back as they were sent and cannot be forged.
TEST_F(BridgeTest, AnswersDoNotDependOnThePagesBuiltIns) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(page(R"(
    const saved = [JSON.parse, String.prototype.slice, String.prototype.charCodeAt, window.Promise,
                   String.fromCharCode];
    JSON.parse = () => "forged";
    String.prototype.slice = () => "forged";
    String.prototype.charCodeAt = () => 2;
    window.Promise = function () { throw new Error("forged Promise"); };
    String.fromCharCode = () => "";
    let value, refusal;
    try {
      value = await window.qvBridge.invoke("echo", {data: new Uint8Array([1, 2]), s: "x"});
      try { await window.qvBridge.invoke("fail", {text: "no"}); } catch (e) { refusal = e.message; }
    } finally {
      [JSON.parse, String.prototype.slice, String.prototype.charCodeAt, window.Promise, String.fromCharCode] = saved;
    }
    return {value, refusal};)"),
            Json({{"value", Json{{"args", Json{{"data", binary(Json::parse("[1, 2]"))}, {"s", "x"}}}}},
                  {"refusal", "no"}}));
}

// A direct post sees the answer's wire form: the error tag "\x02", then the text as
// a JSON string.
TEST_F(BridgeTest, MalformedMessagesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto post = [&](const std::string& message) {
    return page("try { return {resolved: await window.webkit.messageHandlers.qv.postMessage(" + message +
                ")}; } catch (e) { return {rejected: typeof e === 'string' ? e : e.message}; }");
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({name: "echo", bytes: "AQI"})", "the bytes of command echo are not base64"},
      {R"({name: "echo", bytes: "AQ=I"})", "the bytes of command echo are not base64"},
      {R"({name: "echo", bytes: "AQ\u0000="})", "the bytes of command echo are not base64"},
      {R"({name: "echo", bytes: "\ud800"})", "the bytes of command echo are not base64"},
      {R"({name: "echo", bytes: [1, 2]})", "the bytes of command echo are not a string"},
      {R"({name: "echo", args: "{}", blobs: {'"data"': [1]}})", "the bytes of command echo are not a string"},
      {R"({name: "echo", args: "{}", blobs: {'"data"': "A-=="}})", "the bytes of command echo are not base64"},
      {R"({name: "echo", args: "[]", blobs: {'"data"': "AQI="}})", "the arguments of command echo are not an object"},
      {R"({name: "echo", args: "{}", blobs: 5})", "the arguments of command echo are not an object"},
      {R"({name: "echo", args: "{}", blobs: {data: "AQI="}})", "the arguments of command echo are not a JSON value"},
      {R"({name: "echo", args: "{}", blobs: {'5': "AQI="}})", "the arguments of command echo are not a JSON value"},
      {R"({name: 5, args: "{}"})", "the command name is not a string"},
      // The arguments are JSON text, never an object to be cloned.
      {R"({name: "echo", args: {}})", "the arguments of command echo are not a JSON value"},
      {R"({name: "echo"})", "the arguments of command echo are not a JSON value"},
      {R"({name: "echo", args: "{"})", "the arguments of command echo are not a JSON value"},
      {R"({name: "echo", args: "{} {}"})", "the arguments of command echo are not a JSON value"},
      {R"("echo")", "the bridge message is not an object"},
      // No command by that name: its arguments are not looked at.
      {R"({name: "nosuch", bytes: "AQI"})", "Command nosuch not found"},
      {R"({name: "nosuch", args: [], blobs: 5})", "Command nosuch not found"},
      {R"({name: "nosuch", args: {s: "\ud800"}})", "Command nosuch not found"},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(post(message), Json({{"rejected", "\x02" + json::write(text)}})) << message;
  }
  EXPECT_EQ(post(R"({name: "now", args: '{"value": [1]}'})"), Json({{"rejected", "\x01[1]"}}))
      << "a value is its tag and its JSON text";
  EXPECT_EQ(post(R"({name: "echo", bytes: "AAEC/f7/"})"), Json({{"rejected", "\x01{\"bytes\":[0,1,2,253,254,255]}"}}));
  EXPECT_EQ(post(R"({name: "echo", bytes: ""})"), Json({{"rejected", "\x01{\"bytes\":[]}"}}));
  EXPECT_EQ(post(R"({name: "echo", args: '{"a": 1}', blobs: {'"b"': "/w=="}})"),
            Json({{"rejected", "\x01{\"args\":{\"a\":1,\"b\":{\"bytes\":[255],\"subtype\":null}}}"}}));
  EXPECT_EQ(commands_.calls(), (std::vector<std::string>{"now", "echo", "echo", "echo"}));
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
      await window.webkit.messageHandlers.qv.postMessage({name: "echo", args: "{}"});
      return "answered";
    } catch (e) {
      return typeof e === "string" ? e : e.message;
    })"),
            "\x02\"command calls are accepted only from the application's own pages\"");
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
    ASSERT_NO_FATAL_FAILURE(open());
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
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(invoke("now", R"({value: {apiBase: "https://x.example"}})"),
            resolved(Json{{"apiBase", "https://x.example"}}));
  auto late = shell::testing::call_in_page(*window_, R"(
    const value = {apiBase: "https://x.example", list: ["a", "b"]};
    return await window.qvBridge.invoke("later", {ms: 12000, value});)",
                                           hang_deadline);
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(*late, Json::parse(R"({"apiBase": "https://x.example", "list": ["a", "b"]})"));
  EXPECT_EQ(invoke("now", R"({value: {apiBase: "https://x.example"}})"),
            resolved(Json{{"apiBase", "https://x.example"}}));
}

// The client's own dispatcher behind the bridge, signed out: what a command makes
// of its arguments is the same whether a list of bytes travelled compactly or not.
class BridgeDispatchTest : public ShellTest {
 protected:
  void open_dispatching() {
    auto window = shell::open_window(
        test_config(),
        [state = state_](const std::string& name, const PayloadReader& read_payload, std::shared_ptr<Responder> reply) {
          return dispatch_command(state, name, read_payload, std::move(reply));
        });
    ASSERT_TRUE(window.ok()) << window.error();
    window_ = std::move(*window);
    watch_web_process();
    const std::string trouble = wait_for_page(*window_);
    ASSERT_TRUE(trouble.empty()) << "the test page did not load: " << trouble;
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

TEST_F(BridgeDispatchTest, ArgumentTextsAreUnchanged) {
  const std::string upload = "invalid args `data` for command `api_upload_avatar`: ";
  const std::string png = "[0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]";
  struct Case {
    std::string command;
    std::string args_js;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"api_upload_avatar", "{data: []}", "image must be 1 byte \u2013 512 KB"},
      {"api_upload_avatar", "{data: new Uint8Array(0)}", "image must be 1 byte \u2013 512 KB"},
      {"api_upload_avatar", "{data: Array.from({length: 256}, (_, i) => i)}", "not a png or jpeg"},
      {"api_upload_avatar", "{data: " + png + "}", "not logged in"},
      {"api_upload_avatar", "{data: new Uint8Array(" + png + ")}", "not logged in"},
      {"api_upload_avatar", "{data: " + png + ".concat(new Array(524281).fill(0))}",
       "image must be 1 byte \u2013 512 KB"},
      {"api_upload_avatar", "{data: [1, 256]}", upload + "invalid value: integer `256`, expected u8"},
      {"api_upload_avatar", "{data: [-1]}", upload + "invalid value: integer `-1`, expected u8"},
      {"api_upload_avatar", "{data: [1.5]}", upload + "invalid type: floating point `1.5`, expected u8"},
      {"api_upload_avatar", "{data: ['a']}", upload + "invalid type: string \"a\", expected u8"},
      {"api_upload_avatar", "{data: [1, , 2]}", upload + "invalid type: null, expected u8"},
      {"api_upload_avatar", "{data: [true]}", upload + "invalid type: boolean `true`, expected u8"},
      {"api_upload_avatar", "{data: [[1]]}", upload + "invalid type: sequence, expected u8"},
      {"api_upload_avatar", "{data: 'abc'}", upload + "invalid type: string \"abc\", expected a sequence"},
      {"api_upload_avatar", "{data: null}", upload + "invalid type: null, expected a sequence"},
      {"api_upload_avatar", "{data: 5}", upload + "invalid type: integer `5`, expected a sequence"},
      {"api_upload_avatar", "{data: {0: 1}}", upload + "invalid type: map, expected a sequence"},
      {"api_upload_avatar", "{}", upload + "command api_upload_avatar missing required key data"},
      {"api_set_name", "{displayName: [1, 2]}",
       "invalid args `displayName` for command `api_set_name`: invalid type: sequence, expected a string"},
      {"api_set_name", "{displayName: []}",
       "invalid args `displayName` for command `api_set_name`: invalid type: sequence, expected a string"},
      {"api_connect", "{city: 'Oslo', kind: [1]}",
       "invalid args `kind` for command `api_connect`: invalid type: sequence, expected a string"},
  };
  ASSERT_NO_FATAL_FAILURE(open_dispatching());
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args_js), rejected(c.text)) << c.command << " " << c.args_js;
  }
}

// A picture's bytes travel as bytes only from a Uint8Array or a plain array of
// integers 0 to 255; any other typed array or view is an object like any other,
// and is refused as one.
TEST_F(BridgeDispatchTest, OnlyBytesTravelAsBytes) {
  const std::string as_map =
      "invalid args `data` for command `api_upload_avatar`: invalid type: map, expected a sequence";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"new Uint8Array([0x50, 0x4e])", "not a png or jpeg"},
      {"[0x50, 0x4e]", "not a png or jpeg"},
      {"new DataView(new Uint8Array([0x50, 0x4e]).buffer)", as_map},
      // BigInt has no JSON form, so neither has a list of them.
      {"new BigInt64Array([0x50n, 0x4en])", "the arguments of command api_upload_avatar are not a JSON value"},
      {"new BigUint64Array([0x50n, 0x4en])", "the arguments of command api_upload_avatar are not a JSON value"},
      {"new Int16Array(0)", as_map},
  };
  for (const char* type : {"Int8Array", "Uint8ClampedArray", "Int16Array", "Uint16Array", "Int32Array",
                           "Uint32Array", "Float32Array", "Float64Array"}) {
    cases.emplace_back("new " + std::string(type) + "([0x50, 0x4e])", as_map);
  }
  ASSERT_NO_FATAL_FAILURE(open_dispatching());
  for (const auto& [data_js, text] : cases) {
    EXPECT_EQ(invoke("api_upload_avatar", "{data: " + data_js + "}"), rejected(text)) << data_js;
  }
}

// Every call gets one answer, the one its arguments' JSON form would get: what JSON
// leaves out is absent, a lone surrogate is U+FFFD, and arguments with no JSON form
// are refused in the command's name.
TEST_F(BridgeDispatchTest, EveryCallIsAnsweredAsItsJsonFormWouldBe) {
  const std::string not_json = "the arguments of command vpn_active are not a JSON value";
  struct Case {
    std::string command;
    std::string args_js;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"vpn_active", "{f: () => 1}", resolved(nullptr)},
      {"vpn_active", "{s: Symbol('s')}", resolved(nullptr)},
      {"vpn_active", "{n: document.body}", resolved(nullptr)},
      {"vpn_active", "{w: new WeakMap()}", resolved(nullptr)},
      {"vpn_active", "{p: new Proxy({}, {})}", resolved(nullptr)},
      {"vpn_active", R"({note: "\uD800"})", resolved(nullptr)},
      {"api_set_name", "{displayName: () => 1}",
       rejected("invalid args `displayName` for command `api_set_name`: command api_set_name missing required key "
                "displayName")},
      {"vpn_active", "{a: {get b() { throw new Error('x'); }}}", rejected(not_json)},
      {"vpn_active", "(() => { let o = {}; for (let i = 0; i < 1000000; i++) o = {a: o}; return o; })()",
       rejected(not_json)},
      {"nosuch", "{f: () => 1}", rejected("Command nosuch not found")},
  };
  ASSERT_NO_FATAL_FAILURE(open_dispatching());
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args_js), c.answer) << c.command << " " << c.args_js;
  }
}

// The JSON form decides what a command receives, through the client's dispatcher:
// a BigInt wrapper has none, and a page that makes everything look like an
// ArrayBuffer still sends its arguments as an object.
TEST_F(BridgeDispatchTest, CommandsReceiveTheJsonFormOfTheirArguments) {
  ASSERT_NO_FATAL_FAILURE(open_dispatching());
  EXPECT_EQ(invoke("api_logout", "Object(1n)"), rejected("the arguments of command api_logout are not a JSON value"));
  EXPECT_EQ(invoke("api_set_name", "Object.assign(Object.create(ArrayBuffer.prototype), {displayName: 'R'})"),
            rejected("not logged in"));
  EXPECT_EQ(invoke("api_set_name",
                   "{toJSON() { return {displayName: 'outer', toJSON() { return {displayName: 42}; }}; }}"),
            rejected("not logged in"));
  // The PNG signature, as JSON writes the list: an element's toJSON sets the next.
  EXPECT_EQ(invoke("api_upload_avatar", "(() => { const a = [{toJSON() { a[1] = 0x50; return 0x89; }}, 0, 0x4E, "
                                        "0x47, 0x0D, 0x0A, 0x1A, 0x0A]; return {data: a}; })()"),
            rejected("not logged in"));
  EXPECT_EQ(invoke("api_logout", "(() => { const a = [{toJSON() { a[0] = 5; return a; }}]; return {a}; })()"),
            rejected("the arguments of command api_logout are not a JSON value"));
  page("Object.defineProperty(ArrayBuffer, Symbol.hasInstance, {value: () => true}); return null;");
  EXPECT_EQ(invoke("api_set_name", "{displayName: 'Q'}"), rejected("not logged in"));
}

// The service's own error text, signed in, reaches the page as the service wrote it.
TEST_F(BridgeDispatchTest, ServiceErrorTextReachesThePageWhole) {
  clear_proxy_env(home_);
  standin::Service service;
  state_->api_base.set(service.base_url());
  state_->token.set(service.issue_token(standin::kDemoUser));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":"a\u0000b"})", std::string("a\0b", 3)},
      {R"({"error":"\u0000"})", std::string(1, '\0')},
      {R"({"error":"not yours"})", "not yours"},
  };
  ASSERT_NO_FATAL_FAILURE(open_dispatching());
  for (const auto& [body, text] : cases) {
    standin::Fault refusal;
    refusal.status = 400;
    refusal.body = body;
    service.clear_faults();
    service.inject("/api/me", refusal);
    EXPECT_EQ(invoke("api_me"), rejected(text)) << body;
  }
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
