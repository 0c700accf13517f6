#pragma once
// Case mapping of Unicode text.
#include <string>
#include <string_view>

namespace qv::casing {

// The Unicode default full lower-case mapping of a UTF-8 text, the same in every
// locale (no Turkish or Lithuanian rules), with the final-sigma condition: a capital
// sigma that ends a word becomes U+03C2, any other U+03C3; U+0130 becomes "i"
// followed by U+0307. Ill-formed input bytes become U+FFFD.
std::string lower_case(std::string_view utf8);

// Lower-casing for protocol names (schemes, header, label and parameter names):
// only A-Z change; every other byte, UTF-8 included, is kept.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);

}  // namespace qv::casing
