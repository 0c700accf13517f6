// The connect, disconnect and tunnel-status commands.
#include <iostream>

#include "main/api.h"
#include "main/commands.h"
#include "main/tunnel.h"
#include "platform/text.h"

namespace qv::commands {
namespace {

void diag(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

// Only the two kinds the service knows are sent; anything else is dropped rather
// than refused. A city of white space alone is no city, but a real one goes out
// exactly as the page gave it.
Json connect_body(const std::string& city, const std::optional<std::string>& kind) {
  Json body = Json::object();
  if (!text::trim_white_space(city).empty()) body["city"] = city;
  if (kind && (*kind == "res" || *kind == "dc")) body["kind"] = *kind;
  return body;
}

std::string profile_of(const Json& reply) {
  if (!reply.is_object()) return {};
  auto it = reply.find("profile");
  if (it == reply.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Result<Json> api_connect(AppState& state, const std::string& city, const std::optional<std::string>& kind) {
  Json body = connect_body(city, kind);
  diag("[qv] api_connect: POST /api/connect");
  auto response = api::api_call(state, "POST", "/api/connect", body);
  if (!response) return fail(response.error());
  diag("[qv] api_connect: server replied " + api::status_line(response->status));
  auto reply = api::api_json(std::move(response).value());
  if (!reply) return fail(reply.error());

  std::string profile = profile_of(reply.value());
  diag("[qv] api_connect: profile=" + (profile.empty() ? std::string("(none)") : profile));
  if (profile.empty()) return reply;

  diag("[qv] api_connect: bringing local tunnel up");
  // A failed bring-up leaves the service's side as it is: no release is sent.
  if (auto up = tunnel::vpn_up_inner(state, profile); !up) return fail(up.error());
  diag("[qv] api_connect: local tunnel up");
  return reply;
}

Result<Unit> api_disconnect_server(AppState& state) {
  // The local tunnel goes down first, signed in or not.
  tunnel::vpn_down_inner(state);
  auto response = api::api_call(state, "POST", "/api/disconnect", Json::object());
  if (!response) return fail(response.error());
  auto reply = api::api_json(std::move(response).value());
  if (!reply) return fail(reply.error());
  return Unit{};
}

Result<Unit> vpn_connect(AppState& state, const std::string& name) {
  if (state.active_profile.equals(std::optional<std::string>(name))) return Unit{};
  tunnel::vpn_down_inner(state);
  return tunnel::vpn_up_inner(state, name);
}

Result<Unit> vpn_disconnect(AppState& state) { return tunnel::vpn_down_inner(state); }

Result<std::optional<std::string>> vpn_active(AppState& state) { return state.active_profile.get(); }

}  // namespace qv::commands
