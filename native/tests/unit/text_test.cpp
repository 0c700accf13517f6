/*
 * Checks the UTF-8 helpers against fixed tables and random input. utf8_lossy must put U+FFFD in
 * place of each ill-formed stretch of bytes, and is_valid_utf8 must agree with it: an input is
 * valid exactly when repair leaves it unchanged. append_utf8 must encode one code point after
 * existing text. trim_white_space must strip white-space characters from both ends while leaving
 * invalid bytes in place. Failure messages give only the input's byte count, not its raw bytes.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using qv::text::append_utf8;
using qv::text::is_valid_utf8;
using qv::text::trim_white_space;
using qv::text::utf8_lossy;

// The three-byte UTF-8 form of U+FFFD, as the append_utf8 table below pairs them; each expected
// replacement in the lossy cases is one copy of it.
const std::string R = "\xEF\xBF\xBD";

// One repair case: the raw input bytes and the exact bytes utf8_lossy must return for them.
struct LossyCase {
  std::string in;
  std::string out;
};

// A maximal subpart is the longest prefix that could still start a valid sequence. So the
// truncated \xE2\x82 gives one replacement, while \xE0\x80\xAF gives three, because 80 can never
// follow E0 and each byte then stands alone.
TEST(Utf8LossyTest, ReplacesEachMaximalSubpart) {
  // The cases of the Unicode Standard's "U+FFFD substitution of maximal subparts"
  // table, plus the boundaries of every lead byte.
  const std::vector<LossyCase> cases = {
      {"", ""},
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80", R},
      {"\xBF", R},
      {"\xC0\xAF", R + R},
      {"\xC1\xBF", R + R},
      {"\xE0\x80\xAF", R + R + R},
      {"\xE0\x9F\xBF", R + R + R},
      {"\xED\xA0\x80", R + R + R},  // a surrogate
      {"\xF0\x80\x80\xAF", R + R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF", R},
      {"\xE2\x82", R},               // truncated at the end: one replacement
      {"\xF0\x9F\x98", R},
      {"\xE2\x82" "A", R + "A"},      // cut short by an ASCII byte, which is kept
      {"\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"\xF0\x9F" "\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      {"a\x80" "b", "a" + R + "b"},
      {std::string("\0x", 2), std::string("\0x", 2)},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  // Each case also checks the validity test: an input counts as valid only when repair returns it
  // unchanged, which ties is_valid_utf8 to utf8_lossy.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << "input of " << c.in.size() << " bytes";
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << "input of " << c.in.size() << " bytes";
  }
}

// F4 8F BF BF is the encoding the append table gives for 0x10FFFF, so the top scalar value must
// pass. ED BF BF shares its lead byte with the surrogate case above and must be refused.
TEST(Utf8LossyTest, KeepsTheLargestScalarValue) {
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
  EXPECT_TRUE(is_valid_utf8("\xED\x9F\xBF"));
  EXPECT_TRUE(is_valid_utf8("\xEE\x80\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));
}

// The fixed seed makes any failure repeat. Each round builds 0 to 11 bytes, about half of them
// drawn from 0x80..0xFF. It then checks that repair yields valid text, that a second repair
// changes nothing, and that repair alters the input exactly when the input was invalid.
TEST(Utf8LossyTest, RandomInputComesOutValidAndValidInputUnchanged) {
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(rng() % 12, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 2 ? 0x80 + rng() % 0x80 : rng() % 256);
    const std::string fixed = utf8_lossy(bytes);
    ASSERT_TRUE(is_valid_utf8(fixed));
    ASSERT_EQ(utf8_lossy(fixed), fixed);
    ASSERT_EQ(fixed == bytes, is_valid_utf8(bytes));
  }
}

// Code points sit at both ends of each encoded length from one to four bytes; for example, 0x7FF
// is the last two-byte value and 0x800 the first three-byte one. The "ab" prefix shows the bytes
// are appended, not written over the string.
TEST(AppendUtf8Test, EncodesEachLengthAtItsBounds) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "ab";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "ab" + c.bytes) << std::hex << static_cast<unsigned long>(c.cp);
  }
}

// Each character is placed at both ends and between x and y. The result therefore shows that inner
// white space survives and that repeated trailing copies are all removed.
TEST(TrimWhiteSpaceTest, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  const std::vector<std::string> white = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  // Pins the list's length, so an entry dropped from the table fails the test instead of quietly
  // shrinking coverage.
  ASSERT_EQ(white.size(), 25u);
  for (const auto& w : white) {
    EXPECT_EQ(trim_white_space(w + "x" + w + "y" + w + w), "x" + w + "y")
        << "white space of " << w.size() << " bytes";
    // A string made only of white space trims to empty.
    EXPECT_EQ(trim_white_space(w), "");
  }
}

TEST(TrimWhiteSpaceTest, KeepsCharactersWithoutTheProperty) {
  // Zero width space, zero width no-break space, Mongolian vowel separator, the
  // information separators U+001C..U+001F and the next-door neighbours.
  const std::vector<std::string> kept = {
      "\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E", "\x1C", "\x1F", "\x08",
      "\x0E",         "\xC2\x84",     "\xC2\xA1",     "\xE2\x80\x8C", "\xE2\x80\xB0",
      "\xE2\x81\xA0", "\xE3\x80\x81", "\xE1\x9A\x81"};
  // Each character sits between ASCII spaces; only the spaces may go, which shows the character
  // itself is not treated as white space.
  for (const auto& k : kept) {
    EXPECT_EQ(trim_white_space(" " + k + " "), k) << "character of " << k.size() << " bytes";
  }
}

TEST(TrimWhiteSpaceTest, LeavesInvalidBytesAlone) {
  // Trimming stops at an invalid byte: in the second case the trailing E2 80 80, which is in the
  // white-space list, is removed, while the stray \x80 before it is kept.
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_white_space("\x80\xE2\x80\x80"), "\x80");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("a b"), "a b");
}

}  // namespace
