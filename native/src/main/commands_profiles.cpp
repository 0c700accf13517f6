#include "main/commands.h"
#include "main/service_json.h"
#include "main/tunnel.h"
#include "platform/casing.h"
#include "platform/text.h"

#include <string>

namespace qv::commands {

// The profile name goes into every path exactly as received; only the URL parsing
// of the joined text touches it.

Result<Json> api_profiles(AppState& state) {
  return service_json(state, "GET", "/api/profiles");
}

Result<Json> api_create_profile(AppState& state, const std::string& name,
                                const std::string& session) {
  // Blank members are left out rather than sent empty; an empty object still goes.
  Json body = Json::object();
  const std::string trimmed_name = text::trim_white_space(name);
  if (!trimmed_name.empty()) body["name"] = casing::lower_case(trimmed_name);
  const std::string trimmed_session = text::trim_white_space(session);
  if (!trimmed_session.empty()) body["session"] = trimmed_session;
  return service_json(state, "POST", "/api/profiles", body);
}

Result<Unit> api_delete_profile(AppState& state, const std::string& name) {
  // The tunnel of a profile about to disappear goes down first, and stays down even
  // when the service then refuses the deletion.
  if (state.active_profile.equals(name)) (void)tunnel::vpn_down_inner(state);
  auto reply = service_json(state, "DELETE", "/api/profiles/" + name);
  if (!reply) return fail(reply.error());
  return Unit{};
}

Result<Json> api_locations(AppState& state) {
  return service_json(state, "GET", "/api/locations");
}

Result<Json> api_profile_status(AppState& state, const std::string& name) {
  return service_json(state, "GET", "/api/profiles/" + name + "/status");
}

Result<Json> api_providers(AppState& state) {
  return service_json(state, "GET", "/api/providers");
}

}  // namespace qv::commands
