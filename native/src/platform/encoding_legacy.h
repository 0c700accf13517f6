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

// Code points for bytes 0x80..0xFF of a single-byte encoding (kNone where the
// byte has none); nullptr for a name that is not a single-byte encoding.
const std::array<char32_t, 128>* single_byte_table(std::string_view name);

// The multi-byte indexes, by pointer; kNone outside the table or where empty.
char32_t index_jis0208(std::size_t pointer);
char32_t index_jis0212(std::size_t pointer);
char32_t index_euc_kr(std::size_t pointer);
char32_t index_big5(std::size_t pointer);
char32_t index_gb18030(std::size_t pointer);
char32_t index_gb18030_ranges(std::uint32_t pointer);

std::string decode_gb18030(std::string_view bytes);
std::string decode_big5(std::string_view bytes);
std::string decode_euc_jp(std::string_view bytes);
std::string decode_iso_2022_jp(std::string_view bytes);
std::string decode_shift_jis(std::string_view bytes);
std::string decode_euc_kr(std::string_view bytes);

}  // namespace qv::encoding::legacy
