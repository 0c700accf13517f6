#pragma once
// The command table and the command handler the shell calls for each page call.
#include "main/state.h"
#include "platform/invoke.h"

#include <memory>
#include <span>
#include <string>

namespace qv {

struct CommandSpec;

// The 20 commands, in registration order.
std::span<const CommandSpec> command_table();

// Takes the call when the name matches a command exactly: runs it on a worker and
// answers through reply. Returns false (and drops the arguments) otherwise.
bool dispatch_command(const std::shared_ptr<AppState>& state, const std::string& name,
                      Payload args, std::shared_ptr<Responder> reply);

}  // namespace qv
