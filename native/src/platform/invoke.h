#pragma once
// What crosses the bridge between the page and the native side: a command name, its
// arguments and the means to answer. Shared by the shell, which carries calls, and
// the client, which answers them.
#include "platform/json.h"
#include "platform/result.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qv {

// The page's arguments: a JSON value (normally an object) or a raw byte payload. A
// member that the page sent as a list of bytes may be held as a binary value
// (Json::binary) instead of an array of numbers.
using Payload = std::variant<Json, std::vector<unsigned char>>;

// Answers one call exactly once. Thread-safe: may be used from any thread; the
// shell moves the answer to its own thread. Answers after the first are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string message) = 0;
};

// Reads the arguments of the call being handled; the error is the text to reject
// the call with. Valid only while the handler runs, on the thread that runs it.
using PayloadReader = std::function<Result<Payload>()>;

// Returns false when the command is unknown, without reading the arguments; the
// shell then rejects the call with "Command {name} not found". A handler that takes
// the call reads the arguments before it returns, and rejects the call with the
// reader's text when they cannot be read. Must not block.
using CommandHandler =
    std::function<bool(const std::string& name, const PayloadReader& read_payload, std::shared_ptr<Responder> reply)>;

}  // namespace qv
