#pragma once
// The command table and the command handler the shell calls for each page call.
#include "main/state.h"
#include "platform/invoke.h"
#include "platform/json.h"
#include "platform/result.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

// What one argument must hold in the call's JSON object.
enum class ArgKind {
  text,           // a string, required
  optional_text,  // a string, null or no member
  bytes,          // an array of integers 0..255 (or a binary value), required
};

struct ArgSpec {
  std::string_view key;  // camel case, as the page sends it
  ArgKind kind;
};

// One argument after reading, in the alternative its ArgKind names.
using ArgValue = std::variant<std::string, std::optional<std::string>, std::vector<unsigned char>>;

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;  // read in this order; the first failure rejects
  // Runs the command with the arguments read for `args`, one value each, in order.
  // The answer is the JSON the page receives, or the error text it is rejected with.
  Result<Json> (*run)(AppState& state, std::vector<ArgValue>& values);
};

// The 20 commands, in registration order.
std::span<const CommandSpec> command_table();

// The table entry of a command, matched byte for byte; nullptr when there is none.
const CommandSpec* find_command(std::string_view name);

// Reads one argument of a command from the call's payload; the error is the full
// rejection text ("invalid args `KEY` for command `NAME`: ...").
Result<ArgValue> read_arg(const Payload& args, std::string_view command, const ArgSpec& spec);

// Reads every argument of a command in table order, stopping at the first failure.
Result<std::vector<ArgValue>> read_command_args(const Payload& args, const CommandSpec& command);

// Takes the call when the name matches a command exactly: reads its arguments,
// then runs it on a worker and answers through reply. Returns false otherwise,
// without reading the arguments.
bool dispatch_command(const std::shared_ptr<AppState>& state, const std::string& name,
                      const PayloadReader& read, std::shared_ptr<Responder> reply);

// The same handler over any table: dispatch_command is this over command_table().
// Tests drive the task machinery with commands of their own through it.
bool dispatch_from(std::span<const CommandSpec> table, const std::shared_ptr<AppState>& state,
                   const std::string& name, const PayloadReader& read, std::shared_ptr<Responder> reply);

}  // namespace qv
