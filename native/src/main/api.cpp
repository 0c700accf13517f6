/*
 * Sends authenticated requests built from the state's base URL and token through a fresh client
 * with the shared settings, and turns replies into JSON or one error text. api_call hands back the
 * response unread; api_json reads the body before looking at the status.
 */
#include "main/api.h"

namespace qv::api {
namespace {

// Inclusive bounds: 200 and 299 count as success, 300 does not.
bool is_success(int status) { return status >= 200 && status <= 299; }

// Only these three exact spellings select their method; everything else is a GET.
std::string choose_method(const std::string& method) {
  // The comparison is case-sensitive, so "post" is sent as GET.
  if (method == "PUT" || method == "DELETE" || method == "POST") return method;
  return "GET";
}

}  // namespace

http::Settings& service_settings() {
  // One function-local instance for the whole process, created on first use and read by every
  // client from client().
  static http::Settings settings;
  return settings;
}

http::Client client() { return http::Client(service_settings()); }

Result<http::Response> api_call(const AppState& state, const std::string& method,
                                const std::string& path, const std::optional<Json>& body) {
  std::string base = state.api_base.get();
  std::string token = state.token.get();
  // When either value is empty, no request is sent.
  if (base.empty() || token.empty()) return fail("not logged in");

  http::Request request;
  request.method = choose_method(method);
  // Joined as they are: the URL parser inside the client does any encoding.
  request.url = base + path;
  request.bearer = std::move(token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write(*body);
  }
  http::Client c = client();
  auto response = c.send(request);
  if (!response) return fail(response.error().text());
  return std::move(response).value();
}

Result<Json> read_json(http::Response& response) {
  auto body = response.read_body();
  if (!body) return fail(body.error().text());
  std::optional<Json> value = json::parse(body.value());
  // The text matches the HTTP client's own decode error.
  if (!value) return fail(http::Error{http::ErrorKind::decode, std::nullopt}.text());
  return std::move(*value);
}

Result<Json> api_json(http::Response response) {
  auto value = read_json(response);
  if (!value) return fail(value.error());
  if (is_success(response.status)) return std::move(value).value();
  const Json& body = value.value();
  if (body.is_object()) {
    auto it = body.find("error");
    // Only a string "error" member is passed on; {"error": 5} or an array body yields "api error".
    if (it != body.end() && it->is_string()) return fail(it->get<std::string>());
  }
  return fail("api error");
}

std::string status_line(int status) {
  return std::to_string(status) + " " + http::reason_phrase(status);
}

}  // namespace qv::api
