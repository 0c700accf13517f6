#pragma once
// The local half of a connection: profile files, the fixed link, wg-quick.
#include "main/state.h"
#include "platform/process.h"
#include "platform/result.h"

#include <filesystem>
#include <string>

namespace qv::tunnel {

Result<std::filesystem::path> conf_path(const std::string& name);
Result<std::string> fetch_conf(const AppState& state, const std::string& name);
Result<Unit> vpn_up_inner(AppState& state, const std::string& name);
Result<Unit> vpn_down_inner(AppState& state);

// <config dir>/quorbit-vpn/quorbit-vpn.conf: the one path ever handed to wg-quick.
std::filesystem::path link_path(const std::filesystem::path& config_dir);

// Runs "pkexec" "wg-quick" <verb> <link> and waits for it; shared with the
// uninstall cleanup.
process::Result run_wg_quick(const std::string& verb, const std::string& link);

}  // namespace qv::tunnel
