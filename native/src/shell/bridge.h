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
// or an ArrayBuffer is sent as a byte payload. A member of the args object that is
// a Uint8Array travels as one base64 string and reaches the handler as a binary
// JSON value (Json::binary) holding those bytes (none, for one that views nothing
// any more). Everything else, plain arrays whatever they hold among it, travels
// exactly as JSON.stringify writes it; any other typed array or DataView is the
// object it is in JSON.
std::string_view bridge_script();

// Reads the command name of one message of the channel: {name: string, args: JSON
// text, blobs?: {JSON text of a key: byte string}} or, for a byte payload, {name:
// string, bytes: byte string}. A byte string is the bytes in standard base64. A
// lone surrogate in the name, the arguments or a key becomes U+FFFD.
Result<std::string> read_name(JSCValue* message);

// Reads the arguments of a message whose name read_name has read. The shell calls
// it only when the command handler asks, so a call that no command takes is
// declined with its arguments unread.
Result<Payload> read_message_payload(JSCValue* message, const std::string& name);

// A responder for one call. The reply is referenced on the calling (main) thread
// and answered and released on the main thread; resolve and reject may be called
// from any thread. Destroyed without an answer, it rejects with
// "command ended without an answer". The answer reaches the bridge script as text:
// "\x01" and the value's JSON, or "\x02" and the error text as a JSON string, so
// that a NUL does not end it; bytes of the text that are not UTF-8 become U+FFFD.
std::shared_ptr<Responder> make_reply_responder(WebKitScriptMessageReply* reply);

}  // namespace qv::shell
