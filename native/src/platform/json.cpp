#include "platform/json.h"

namespace qv::json {

std::optional<Json> parse(std::string_view text) {
  // The parser keeps its own stack, so deep input cannot overflow it; the callback
  // only has to notice a container that opens below the limit.
  bool too_deep = false;
  auto guard = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      if (depth >= max_depth) too_deep = true;
    }
    return !too_deep;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
    if (too_deep || value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string write(const Json& value) {
  // Strings that did not come from parse (built from raw bytes) may hold invalid
  // UTF-8; those bytes become U+FFFD instead of an exception.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qv::json
