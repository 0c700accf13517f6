#include "shell/bridge.h"

#include "platform/json.h"
#include "shell/main_thread.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qv::shell {

std::string_view bridge_script() {
  // Captures the channel and every built-in it uses before the page's own script
  // runs, so a page that later replaces window.webkit, JSON or a prototype method
  // cannot redirect the calls or forge their answers.
  static constexpr std::string_view script = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.qv;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var call = Function.prototype.call;
  var then = call.bind(Promise.prototype.then);
  var slice = call.bind(String.prototype.slice);
  var charCodeAt = call.bind(String.prototype.charCodeAt);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var toText = String;
  var create = Object.create;
  var isArray = Array.isArray;
  var getPrototypeOf = Object.getPrototypeOf;
  var getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  var PromiseType = Promise;
  var ErrorType = Error;
  var Bytes = Uint8Array;
  var TypedArrayPrototype = getPrototypeOf(Bytes.prototype);
  var toBase64 = call.bind(Bytes.prototype.toBase64);
  // Brand checks that look at what a value is, not at a prototype or a
  // Symbol.hasInstance the page can change: the typed array getter answers the
  // type's name only for a typed array, and an ArrayBuffer's byteLength getter
  // throws for anything else.
  var typedArrayName = call.bind(getOwnPropertyDescriptor(TypedArrayPrototype, Symbol.toStringTag).get);
  var typedLength = call.bind(getOwnPropertyDescriptor(TypedArrayPrototype, "length").get);
  var bufferLength = call.bind(getOwnPropertyDescriptor(ArrayBuffer.prototype, "byteLength").get);
  function textOf(reason) {
    if (typeof reason === "string") return reason;
    if (reason && typeof reason.message === "string") return reason.message;
    return toText(reason);
  }
  function isBytes(value) {
    return value !== null && typeof value === "object" && typedArrayName(value) === "Uint8Array";
  }
  function isBuffer(value) {
    if (value === null || typeof value !== "object") return false;
    try {
      bufferLength(value);
      return true;
    } catch (e) {
      return false;
    }
  }
  // Element by element a byte list costs the bridge about a microsecond per byte on
  // each side; as one base64 string it is copied whole. A Uint8Array whose buffer
  // was detached, or that lies outside its resized buffer, holds no bytes, and
  // toBase64 would throw for it.
  function byteString(bytes) {
    return typedLength(bytes) === 0 ? "" : toBase64(bytes);
  }
  // The arguments travel as their JSON text, made by one JSON.stringify: every
  // value is read once and every toJSON applied once, as JSON has it. WebKit's
  // channel never settles a call whose message it cannot clone (a function, a
  // symbol, a DOM node) and never tells the native side of it; as JSON text, what
  // JSON leaves out is simply absent. Arguments with no JSON form at all (a getter
  // that throws, a cycle, a BigInt, nesting too deep) are sent as no text, which the
  // native side refuses in the command's name, once it knows the command.
  //
  // Byte lists travel beside the text as base64: the whole arguments when they are
  // a Uint8Array or an ArrayBuffer, or a member of them that is a Uint8Array. Each
  // is taken out as JSON.stringify comes by it, after its toJSON. A plain array is
  // left to JSON.stringify whatever it holds: telling a list of bytes apart would
  // mean reading its elements ahead of JSON, before an earlier element's toJSON has
  // run and outside JSON's check for cycles.
  function message(name, args) {
    var called = typeof name === "string" ? name : null;
    // A call without arguments carries an empty object.
    if (args === undefined) return { name: called, args: "{}" };
    var first = true;
    var root;
    var whole = null;
    var blobs = null;
    function replacer(key, value) {
      if (this === root) return member(key, value);
      if (!first) return value;
      first = false;
      if (isBytes(value)) {
        whole = value;
      } else if (isBuffer(value)) {
        // A detached buffer holds no bytes, and cannot be viewed.
        whole = bufferLength(value) === 0 ? new Bytes(0) : new Bytes(value);
      } else {
        if (value !== null && typeof value === "object" && !isArray(value)) root = value;
        return value;
      }
      return undefined;
    }
    function member(key, value) {
      if (!isBytes(value)) return value;
      // Keyed by the key's JSON text, which holds no lone surrogate for the channel
      // to mangle.
      if (blobs === null) blobs = create(null);
      blobs[stringify(key)] = byteString(value);
      return undefined;
    }
    try {
      var text = stringify(args, replacer);
      if (whole !== null) return { name: called, bytes: byteString(whole) };
      if (blobs === null) return { name: called, args: text };
      return { name: called, args: text, blobs: blobs };
    } catch (e) {
      return { name: called };
    }
  }
  // Every answer comes back as text through the channel's error path: a value as
  // "\u0001" and its JSON, an error as "\u0002" and its text as a JSON string.
  // Anything else is WebKit's own refusal and rejects as it is.
  function settle(text, resolve, reject) {
    var tag = charCodeAt(text, 0);
    if (tag !== 1 && tag !== 2) {
      reject(new ErrorType(text));
      return;
    }
    var value;
    try {
      value = parse(slice(text, 1));
    } catch (e) {
      reject(new ErrorType("the answer is not a JSON value"));
      return;
    }
    if (tag === 1) {
      resolve(value);
    } else {
      reject(new ErrorType(value));
    }
  }
  function invoke(name, args) {
    return new PromiseType(function (resolve, reject) {
      try {
        then(post(message(name, args)), resolve, function (reason) {
          settle(textOf(reason), resolve, reject);
        });
      } catch (e) {
        reject(new ErrorType(textOf(e)));
      }
    });
  }
  Object.defineProperty(window, "qvBridge", {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
  return script;
}

namespace {

// The first character of an answer's text, as the bridge script reads it.
constexpr char value_tag = '\x01';
constexpr char error_tag = '\x02';

// Bytes that are not UTF-8 become U+FFFD, as they do in a value.
std::string error_text(std::string message) { return error_tag + json::write(Json(std::move(message))); }

// Owns one reference to a JSCValue.
struct ValueRef {
  JSCValue* v;
  explicit ValueRef(JSCValue* value) : v(value) {}
  ~ValueRef() {
    if (v != nullptr) g_object_unref(v);
  }
  ValueRef(const ValueRef&) = delete;
  ValueRef& operator=(const ValueRef&) = delete;
};

std::string take_string(char* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// A JSON text with each escaped lone surrogate, which no UTF-8 text can hold, as an
// escaped U+FFFD instead.
std::string lone_surrogates_replaced(std::string_view json) {
  // The UTF-16 code unit of the escape "\uXXXX" at `at`, or -1 when there is none.
  auto unit_at = [json](std::size_t at) {
    unsigned unit = 0;
    if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return -1;
    auto [end, error] = std::from_chars(json.data() + at + 2, json.data() + at + 6, unit, 16);
    return error == std::errc() && end == json.data() + at + 6 ? static_cast<int>(unit) : -1;
  };
  auto is_high = [](int unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  auto is_low = [](int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const int unit = json[i] == '\\' ? unit_at(i) : -1;
    std::size_t size = json[i] == '\\' ? 2 : 1;
    if (unit >= 0) size = is_high(unit) && is_low(unit_at(i + 6)) ? 12 : 6;
    if (size == 6 && (is_high(unit) || is_low(unit))) {
      out += "\\ufffd";
    } else {
      out.append(json.substr(i, size));
    }
    i += size;
  }
  return out;
}

// A JSON text of the page's script. JSON.stringify escapes every lone surrogate, so
// each of them becomes U+FFFD here.
std::optional<Json> parse_script_json(std::string_view text) { return json::parse(lone_surrogates_replaced(text)); }

// The string that a JSON text of the page's script holds; nullopt when it holds none.
std::optional<std::string> script_json_string(std::string_view text) {
  auto value = parse_script_json(text);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Result<Json> read_json_text(JSCValue* value, const std::string& what) {
  if (!jsc_value_is_string(value)) return fail(what + " are not a JSON value");
  auto parsed = parse_script_json(take_string(jsc_value_to_string(value)));
  if (!parsed) return fail(what + " are not a JSON value");
  return std::move(*parsed);
}

// Standard base64 with padding, as Uint8Array.prototype.toBase64 writes it.
// Anything else is refused, not skipped over.
std::optional<std::vector<unsigned char>> base64_bytes(const unsigned char* text, std::size_t size) {
  static constexpr auto digits = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    return table;
  }();
  if (size % 4 != 0) return std::nullopt;
  const int padding = size == 0 || text[size - 1] != '=' ? 0 : text[size - 2] != '=' ? 1 : 2;
  std::vector<unsigned char> bytes(size / 4 * 3);
  unsigned char* out = bytes.data();
  for (std::size_t i = 0; i < size; i += 4) {
    const int digits_here = i + 4 == size ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (int k = 0; k < digits_here; ++k) {
      const int digit = digits[text[i + k]];
      if (digit < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(digit);
    }
    group <<= 6 * (4 - digits_here);
    *out++ = static_cast<unsigned char>(group >> 16);
    *out++ = static_cast<unsigned char>(group >> 8 & 0xFF);
    *out++ = static_cast<unsigned char>(group & 0xFF);
  }
  bytes.resize(bytes.size() - static_cast<std::size_t>(padding));
  return bytes;
}

// An empty conversion is either the empty string or one that could not be made
// into UTF-8 at all (a lone surrogate); only the first stands for no bytes.
bool is_empty_string(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  bool empty = text != nullptr && std::string_view(text) == "\"\"";
  g_free(text);
  return empty;
}

// A byte string of the bridge script: the bytes in base64.
Result<std::vector<unsigned char>> read_byte_string(JSCValue* value, const std::string& name) {
  const std::string what = "the bytes of command " + name;
  if (!jsc_value_is_string(value)) return fail(what + " are not a string");
  GBytes* text = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(text, &size));
  auto bytes = base64_bytes(data, size);
  g_bytes_unref(text);
  if (!bytes || (size == 0 && !is_empty_string(value))) return fail(what + " are not base64");
  return std::move(*bytes);
}

// Puts each byte string of the message's blobs back into the arguments under its
// key, as a binary value. The blobs are keyed by the JSON text of each key.
Result<Unit> add_blobs(JSCValue* message, Json& args, const std::string& name) {
  ValueRef blobs(jsc_value_object_get_property(message, "blobs"));
  if (!jsc_value_is_object(blobs.v) || !args.is_object()) {
    return fail("the arguments of command " + name + " are not an object");
  }
  gchar** keys = jsc_value_object_enumerate_properties(blobs.v);
  Result<Unit> outcome = Unit{};
  for (gchar** key = keys; key != nullptr && *key != nullptr && outcome; ++key) {
    auto member = script_json_string(*key);
    if (!member) {
      outcome = fail("the arguments of command " + name + " are not a JSON value");
      break;
    }
    ValueRef blob(jsc_value_object_get_property(blobs.v, *key));
    auto bytes = read_byte_string(blob.v, name);
    if (bytes) {
      args[*member] = Json::binary(std::move(*bytes));
    } else {
      outcome = fail(bytes.error());
    }
  }
  g_strfreev(keys);
  return outcome;
}

// Every answer goes back as plain text through the reply's error-message channel,
// and the bridge script makes the value from it. A script value made here would
// belong to some JavaScript engine, while WebKit serialises a reply under the one it
// holds at that moment (it drops and remakes its own after a quiet spell): strings
// of one engine then end up in another's tables, and outlive the engine that owns
// them. Text belongs to no engine.
//
// An error text travels as a JSON string, as a value does: the channel takes a C
// string, which would end the text at a NUL, and WebKit makes no message at all of
// one that is not UTF-8.
class ReplyResponder final : public Responder {
 public:
  explicit ReplyResponder(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}

  ~ReplyResponder() override { reject("command ended without an answer"); }

  void resolve(Json value) override {
    if (answered_.exchange(true)) return;
    std::string text(1, value_tag);
    try {
      text += json::write(value);
    } catch (const std::exception& e) {
      send(error_text(e.what()));
      return;
    }
    send(std::move(text));
  }

  void reject(std::string message) override {
    if (answered_.exchange(true)) return;
    send(error_text(std::move(message)));
  }

 private:
  // Only the one caller that won answered_ gets here, so the reply is moved out
  // exactly once; it is answered and released on the main thread.
  void send(std::string text) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    post_to_main([reply, text = std::move(text)] {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      webkit_script_message_reply_unref(reply);
    });
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
};

}  // namespace

Result<std::string> read_name(JSCValue* message) {
  if (!jsc_value_is_object(message)) return fail("the bridge message is not an object");
  ValueRef name(jsc_value_object_get_property(message, "name"));
  if (!jsc_value_is_string(name.v)) return fail("the command name is not a string");
  auto text = script_json_string(take_string(jsc_value_to_json(name.v, 0)));
  if (!text) return fail("the command name is not a string");
  return std::move(*text);
}

Result<Payload> read_message_payload(JSCValue* message, const std::string& name) {
  if (jsc_value_object_has_property(message, "bytes")) {
    ValueRef bytes(jsc_value_object_get_property(message, "bytes"));
    auto payload = read_byte_string(bytes.v, name);
    if (!payload) return fail(payload.error());
    return Payload(std::in_place_index<1>, std::move(*payload));
  }
  ValueRef args(jsc_value_object_get_property(message, "args"));
  auto payload = read_json_text(args.v, "the arguments of command " + name);
  if (!payload) return fail(payload.error());
  if (jsc_value_object_has_property(message, "blobs")) {
    if (auto added = add_blobs(message, *payload, name); !added) return fail(added.error());
  }
  return Payload(std::in_place_index<0>, std::move(*payload));
}

std::shared_ptr<Responder> make_reply_responder(WebKitScriptMessageReply* reply) {
  return std::make_shared<ReplyResponder>(reply);
}

}  // namespace qv::shell
