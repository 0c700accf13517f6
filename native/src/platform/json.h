#pragma once
// JSON values: nlohmann's basic_json keeps object members in a std::map, so every
// object is written with its keys in sorted order, which the service and the
// session file rely on.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qv {

using Json = nlohmann::json;

namespace json {

// Deepest nesting accepted when reading; deeper input is refused rather than
// risking the stack when the value is later written or destroyed.
inline constexpr int max_depth = 128;

// Parses one complete JSON text (surrounding whitespace allowed). Invalid JSON,
// invalid UTF-8 in strings or nesting deeper than max_depth give nullopt.
std::optional<Json> parse(std::string_view text);

// Compact form: no whitespace, sorted keys, control characters as \b \f \n \r \t
// or \u00xx, everything else (non-ASCII and "/" included) as its UTF-8 bytes.
std::string write(const Json& value);

}  // namespace json
}  // namespace qv
