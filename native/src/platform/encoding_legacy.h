#pragma once
// Internal to the encoding module: the legacy decoders of the Encoding Standard
// and the index tables they look code points up in.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::encoding::legacy {

// Marks a pointer that the index leaves without a code point.
inline constexpr char32_t kNone = 0xFFFFFFFF;

// Collects decoded code points as UTF-8; every decoder error is one U+FFFD.
class Output {
 public:
  explicit Output(std::size_t size_hint) { text_.reserve(size_hint); }
  void put(char32_t cp);
  void error() { put(0xFFFD); }
  void put_or_error(char32_t cp) { cp == kNone ? error() : put(cp); }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// An index as the build turned it into an array: pointers first..first+size-1
// hold the low 16 bits of their code point, 0 where the index has none. The one
// index that reaches beyond the BMP (Big5) does so in a single plane, so a bit per
// pointer in `astral` adds `astral_plane`; nullptr when no code point needs it.
struct PointerIndex {
  std::uint32_t first;
  std::uint32_t size;
  const std::uint16_t* low;
  const std::uint32_t* astral;
  char32_t astral_plane;

  // The code point for the pointer, kNone outside the index or where it has none.
  char32_t at(std::size_t pointer) const {
    const std::size_t i = pointer - first;  // wraps below `first`
    if (i >= size) return kNone;
    const char32_t cp = low[i];
    if (astral != nullptr && (astral[i / 32] >> (i % 32) & 1) != 0) return astral_plane | cp;
    return cp == 0 ? kNone : cp;
  }
};

// Code points for bytes 0x80..0xFF of a single-byte encoding, 0 where it has none.
using SingleByteIndex = std::array<std::uint16_t, 128>;

// The gb18030 four-byte ranges: each pointer's first code point, by ascending pointer.
struct RangesIndex {
  const std::uint32_t* pointers;
  const std::uint32_t* code_points;
  std::size_t size;
};

// The standard's indexes, defined by the source that the build generates from the
// index files in encoding-index/ (tools/gen_encoding_index.cpp).
namespace index {
extern const PointerIndex big5;
extern const PointerIndex euc_kr;
extern const PointerIndex gb18030;
extern const PointerIndex jis0208;
extern const PointerIndex jis0212;
extern const RangesIndex gb18030_ranges;
extern const SingleByteIndex ibm866;
extern const SingleByteIndex iso_8859_2;
extern const SingleByteIndex iso_8859_3;
extern const SingleByteIndex iso_8859_4;
extern const SingleByteIndex iso_8859_5;
extern const SingleByteIndex iso_8859_6;
extern const SingleByteIndex iso_8859_7;
extern const SingleByteIndex iso_8859_8;
extern const SingleByteIndex iso_8859_10;
extern const SingleByteIndex iso_8859_13;
extern const SingleByteIndex iso_8859_14;
extern const SingleByteIndex iso_8859_15;
extern const SingleByteIndex iso_8859_16;
extern const SingleByteIndex koi8_r;
extern const SingleByteIndex koi8_u;
extern const SingleByteIndex macintosh;
extern const SingleByteIndex windows_874;
extern const SingleByteIndex windows_1250;
extern const SingleByteIndex windows_1251;
extern const SingleByteIndex windows_1252;
extern const SingleByteIndex windows_1253;
extern const SingleByteIndex windows_1254;
extern const SingleByteIndex windows_1255;
extern const SingleByteIndex windows_1256;
extern const SingleByteIndex windows_1257;
extern const SingleByteIndex windows_1258;
extern const SingleByteIndex x_mac_cyrillic;
}  // namespace index

// The index of a single-byte encoding by its name; nullptr for a name that is not one.
const SingleByteIndex* single_byte_table(std::string_view name);

// The gb18030 four-byte sequences' code point for a pointer; kNone where there is none.
char32_t index_gb18030_ranges(std::uint32_t pointer);

std::string decode_gb18030(std::string_view bytes);
std::string decode_big5(std::string_view bytes);
std::string decode_euc_jp(std::string_view bytes);
std::string decode_iso_2022_jp(std::string_view bytes);
std::string decode_shift_jis(std::string_view bytes);
std::string decode_euc_kr(std::string_view bytes);

}  // namespace qv::encoding::legacy
