#pragma once
// The page-to-native command bridge: the script placed in the page, the reading of
// one call message, and the responder that carries the answer back.
#include "platform/invoke.h"
#include "platform/result.h"

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

namespace qv::shell {

// The script message channel that the bridge posts to.
inline constexpr const char* bridge_channel = "qv";

// Defines window.qvBridge = { invoke(name, args) } (frozen, not writable). invoke
// returns a promise that resolves with the command's JSON value or rejects with an
// Error whose message is exactly the error text. Omitted args send {}; a Uint8Array
// or an ArrayBuffer is sent as a byte payload.
std::string_view bridge_script();

struct Call {
  std::string name;
  Payload args;
};

// Reads one message of the channel: {name: string, args: JSON value} or, for a
// byte payload, {name: string, bytes: [integers from 0 to 255]}.
Result<Call> read_call(JSCValue* message);

// A responder for one call. The reply (and the context in which answers are made
// into script values) are referenced on the calling (main) thread and released on
// the main thread after the answer; resolve and reject may be called from any
// thread. Destroyed without an answer, it rejects with
// "command ended without an answer".
std::shared_ptr<Responder> make_reply_responder(WebKitScriptMessageReply* reply, JSCContext* context);

}  // namespace qv::shell
