#include "platform/casing.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qv::casing {

std::string lower_case(std::string_view utf8) {
  // The root locale carries no language-specific rules, so the result is the same
  // whatever locale the process runs under; ICU applies the final-sigma context
  // itself.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace qv::casing
