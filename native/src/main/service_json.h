#pragma once
// The usual round trip of a command: one authenticated request, its reply as JSON.
#include "main/api.h"
#include "main/state.h"
#include "platform/json.h"
#include "platform/result.h"

#include <optional>
#include <string>
#include <utility>

namespace qv::commands {

// api_call followed by api_json; either step's error text is passed on unchanged.
inline Result<Json> service_json(const AppState& state, const std::string& method,
                                 const std::string& path,
                                 const std::optional<Json>& body = std::nullopt) {
  auto response = api::api_call(state, method, path, body);
  if (!response) return fail(response.error());
  return api::api_json(std::move(response).value());
}

}  // namespace qv::commands
