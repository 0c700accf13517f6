#pragma once
// The local half of a connection: profile files, the fixed link, wg-quick.
#include "main/state.h"
#include "platform/process.h"
#include "platform/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::tunnel {

// <app dir>/quorbit-<name>.conf. Refuses, before anything is created, a name that
// would put the file outside the application directory or on the fixed link:
// one holding "/" or NUL, ".", "..", or "vpn". The empty name is accepted.
Result<std::filesystem::path> conf_path(const std::string& name);
Result<std::string> fetch_conf(const AppState& state, const std::string& name);
Result<Unit> vpn_up_inner(AppState& state, const std::string& name);
Result<Unit> vpn_down_inner(AppState& state);

// wg-quick runs the PreUp, PostUp, PreDown and PostDown values of a configuration
// as shell commands as root, so a downloaded configuration carrying any of them is
// refused. Keys are found the way wg-quick finds them: the text before the first
// "=" of a line (the whole line without one), comments cut at "#", white space
// around the key ignored, letter case ignored. A configuration holding a control
// character other than tab, line feed and carriage return is refused as well:
// bash reads some of them as escapes of its own and can turn such a line into a
// hook that no screening of the text would see.
Result<Unit> screen_conf(std::string_view conf);

// <config dir>/quorbit-vpn/quorbit-vpn.conf: the one path ever handed to wg-quick.
std::filesystem::path link_path(const std::filesystem::path& config_dir);

// Runs "pkexec" "wg-quick" <verb> <link> and waits for it; shared with the
// uninstall cleanup. The child's standard output is discarded.
process::Result run_wg_quick(const std::string& verb, const std::string& link);

}  // namespace qv::tunnel
