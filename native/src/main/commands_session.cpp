/*
 * Signs in, restores a saved sign-in and signs out. Login and restore both end in sign_in, which
 * writes api_base and token into the shared AppState and clears active_profile. Login then saves
 * base, username and token through the session module. Restore reads them back and checks them
 * against /api/me before using them. Logout brings the tunnel down before it wipes the token, the
 * active profile and the saved file, and it leaves api_base as it was.
 */
#include "main/api.h"
#include "main/commands.h"
#include "main/session.h"
#include "main/tunnel.h"

namespace qv::commands {
namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string strip_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The sign-in reply's token: a non-empty string member, or nothing.
std::optional<std::string> token_of(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("token");
  if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

void sign_in(AppState& state, const std::string& base, const std::string& token) {
  state.api_base.set(base);
  state.token.set(token);
  state.active_profile.set(std::nullopt);
}

}  // namespace

Result<std::string> api_login(AppState& state, const std::string& api_base, const std::string& username,
                              const std::string& password) {
  const std::string base = strip_trailing_slashes(api_base);
  http::Request request;
  request.method = "POST";
  request.url = base + "/api/login";
  request.headers.emplace_back("Content-Type", "application/json");
  // The password lives only in this request's body: never logged, never stored.
  request.body = json::write(Json{{"password", password}, {"username", username}});

  http::Client c = api::client();
  auto response = c.send(request);
  if (!response) return fail("cannot reach api: " + response.error().text());
  // Every status outside 200..299, not only an authorisation failure, is reported as bad
  // credentials, and the reply body is not read.
  if (!is_success(response->status)) return fail("invalid username or password");

  auto reply = api::read_json(*response);
  if (!reply) return fail(reply.error());
  std::optional<std::string> token = token_of(reply.value());
  if (!token) return fail("bad login response");

  // The state is set before the file is written, and save_session returns nothing, so a failed
  // save still leaves the user signed in for this process.
  sign_in(state, base, *token);
  session::save_session(base, username, *token);
  return username;
}

Result<std::string> api_restore(AppState& state) {
  std::optional<session::SavedSession> saved = session::load_session();
  if (!saved) return fail("no saved session");

  http::Request probe;
  probe.method = "GET";
  probe.url = saved->base + "/api/me";
  probe.bearer = saved->token;
  http::Client c = api::client();
  auto response = c.send(probe);
  // Unreachable is not refused: the file stays so a later restore can succeed.
  if (!response) return fail(response.error().text());
  // Any status outside 200..299, such as one for an expired token, deletes the saved file, so the
  // next restore fails at load_session with the same text.
  if (!is_success(response->status)) {
    session::clear_session();
    return fail("no saved session");
  }
  sign_in(state, saved->base, saved->token);
  return saved->username;
}

Result<Unit> api_logout(AppState& state) {
  tunnel::vpn_down_inner(state);
  state.token.set(std::string());
  state.active_profile.set(std::nullopt);
  session::clear_session();
  return Unit{};
}

}  // namespace qv::commands
