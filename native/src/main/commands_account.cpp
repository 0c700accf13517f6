#include "main/api.h"
#include "main/commands.h"
#include "main/service_json.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::commands {
namespace {

// The page sends the picture as a Uint8Array, which reaches the command as bytes
// (a JSON array of byte values is read as the same bytes); the limit keeps that
// call small.
constexpr std::size_t max_picture_bytes = 512 * 1024;

constexpr std::array<unsigned char, 8> png_signature = {0x89, 0x50, 0x4E, 0x47,
                                                        0x0D, 0x0A, 0x1A, 0x0A};
// The start-of-image marker and the first byte of the marker after it.
constexpr std::array<unsigned char, 3> jpeg_start = {0xFF, 0xD8, 0xFF};

template <std::size_t N>
bool begins_with(const std::vector<unsigned char>& data,
                 const std::array<unsigned char, N>& prefix) {
  return data.size() >= N && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// Only the size and the leading bytes are looked at; the service judges the rest.
std::optional<std::string> picture_problem(const std::vector<unsigned char>& data) {
  if (data.empty() || data.size() > max_picture_bytes) {
    return "image must be 1 byte \u2013 512 KB";
  }
  if (!begins_with(data, png_signature) && !begins_with(data, jpeg_start)) {
    return "not a png or jpeg";
  }
  return std::nullopt;
}

}  // namespace

Result<Json> api_me(AppState& state) { return service_json(state, "GET", "/api/me"); }

Result<Json> api_set_name(AppState& state, const std::string& display_name) {
  Json body = Json::object();
  body["display_name"] = display_name;
  return service_json(state, "PUT", "/api/me", body);
}

Result<Json> api_set_avatar(AppState& state, const std::string& avatar) {
  Json body = Json::object();
  body["avatar"] = avatar;
  return service_json(state, "PUT", "/api/me", body);
}

Result<Json> api_upload_avatar(AppState& state, const std::vector<unsigned char>& data) {
  // A bad picture is reported as such even when signed out.
  if (auto problem = picture_problem(data)) return fail(std::move(*problem));

  const std::string base = state.api_base.get();
  const std::string token = state.token.get();
  if (base.empty() || token.empty()) return fail("not logged in");

  // The body is the raw picture, not JSON, so this request is built here rather than
  // through api_call, with the same client settings and authorisation.
  http::Request request;
  request.method = "POST";
  request.url = base + "/api/avatar";
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.body = std::string(data.begin(), data.end());
  request.bearer = token;

  http::Client client = api::client();
  auto sent = client.send(request);
  if (!sent) return fail(sent.error().text());
  return api::api_json(std::move(sent).value());
}

Result<Json> api_delete_avatar(AppState& state) {
  return service_json(state, "DELETE", "/api/avatar");
}

}  // namespace qv::commands
