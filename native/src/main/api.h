#pragma once
// The service's HTTP conventions: client settings, authenticated calls, replies.
#include "main/state.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/result.h"

#include <optional>
#include <string>

namespace qv::api {

// Settings of every client that talks to the service. Tests shorten the time limit
// through this; nothing else changes it.
http::Settings& service_settings();

// A new HTTP client with the service settings.
http::Client client();

// An authenticated request: "not logged in" when api_base or token is empty;
// otherwise the response whatever its status, its body not yet read, or the HTTP
// client's error text.
Result<http::Response> api_call(const AppState& state, const std::string& method,
                                const std::string& path, const std::optional<Json>& body);

// The reply as JSON: the decode error text when the body is not JSON (whatever the
// status); for a status outside 2xx the body's "error" string or "api error".
Result<Json> api_json(http::Response response);

// The body, read now, parsed as JSON, or the HTTP client's body/decoding error text.
Result<Json> read_json(http::Response& response);

// "404 Not Found", "599 <unknown status code>".
std::string status_line(int status);

}  // namespace qv::api
