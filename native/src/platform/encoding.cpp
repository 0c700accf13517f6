/*
 * Decodes HTTP response bodies to UTF-8 by the Encoding Standard. decode_body picks the encoding:
 * a leading byte-order mark wins; otherwise it uses the charset parameter that charset_of parses
 * from the Content-Type value, mapped through lookup_label's sorted label table; otherwise it uses
 * UTF-8. decode then dispatches on the standard's encoding name to the UTF-16, single-byte,
 * x-user-defined or legacy multi-byte decoders, and any unrecognised name goes through lossy
 * UTF-8. No step fails: malformed input is handed to the output object as an error and decoding
 * goes on.
 */
#include "platform/encoding.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/casing.h"
#include "platform/encoding_legacy.h"
#include "platform/text.h"

namespace qv::encoding {
namespace {

// Every label of the Encoding Standard with the name of its encoding, sorted by
// label for binary search.
constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// ASCII white space as the Encoding Standard trims labels: tab, line feed, form feed, carriage
// return and space.
bool is_ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// HTTP white space has no form feed, so a form feed is never trimmed from a Content-Type value and
// fails the token and value checks instead.
bool is_http_white_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Trims both ends with the given predicate and returns a view into the same buffer, so the result
// lives only as long as the input.
std::string_view trim(std::string_view s, bool (*is_space)(char)) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Token characters are letters, digits and the listed symbols, so separators such as "/", ";",
// "=", the quotation mark and space are excluded.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty string is no token, so "text/" or "/plain" gives no MIME type.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// Bytes 0x80 and above pass, so a charset value may carry raw non-ASCII bytes. Controls other than
// tab, and DEL (0x7F), are refused.
bool is_quoted_string_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7F);
}

// Reads a quoted string starting at the quotation mark at `pos`, keeping the
// value with its backslash escapes resolved; `pos` ends after the closing mark
// or at the end of the input.
std::string read_quoted(std::string_view s, std::size_t& pos) {
  std::string value;
  // Steps past the opening quotation mark.
  ++pos;
  while (pos < s.size()) {
    const char c = s[pos++];
    if (c == '"') break;
    // A backslash makes the next byte literal, so the text a\"b gives a"b.
    if (c != '\\') {
      value += c;
    } else if (pos < s.size()) {
      value += s[pos++];
    } else {
      // A backslash that ends the input has nothing to escape and is kept as itself.
      value += '\\';
    }
  }
  return value;
}

// Returns s.size() rather than npos when nothing is found, so callers can use the result both as a
// position and in substr length arithmetic.
std::size_t find_from(std::string_view s, std::size_t pos, std::string_view any_of) {
  const std::size_t at = s.find_first_of(any_of, pos);
  return at == std::string_view::npos ? s.size() : at;
}

// The Encoding Standard's UTF-16 decoder: an unpaired surrogate is one error and
// the code unit after it is read again; a dangling byte or lead at the end is one.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  legacy::Output out(bytes.size());
  // No surrogate is 0, so 0 can mark that no lead is waiting.
  char32_t lead_surrogate = 0;  // 0: none pending
  std::size_t i = 0;
  // Steps two bytes at a time while a whole code unit remains. An odd last byte is left for the
  // check after the loop.
  for (; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    const auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
    // Example: the bytes 0x3D 0xD8 read little-endian give the unit 0xD83D.
    const char32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    if (lead_surrogate != 0) {
      const char32_t lead = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Example: lead 0xD83D with trail 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        out.put(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The lead had no trail, which is one error. This unit then falls through and is decoded
      // afresh, so it may itself start a new pair.
      out.error();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A trail with no lead before it is an error.
      out.error();
    } else {
      out.put(unit);
    }
  }
  // A pending lead together with an odd last byte still gives only one error. Example: with five
  // bytes the loop stops at i = 4, which is less than 5.
  if (lead_surrogate != 0 || i < bytes.size()) out.error();
  return out.take();
}

// Bytes below 0x80 are ASCII here. A high byte indexes high at b - 0x80, where 0 marks a byte the
// encoding leaves unmapped.
std::string decode_single_byte(std::string_view bytes, const legacy::SingleByteIndex& high) {
  legacy::Output out(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x80) {
      out.put(b);
    } else if (const char32_t cp = high[b - 0x80]; cp != 0) {
      out.put(cp);
    } else {
      out.error();
    }
  }
  return out.take();
}

std::string decode_x_user_defined(std::string_view bytes) {
  legacy::Output out(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    // Every high byte maps into one private-use run: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
    // No byte is an error.
    out.put(b < 0x80 ? b : 0xF780 + b - 0x80);
  }
  return out.take();
}

}  // namespace

std::optional<std::string> lookup_label(std::string_view label) {
  // Only ASCII letters are lowered, so a label holding non-ASCII bytes never matches.
  label = trim(label, is_ascii_white_space);
  const std::string key = casing::ascii_lower(label);
  const auto* end = std::end(kLabels);
  // The binary search needs kLabels sorted by plain byte comparison of the lowered labels.
  // Example: " Latin1 " becomes "latin1" and yields windows-1252.
  const auto* it = std::lower_bound(std::begin(kLabels), end, key,
                                    [](const auto& entry, const std::string& k) { return entry.first < k; });
  // lower_bound gives the first entry not below the key, so equality must still be checked to
  // reject a key that falls between two entries.
  if (it == end || it->first != key) return std::nullopt;
  return std::string(it->second);
}

// Parses the value as a MIME type the way the MIME Sniffing Standard does:
// "type/subtype" made of token characters, then parameters whose names are
// matched without regard to ASCII case; the first "charset" parameter counts.
// Only the whole value's ends and the subtype's end are trimmed, so white space
// after the type or before the subtype makes the value no MIME type at all.
std::optional<std::string> charset_of(std::string_view content_type) {
  // Example: text/plain; Charset="latin1" parses as type text and subtype plain, and returns
  // latin1.
  const std::string_view s = trim(content_type, is_http_white_space);
  const std::size_t slash = s.find('/');
  // The type runs to the first "/" and must be a whole token, so "text /plain" fails on its space.
  if (slash == std::string_view::npos || !is_token(s.substr(0, slash))) return std::nullopt;
  std::size_t pos = find_from(s, slash + 1, ";");
  // The subtype ends at the first ";" or at the end of the value.
  std::string_view subtype = s.substr(slash + 1, pos - slash - 1);
  while (!subtype.empty() && is_http_white_space(subtype.back())) subtype.remove_suffix(1);
  if (!is_token(subtype)) return std::nullopt;

  while (pos < s.size()) {
    // Skips the ";" and then the white space before the parameter name.
    ++pos;  // the ";"
    while (pos < s.size() && is_http_white_space(s[pos])) ++pos;
    const std::size_t name_end = find_from(s, pos, ";=");
    // Only the start of the name is trimmed, so in "charset =utf-8" the name is "charset " and
    // does not count.
    const std::string name = casing::ascii_lower(s.substr(pos, name_end - pos));
    pos = name_end;
    // A name with no "=" before the next ";" is skipped.
    if (pos < s.size() && s[pos] == ';') continue;
    // A name that runs to the end with no "=" ends the parsing.
    if (pos >= s.size()) break;
    ++pos;  // the "="
    std::string value;
    if (pos < s.size() && s[pos] == '"') {
      value = read_quoted(s, pos);
      // Anything after the closing quotation mark up to the next ";" is dropped.
      pos = find_from(s, pos, ";");
    } else {
      const std::size_t value_end = find_from(s, pos, ";");
      std::string_view raw = s.substr(pos, value_end - pos);
      while (!raw.empty() && is_http_white_space(raw.back())) raw.remove_suffix(1);
      value = std::string(raw);
      pos = value_end;
      // An empty unquoted value is skipped. An empty quoted value is kept, and if it belongs to
      // charset it is returned as "".
      if (value.empty()) continue;
    }
    // A charset whose value holds a refused byte is passed over, and a later charset parameter can
    // still be returned.
    if (name == "charset" && std::all_of(value.begin(), value.end(), is_quoted_string_char)) {
      return value;
    }
  }
  return std::nullopt;
}

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  // The byte-order marks are checked before the header and win over any charset. The mark is cut
  // off before decoding.
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode(bytes.substr(3), "UTF-8");
  // The two-byte marks are tested only after the three-byte one.
  if (bytes.starts_with("\xFE\xFF")) return decode(bytes.substr(2), "UTF-16BE");
  if (bytes.starts_with("\xFF\xFE")) return decode(bytes.substr(2), "UTF-16LE");
  std::optional<std::string> name;
  // An unknown label gives no name, which falls back on UTF-8 just as a missing charset does.
  if (auto charset = charset_of(content_type)) name = lookup_label(*charset);
  return decode(bytes, name.value_or("UTF-8"));
}

// Names are the standard's own, matched exactly; any other name decodes as UTF-8.
std::string decode(std::string_view bytes, std::string_view encoding_name) {
  const std::string_view n = encoding_name;
  // The endianness flag is true only for the big-endian name.
  if (n == "UTF-16LE" || n == "UTF-16BE") return decode_utf16(bytes, n == "UTF-16BE");
  // A nonempty input collapses into a single replacement character, and an empty input stays
  // empty.
  if (n == "replacement") return bytes.empty() ? "" : "\xEF\xBF\xBD";
  if (n == "x-user-defined") return decode_x_user_defined(bytes);
  // GBK shares the gb18030 decoder.
  if (n == "gb18030" || n == "GBK") return legacy::decode_gb18030(bytes);
  if (n == "Big5") return legacy::decode_big5(bytes);
  if (n == "EUC-JP") return legacy::decode_euc_jp(bytes);
  if (n == "ISO-2022-JP") return legacy::decode_iso_2022_jp(bytes);
  if (n == "Shift_JIS") return legacy::decode_shift_jis(bytes);
  if (n == "EUC-KR") return legacy::decode_euc_kr(bytes);
  // A null table pointer means the name has no single-byte table, and the name falls through.
  if (const auto* table = legacy::single_byte_table(n)) return decode_single_byte(bytes, *table);
  // "UTF-8" itself and every unrecognised name land here.
  return text::utf8_lossy(bytes);
}

}  // namespace qv::encoding
