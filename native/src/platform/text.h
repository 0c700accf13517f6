#pragma once
// Unicode text helpers shared by every layer.
#include <string>
#include <string_view>

namespace qv::text {

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with U+FFFD
// (the WHATWG / Unicode "substitution of maximal subparts" rule).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// Removes characters with the Unicode White_Space property from both ends of a
// UTF-8 text.
std::string trim_white_space(std::string_view utf8);

}  // namespace qv::text
