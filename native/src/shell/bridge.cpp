#include "shell/bridge.h"

#include "platform/json.h"
#include "shell/main_thread.h"

#include <atomic>
#include <utility>

namespace qv::shell {

std::string_view bridge_script() {
  // Captures the channel before the page's own script runs, so a page that later
  // replaces window.webkit cannot redirect the calls.
  static constexpr std::string_view script = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.qv;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var ErrorType = Error;
  function textOf(reason) {
    if (typeof reason === "string") return reason;
    if (reason && typeof reason.message === "string") return reason.message;
    return String(reason);
  }
  // Typed arrays do not survive the trip to the native side (they arrive as empty
  // objects), so a byte payload travels as a plain array of numbers.
  var arrayFrom = Array.from;
  var Bytes = Uint8Array;
  var Buffer = ArrayBuffer;
  function message(name, args) {
    var payload = args === undefined ? {} : args;
    if (payload instanceof Buffer) payload = new Bytes(payload);
    if (payload instanceof Bytes) return { name: name, bytes: arrayFrom(payload) };
    return { name: name, args: payload };
  }
  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      try {
        post(message(name, args)).then(resolve, function (reason) {
          reject(new ErrorType(textOf(reason)));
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

Result<Json> read_json(JSCValue* value, const std::string& what) {
  char* text = jsc_value_to_json(value, 0);
  if (text == nullptr) return fail(what + " are not a JSON value");
  auto parsed = json::parse(take_string(text));
  if (!parsed) return fail(what + " are not a JSON value");
  return std::move(*parsed);
}

// The bridge sends a byte payload as an array of integers from 0 to 255.
Result<Payload> read_bytes(JSCValue* value, const std::string& name) {
  std::string what = "the bytes of command " + name;
  auto list = read_json(value, what);
  if (!list) return fail(list.error());
  if (!list->is_array()) return fail(what + " are not a list");
  std::vector<unsigned char> bytes;
  bytes.reserve(list->size());
  for (const Json& item : *list) {
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) return fail(what + " are not all bytes");
    bytes.push_back(static_cast<unsigned char>(item.get<std::uint64_t>()));
  }
  return Payload(std::in_place_index<1>, std::move(bytes));
}

class ReplyResponder final : public Responder {
 public:
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~ReplyResponder() override { reject("command ended without an answer"); }

  void resolve(Json value) override {
    if (answered_.exchange(true)) return;
    std::string text;
    try {
      text = json::write(value);
    } catch (const std::exception& e) {
      send(false, e.what());
      return;
    }
    send(true, std::move(text));
  }

  void reject(std::string message) override {
    if (answered_.exchange(true)) return;
    send(false, std::move(message));
  }

 private:
  // Only the one caller that won answered_ gets here, so the pointers are moved
  // out exactly once; the references are dropped on the main thread.
  void send(bool ok, std::string text) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    post_to_main([reply, context, ok, text = std::move(text)] {
      deliver(reply, context, ok, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  static void deliver(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& text) {
    if (!ok) {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      return;
    }
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    if (value == nullptr) {
      jsc_context_clear_exception(context);
      webkit_script_message_reply_return_error_message(reply, "the answer is not a JSON value");
      return;
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

Result<Call> read_call(JSCValue* message) {
  if (!jsc_value_is_object(message)) return fail("the bridge message is not an object");
  ValueRef name(jsc_value_object_get_property(message, "name"));
  if (!jsc_value_is_string(name.v)) return fail("the command name is not a string");
  Call call{take_string(jsc_value_to_string(name.v)), Payload{}};
  if (jsc_value_object_has_property(message, "bytes")) {
    ValueRef bytes(jsc_value_object_get_property(message, "bytes"));
    auto payload = read_bytes(bytes.v, call.name);
    if (!payload) return fail(payload.error());
    call.args = std::move(*payload);
    return call;
  }
  ValueRef args(jsc_value_object_get_property(message, "args"));
  auto payload = read_json(args.v, "the arguments of command " + call.name);
  if (!payload) return fail(payload.error());
  call.args = Payload(std::in_place_index<0>, std::move(*payload));
  return call;
}

std::shared_ptr<Responder> make_reply_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  return std::make_shared<ReplyResponder>(reply, context);
}

}  // namespace qv::shell
