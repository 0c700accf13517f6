#pragma once
#include <string_view>

namespace qv::shell {

// True when the URI lies under the origin ("quorbit://localhost"): it starts with
// the origin and the origin is followed by nothing, "/", "?" or "#". So
// "quorbit://localhost.example/" and "quorbit://localhost:8080/" are not under it.
inline bool uri_has_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace qv::shell
