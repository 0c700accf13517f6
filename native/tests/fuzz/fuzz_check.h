#pragma once
// What every fuzz target needs besides the code it drives: a check that stops the
// run with a readable account of the input, and a UTF-8 test that shares nothing
// with the platform's own decoder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qv::fuzz {

// Bytes as a C string literal, so a failing input can be pasted into a test table.
inline std::string literal(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      // Always close the literal after an escape, so a following hex digit is not
      // read as part of it.
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
      out += "\" \"";
    }
  }
  return out + "\"";
}

// Ends the run as a crash, which libFuzzer reports with the input saved.
[[noreturn]] inline void failed(const std::string& what) {
  std::fprintf(stderr, "\n==== fuzz check failed: %s\n", what.c_str());
  std::abort();
}

// The account is built only when the check fails: checks run for every byte of
// every input, and building the text each time would be most of the run.
#define FUZZ_CHECK(condition, account)             \
  do {                                             \
    if (!(condition)) ::qv::fuzz::failed(account); \
  } while (false)

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence. Returns the offset of the first
// fault, or npos.
inline std::size_t utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    if (i + length > s.size()) return i;
    auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < low || second > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      auto next = static_cast<unsigned char>(s[i + k]);
      if (next < 0x80 || next > 0xBF) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

inline bool is_utf8(std::string_view s) { return utf8_fault(s) == std::string_view::npos; }

}  // namespace qv::fuzz
