#pragma once
// The 20 commands of the page, one function each. The dispatcher reads each call's
// arguments (in the order given here) and hands them over already typed; every
// command answers a value or one error text.
#include "main/state.h"
#include "platform/json.h"
#include "platform/result.h"

#include <optional>
#include <string>
#include <vector>

namespace qv::commands {

// Sign-in, restore and sign-out.
Result<std::string> api_login(AppState& state, const std::string& api_base,
                              const std::string& username, const std::string& password);
Result<Unit> api_logout(AppState& state);
Result<std::string> api_restore(AppState& state);

// Profiles, locations and providers.
Result<Json> api_profiles(AppState& state);
Result<Json> api_create_profile(AppState& state, const std::string& name, const std::string& session);
Result<Unit> api_delete_profile(AppState& state, const std::string& name);
Result<Json> api_locations(AppState& state);
Result<Json> api_profile_status(AppState& state, const std::string& name);
Result<Json> api_providers(AppState& state);

// Geolocation: the one command without AppState.
Result<Json> api_geo();

// Connect, disconnect and the local tunnel.
Result<Json> api_connect(AppState& state, const std::string& city, const std::optional<std::string>& kind);
Result<Unit> api_disconnect_server(AppState& state);
Result<Unit> vpn_connect(AppState& state, const std::string& name);
Result<Unit> vpn_disconnect(AppState& state);
Result<std::optional<std::string>> vpn_active(AppState& state);

// Account and avatars.
Result<Json> api_me(AppState& state);
Result<Json> api_set_name(AppState& state, const std::string& display_name);
Result<Json> api_set_avatar(AppState& state, const std::string& avatar);
Result<Json> api_upload_avatar(AppState& state, const std::vector<unsigned char>& data);
Result<Json> api_delete_avatar(AppState& state);

}  // namespace qv::commands
