#include "platform/text.h"

#include <array>
#include <cstdint>

namespace qv::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Walks the bytes with the decoder of the WHATWG Encoding Standard: a sequence ends
// as soon as a byte cannot continue it, and that byte is looked at again as the
// start of the next one. on_char(cp, ok) sees every code point and every error.
template <class F>
void decode_utf8(std::string_view bytes, F&& on_char) {
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (needed == 0) {
      if (b < 0x80) {
        on_char(b, true);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        on_char(0, false);
      }
      continue;
    }
    if (b < lower || b > upper) {
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      on_char(0, false);
      --i;  // the byte may start the next sequence
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      on_char(cp, true);
      cp = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0) on_char(0, false);
}

// The code points with the Unicode White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Length of the white-space character that the text starts (or ends) with, 0 if
// none. A lead byte is never a continuation byte, so matching the whole encoded
// form at either end is exact even when the rest of the text is not valid UTF-8.
std::size_t white_space_at(std::string_view text, bool at_end) {
  for (char32_t cp : kWhiteSpace) {
    std::string enc;
    append_utf8(enc, cp);
    if (at_end ? text.ends_with(enc) : text.starts_with(enc)) return enc.size();
  }
  return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_utf8(bytes, [&](char32_t cp, bool ok) {
    if (ok) {
      append_utf8(out, cp);
    } else {
      out += kReplacement;
    }
  });
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  decode_utf8(bytes, [&](char32_t, bool ok) { valid = valid && ok; });
  return valid;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string trim_white_space(std::string_view utf8) {
  while (std::size_t n = white_space_at(utf8, false)) utf8.remove_prefix(n);
  while (std::size_t n = white_space_at(utf8, true)) utf8.remove_suffix(n);
  return std::string(utf8);
}

}  // namespace qv::text
