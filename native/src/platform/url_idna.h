#pragma once
// UTS 46 ToASCII for URL hosts, on top of ICU. Internal to the URL parser.
#include <optional>
#include <string>
#include <string_view>

namespace qv::url::idna {

// ToASCII with CheckHyphens off, CheckBidi and CheckJoiners on, UseSTD3ASCIIRules
// off, nontransitional processing and no DNS length checks. nullopt on failure.
// The result may still hold characters that are not allowed in a host.
std::optional<std::string> to_ascii(std::string_view domain);

}  // namespace qv::url::idna
