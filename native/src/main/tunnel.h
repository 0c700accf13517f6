#pragma once
// The local half of a connection: profile files, the fixed link, wg-quick.
#include "main/state.h"
#include "platform/result.h"

#include <filesystem>
#include <string>

namespace qv::tunnel {

Result<std::filesystem::path> conf_path(const std::string& name);
Result<std::string> fetch_conf(const AppState& state, const std::string& name);
Result<Unit> vpn_up_inner(AppState& state, const std::string& name);
Result<Unit> vpn_down_inner(AppState& state);

// Runs "pkexec wg-quick <verb> <link>" and waits; shared with the uninstall cleanup.
struct ToolOutcome;

}  // namespace qv::tunnel
