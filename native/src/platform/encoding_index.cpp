// The index tables of the legacy encodings. ICU's converters hold the same
// mappings for nearly every byte sequence, so each table is filled once, on first
// use, by asking ICU for every pointer; the places where the Encoding Standard
// maps differently are corrected below.
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/encoding_legacy.h"
#include "platform/text.h"

namespace qv::encoding::legacy {
namespace {

using Table = std::vector<char32_t>;

class Converter {
 public:
  explicit Converter(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    conv_ = ucnv_open(name, &status);
    if (U_FAILURE(status)) {
      conv_ = nullptr;
      return;
    }
    ucnv_setToUCallBack(conv_, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (conv_ != nullptr) ucnv_close(conv_);
  }

  // The one code point that ICU maps the whole sequence to, or kNone.
  char32_t one(const std::string& bytes) {
    if (conv_ == nullptr) return kNone;
    UChar units[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(conv_, units, 8, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status) || n < 1 || n > 2) return kNone;
    int32_t at = 0;
    UChar32 cp;
    U16_NEXT(units, at, n, cp);
    if (at != n || U_IS_SURROGATE(cp)) return kNone;
    return static_cast<char32_t>(cp);
  }

 private:
  UConverter* conv_ = nullptr;
};

bool is_private_use(char32_t cp) { return cp >= 0xE000 && cp <= 0xF8FF; }

// Fills a table of `size` pointers, each turned into its byte sequence by
// bytes_of. The standard's indexes hold no private-use code points except in
// gb18030, so those that ICU reports elsewhere become empty.
template <class BytesOf>
Table build(const char* icu_name, std::size_t size, BytesOf bytes_of, bool keep_private_use) {
  Converter conv(icu_name);
  Table table(size, kNone);
  for (std::size_t p = 0; p < size; ++p) {
    char32_t cp = conv.one(bytes_of(p));
    if (!keep_private_use && is_private_use(cp)) cp = kNone;
    table[p] = cp;
  }
  return table;
}

std::string two(std::size_t lead, std::size_t trail) {
  return {static_cast<char>(lead), static_cast<char>(trail)};
}

char32_t at(const Table& table, std::size_t pointer) {
  return pointer < table.size() ? table[pointer] : kNone;
}

// --- single-byte encodings ---------------------------------------------------

struct SingleByteSource {
  const char* name;
  const char* icu;
};

constexpr SingleByteSource kSingleByte[] = {
    {"IBM866", "IBM866"},           {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},   {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},   {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"}, {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"}, {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},           {"macintosh", "macintosh"},
    {"windows-874", "windows-874"}, {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"}, {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
};

// ISO-8859-16 is missing from the ICU data that Debian ships; its upper half
// after the C1 controls, from 0xA0.
constexpr char32_t kIso8859_16High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// Where the standard's single-byte indexes differ from ICU's tables.
struct ByteFix {
  const char* name;
  std::uint8_t byte;
  char32_t cp;
};

constexpr ByteFix kByteFixes[] = {
    {"KOI8-U", 0xAE, 0x045E},       {"KOI8-U", 0xBE, 0x040E},
    {"windows-1255", 0xCA, 0x05BA}, {"windows-1253", 0xAA, kNone},
    {"windows-874", 0xDB, kNone},   {"windows-874", 0xDC, kNone},
    {"windows-874", 0xDD, kNone},   {"windows-874", 0xDE, kNone},
    {"windows-874", 0xFC, kNone},   {"windows-874", 0xFD, kNone},
    {"windows-874", 0xFE, kNone},   {"windows-874", 0xFF, kNone},
};

using HighHalf = std::array<char32_t, 128>;

std::map<std::string, HighHalf, std::less<>> build_single_byte() {
  std::map<std::string, HighHalf, std::less<>> tables;
  for (const auto& source : kSingleByte) {
    Converter conv(source.icu);
    HighHalf& table = tables[source.name];
    for (std::size_t b = 0; b < 128; ++b) table[b] = conv.one(std::string(1, static_cast<char>(0x80 + b)));
  }
  HighHalf& latin10 = tables["ISO-8859-16"];
  for (std::size_t b = 0; b < 32; ++b) latin10[b] = static_cast<char32_t>(0x80 + b);
  for (std::size_t b = 32; b < 128; ++b) latin10[b] = kIso8859_16High[b - 32];
  for (const auto& fix : kByteFixes) tables[fix.name][fix.byte - 0x80] = fix.cp;
  return tables;
}

// --- multi-byte indexes --------------------------------------------------------

// Shift_JIS byte pairs cover the whole jis0208 index, the IBM extensions after
// row 94 included.
Table build_jis0208() {
  return build("windows-31j", 11280, [](std::size_t p) {
    std::size_t lead = p / 188, trail = p % 188;
    return two(lead < 0x1F ? lead + 0x81 : lead + 0xC1, trail < 0x3F ? trail + 0x40 : trail + 0x41);
  }, false);
}

Table build_jis0212() {
  return build("EUC-JP", 94 * 94, [](std::size_t p) {
    return std::string(1, '\x8F') + two(0xA1 + p / 94, 0xA1 + p % 94);
  }, false);
}

Table build_euc_kr() {
  return build("windows-949", 126 * 190, [](std::size_t p) { return two(0x81 + p / 190, 0x41 + p % 190); }, false);
}

Table build_big5() {
  return build("ibm-1375_P100-2008", 126 * 157, [](std::size_t p) {
    std::size_t trail = p % 157;
    return two(0x81 + p / 157, trail < 0x3F ? trail + 0x40 : trail + 0x62);
  }, false);
}

// ICU follows GB18030-2005; the standard has since taken 18 two-byte mappings of
// GB18030-2022 that replace private-use code points.
constexpr std::pair<char32_t, char32_t> kGb18030_2022[] = {
    {0xE78D, 0xFE10}, {0xE78E, 0xFE12}, {0xE78F, 0xFE11}, {0xE790, 0xFE13}, {0xE791, 0xFE14},
    {0xE792, 0xFE15}, {0xE793, 0xFE16}, {0xE794, 0xFE17}, {0xE795, 0xFE18}, {0xE796, 0xFE19},
    {0xE81E, 0x9FB4}, {0xE826, 0x9FB5}, {0xE82B, 0x9FB6}, {0xE82C, 0x9FB7}, {0xE832, 0x9FB8},
    {0xE843, 0x9FB9}, {0xE854, 0x9FBA}, {0xE864, 0x9FBB}};

Table build_gb18030() {
  Table table = build("gb18030", 126 * 190, [](std::size_t p) {
    std::size_t trail = p % 190;
    return two(0x81 + p / 190, trail < 0x3F ? trail + 0x40 : trail + 0x41);
  }, true);
  for (char32_t& cp : table) {
    for (const auto& [old_cp, new_cp] : kGb18030_2022) {
      if (cp == old_cp) cp = new_cp;
    }
  }
  return table;
}

// Four-byte sequences below the supplementary planes, by pointer.
Table build_gb18030_ranges() {
  return build("gb18030", 39420, [](std::size_t p) {
    std::string bytes(4, '\0');
    bytes[3] = static_cast<char>(0x30 + p % 10);
    bytes[2] = static_cast<char>(0x81 + p / 10 % 126);
    bytes[1] = static_cast<char>(0x30 + p / 1260 % 10);
    bytes[0] = static_cast<char>(0x81 + p / 12600);
    return bytes;
  }, true);
}

}  // namespace

void Output::put(char32_t cp) { text::append_utf8(text_, cp); }

const std::array<char32_t, 128>* single_byte_table(std::string_view name) {
  static const auto tables = build_single_byte();
  auto it = tables.find(name);
  return it == tables.end() ? nullptr : &it->second;
}

char32_t index_jis0208(std::size_t pointer) {
  static const Table table = build_jis0208();
  return at(table, pointer);
}

char32_t index_jis0212(std::size_t pointer) {
  static const Table table = build_jis0212();
  return at(table, pointer);
}

char32_t index_euc_kr(std::size_t pointer) {
  static const Table table = build_euc_kr();
  return at(table, pointer);
}

char32_t index_big5(std::size_t pointer) {
  static const Table table = build_big5();
  return at(table, pointer);
}

char32_t index_gb18030(std::size_t pointer) {
  static const Table table = build_gb18030();
  return at(table, pointer);
}

char32_t index_gb18030_ranges(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return kNone;
  if (pointer >= 189000) return 0x10000 + pointer - 189000;
  if (pointer == 7457) return 0xE7C7;
  static const Table table = build_gb18030_ranges();
  return at(table, pointer);
}

}  // namespace qv::encoding::legacy
