#pragma once
// The host parser of URLs. Internal to the URL parser.
#include <optional>
#include <string>
#include <string_view>

namespace qv::url::host {

// Parses the host text of a URL into its serialised form: a domain in ASCII, a
// dotted IPv4 address, "[v6]", or (when opaque, for non-special schemes) the
// text with C0 controls percent-encoded. nullopt on failure.
std::optional<std::string> parse(std::string_view input, bool opaque);

}  // namespace qv::url::host
