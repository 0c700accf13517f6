#pragma once
// Text decoding by the WHATWG Encoding Standard.
#include <optional>
#include <string>
#include <string_view>

namespace qv::encoding {

// The standard's name for a label ("latin1" -> "windows-1252"), after trimming
// ASCII whitespace and lower-casing ASCII; nullopt for a label it does not define.
std::optional<std::string> lookup_label(std::string_view label);

// The charset parameter of a Content-Type header value, if the value parses as a
// media type and carries one.
std::optional<std::string> charset_of(std::string_view content_type);

// Decodes a body: encoding from the charset parameter (UTF-8 when absent or
// unknown), a leading BOM overriding it and being removed, malformed input becoming
// U+FFFD. Never fails. Returns UTF-8.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// Decodes bytes in the named encoding (a name that lookup_label returns).
std::string decode(std::string_view bytes, std::string_view encoding_name);

}  // namespace qv::encoding
