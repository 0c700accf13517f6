/*
 * Tests the qv::encoding functions. lookup_label turns a label into an encoding name. charset_of
 * reads the charset parameter from a media type. decode_body picks the encoding from a byte order
 * mark, then the charset label, then UTF-8. decode turns bytes in a named encoding into UTF-8. The
 * tests take names and labels from encodings.json, and take each multi-byte and single-byte
 * mapping from the index files. PointerCheck runs many sequences through decode and gathers the
 * first mismatches into one failure message.
 */
#include "platform/encoding.h"

#include "platform/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qv::encoding::charset_of;
using qv::encoding::decode;
using qv::encoding::decode_body;
using qv::encoding::lookup_label;

// These are the UTF-8 bytes expected for each decoding error. The index section below names this
// U+FFFD. One R stands for one error, however many input bytes that error spans.
const std::string R = "\xEF\xBF\xBD";

// Parses encodings.json from the directory the build passes as QV_TESTDATA_DIR. The file is an
// array of groups, each with a "heading" and an "encodings" list of entries carrying "name" and
// "labels". It is reread by every test that calls this. A missing or malformed file makes parse
// throw, which fails the test.
nlohmann::json standard_encodings() {
  std::ifstream file(QV_TESTDATA_DIR "/encodings.json");
  return nlohmann::json::parse(file);
}

// Upper-cases ASCII letters only, so bytes above 0x7F pass unchanged. Used to show that label
// lookup ignores ASCII case.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

TEST(LookupLabelTest, EveryLabelOfTheStandard) {
  int labels = 0;
  for (const auto& group : standard_encodings()) {
    for (const auto& enc : group["encodings"]) {
      const std::string name = enc["name"];
      for (const auto& label_json : enc["labels"]) {
        const std::string label = label_json;
        ++labels;
        EXPECT_EQ(lookup_label(label), name) << "label '" << label << "'";
        EXPECT_EQ(lookup_label(upper(label)), name) << "label '" << upper(label) << "'";
        // The padding uses tab, LF, FF, CR and space on both sides. UnknownLabels shows that a
        // vertical tab is not trimmed, so the padding stays within these five.
        EXPECT_EQ(lookup_label("\t\n\f\r " + label + " \r\n"), name) << "label '" << label << "' padded";
      }
    }
  }
  // This total guards against a truncated or reshaped JSON file letting the loops run over fewer
  // labels and still pass.
  EXPECT_EQ(labels, 228);
}

TEST(LookupLabelTest, UnknownLabels) {
  // Each near miss must be rejected: a no-break space or non-ASCII hyphen inside the label, a
  // vertical tab at either end, trailing punctuation or text, or a label that merely resembles a
  // real one.
  for (const std::string label :
       {"", " ", "utf-7", "utf8 x", "utf-8;", "\vutf-8", "utf-8\v", "latin-1", "iso-8859-1x", "x-mac-roma",
        "unicode-1-1-utf-8\xC2\xA0", "UTF\xE2\x80\x90" "8", "gb_2312-81", "koi9"}) {
    EXPECT_EQ(lookup_label(label), std::nullopt) << "label '" << label << "'";
  }
  // Built with an explicit length so the NUL stays part of the string. The lookup must therefore
  // compare the whole length rather than stop at the NUL.
  EXPECT_EQ(lookup_label(std::string("utf-8\0", 6)), std::nullopt);
}

TEST(CharsetOfTest, ParsesTheMediaType) {
  struct Case {
    std::string content_type;
    std::optional<std::string> charset;
  };
  // Rules these cases pin down: the first usable charset wins. An empty unquoted value is skipped,
  // but an empty quoted one counts and gives "". Inside quotes a backslash takes the next byte
  // literally, and an unterminated quote runs to the end. An unquoted value loses trailing
  // whitespace only, so "= x " gives " x". A parameter with a bad name or a control byte is
  // skipped and the search goes on. Type and subtype must both be non-empty tokens.
  const std::vector<Case> cases = {
      {"text/plain; charset=UTF-8", "UTF-8"},
      {"text/plain;charset=\"utf-16le\"", "utf-16le"},
      {"TEXT/Plain; CHARSET=latin1", "latin1"},
      {"text/plain; charset=a; charset=b", "a"},
      {"text/plain; charset=; charset=b", "b"},
      {"text/plain; charset=\"\"; charset=b", ""},
      {"text/plain; charset=\"a\\\"b\\\\\"", "a\"b\\"},
      {"text/plain; charset=\"unterminated", "unterminated"},
      {"text/plain; charset=\"x\" junk; y=z", "x"},
      {"text/plain; charset=\"x\";charset=y", "x"},
      {"text/plain; charset= x ", " x"},
      {" \t text/plain ;charset=utf-8 \r\n", "utf-8"},
      {"text/plain; foo; charset=x", "x"},
      {"text/plain; ch@rset=x; charset=y", "y"},
      {"text/plain; charset=x\x01y; charset=z", "z"},
      {"text/plain; charset=caf\xE9", "caf\xE9"},
      {"text/plain ;charset=gbk", "gbk"},
      {"text/plain\t; charset=gbk", "gbk"},
      {"*/*; charset=koi8-r", "koi8-r"},
      {"text/plain", std::nullopt},
      {"text/plain;", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain; charset=", std::nullopt},
      {"text/plain; charsets=utf-8", std::nullopt},
      {"text; charset=utf-8", std::nullopt},
      {"/plain; charset=utf-8", std::nullopt},
      {"text/; charset=utf-8", std::nullopt},
      {"text/ ; charset=utf-8", std::nullopt},
      // Whitespace is trimmed after the subtype only, never before it or after the type.
      {"text/ plain;charset=gbk", std::nullopt},
      {"text/\tplain; charset=gbk", std::nullopt},
      {"text /plain;charset=gbk", std::nullopt},
      {"text\t/plain;charset=gbk", std::nullopt},
      {"text/pl\xE9in; charset=gbk", std::nullopt},
      {"t\xE9xt/plain; charset=gbk", std::nullopt},
      {"te xt/plain; charset=utf-8", std::nullopt},
      {"text/pl\"ain; charset=utf-8", std::nullopt},
      {"text/pl ain; charset=utf-8", std::nullopt},
      {"charset=utf-8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(charset_of(c.content_type), c.charset) << "content type '" << c.content_type << "'";
  }
}

TEST(DecodeBodyTest, ByteOrderMarkOverridesTheCharsetAndIsRemoved) {
  // The UTF-8 mark overrides the declared windows-1252, so the rest is read as UTF-8 and the mark
  // itself is dropped. A body holding only the mark decodes to an empty string.
  EXPECT_EQ(decode_body("\xEF\xBB\xBFh\xC3\xA9", "text/plain; charset=windows-1252"), "h\xC3\xA9");
  EXPECT_EQ(decode_body("\xEF\xBB\xBF", "text/plain"), "");
  // "hi€" in UTF-16LE, declared as UTF-8.
  EXPECT_EQ(decode_body(std::string("\xFF\xFEh\0i\0\xAC\x20", 8), "text/plain; charset=utf-8"), "hi\xE2\x82\xAC");
  EXPECT_EQ(decode_body(std::string("\xFE\xFF\0h\x20\xAC", 6), "text/plain; charset=shift_jis"), "h\xE2\x82\xAC");
  // With an empty content type, the mark alone still selects UTF-16LE. The two code units after it
  // form a surrogate pair and come out as one four-byte sequence.
  EXPECT_EQ(decode_body(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), ""), "\xF0\x9F\x98\x80");
  // Only the first mark counts; a second one is text.
  EXPECT_EQ(decode_body("\xEF\xBB\xBF\xEF\xBB\xBF" "a", ""), "\xEF\xBB\xBF" "a");
  // An incomplete mark is no mark.
  EXPECT_EQ(decode_body("\xEF\xBB", "text/plain; charset=iso-8859-1"), "\xC3\xAF\xC2\xBB");
  // A single byte declared as utf-16le has no mark and is an odd trailing byte, so it becomes
  // exactly one error.
  EXPECT_EQ(decode_body("\xFF", "text/plain; charset=utf-16le"), R);
}

TEST(DecodeBodyTest, CharsetChoosesTheEncoding) {
  // ISO-8859-1 and US-ASCII labels mean windows-1252.
  EXPECT_EQ(decode_body("\x80\x9F\xE9\x81", "text/plain; charset=ISO-8859-1"),
            "\xE2\x82\xAC\xC5\xB8\xC3\xA9\xC2\x81");
  EXPECT_EQ(decode_body("\x80", "text/plain; charset=us-ascii"), "\xE2\x82\xAC");
  // Any parseable media type carries a charset, not just text types. The quotes around latin1 are
  // removed before the label is looked up.
  EXPECT_EQ(decode_body("\xE4\xF6", "application/x-wireguard; charset=\"latin1\""), "\xC3\xA4\xC3\xB6");
  // The utf-16 label without a mark selects little-endian, so "h\0i\0" reads as the two code units
  // 'h' and 'i'.
  EXPECT_EQ(decode_body(std::string("h\0i\0", 4), "text/plain; charset=utf-16"), "hi");
  EXPECT_EQ(decode_body("\x93\xFA\x96\x7B", "text/plain; charset=Shift_JIS"), "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(decode_body("\xD6\xD0\xCE\xC4", "text/plain; charset=gb2312"), "\xE4\xB8\xAD\xE6\x96\x87");
}

TEST(DecodeBodyTest, Utf8WhenNothingElseApplies) {
  // Each content type here either fails to parse, has no charset, or names a label that
  // lookup_label rejects, so the body falls back to UTF-8. Valid text passes through, and a
  // sequence cut off at the end becomes one R.
  for (const std::string ct : {"", "text/plain", "text/plain; charset=nonsense", "garbage", "text/plain; charset=utf-7",
                               "text; charset=latin1"}) {
    EXPECT_EQ(decode_body("caf\xC3\xA9", ct), "caf\xC3\xA9") << "content type '" << ct << "'";
    EXPECT_EQ(decode_body("abc\xE2\x82", ct), "abc" + R) << "content type '" << ct << "'";
  }
  // 0xFF gives one error, and 0xC0 0xAF gives two, one per byte. The number of R follows the bad
  // bytes here, not the apparent sequences.
  EXPECT_EQ(decode_body("a\xFF" "b\xC0\xAF", ""), "a" + R + "b" + R + R);
  // Zero bytes decode to an empty string with no error, even in UTF-16.
  EXPECT_EQ(decode_body("", "text/plain; charset=utf-16be"), "");
  // A subtype that is not a token leaves no charset parameter to honour.
  EXPECT_EQ(decode_body("\xD6\xD0", "text/ plain;charset=gbk"), R + R);
  // Whitespace between the subtype and ';' is trimmed, so gbk applies and the two bytes form one
  // character.
  EXPECT_EQ(decode_body("\xD6\xD0", "text/plain ;charset=gbk"), "\xE4\xB8\xAD");
}

TEST(DecodeBodyTest, ReplacementAndUserDefined) {
  // The replacement encoding turns any non-empty input, whatever its bytes, into a single R. Empty
  // input gives nothing.
  EXPECT_EQ(decode_body("abc", "text/plain; charset=iso-2022-kr"), R);
  EXPECT_EQ(decode_body(std::string("\0\1", 2), "text/plain; charset=csiso2022kr"), R);
  EXPECT_EQ(decode_body("", "text/plain; charset=hz-gb-2312"), "");
  // x-user-defined keeps ASCII bytes as they are and turns each byte above 0x7F into its own
  // three-byte sequence.
  EXPECT_EQ(decode_body("A\x80\xFF", "text/plain; charset=x-user-defined"), "A\xEF\x9E\x80\xEF\x9F\xBF");
}

TEST(DecodeTest, AsciiIsAsciiAlmostEverywhere) {
  // Every encoding but three must pass this printable ASCII string unchanged. The replacement
  // encoding collapses it to one R. The two UTF-16 forms are skipped because they would pair the
  // bytes into code units.
  const std::string ascii = "Hello, world! 0123456789 ~{}|_^";
  for (const auto& group : standard_encodings()) {
    for (const auto& enc : group["encodings"]) {
      const std::string name = enc["name"];
      if (name == "replacement" || name == "UTF-16LE" || name == "UTF-16BE") continue;
      EXPECT_EQ(decode(ascii, name), ascii) << name;
    }
  }
  EXPECT_EQ(decode(ascii, "replacement"), R);
}

// Encodes one code point as UTF-8 through qv::text::append_utf8, giving the expected strings for
// the table-driven cases.
std::string utf8(char32_t cp) {
  std::string s;
  qv::text::append_utf8(s, cp);
  return s;
}

TEST(DecodeTest, Windows1252MapsEveryByte) {
  // Code points for bytes 0x80 through 0x9F, in byte order.
  const char32_t c1_row[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                               0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                               0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                               0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  for (int b = 0; b < 256; ++b) {
    // Below 0x80 and from 0xA0 up, the byte value is the code point. For example, byte 0x80 takes
    // c1_row[0] = 0x20AC, 0x9F takes c1_row[31] = 0x0178, and 0xE9 gives U+00E9.
    const char32_t expected = b < 0x80 ? b : b < 0xA0 ? c1_row[b - 0x80] : b;
    EXPECT_EQ(decode(std::string(1, static_cast<char>(b)), "windows-1252"), utf8(expected)) << "byte " << b;
  }
}

TEST(DecodeTest, SingleByteEncodings) {
  struct Case {
    const char* name;
    int byte;
    char32_t cp;  // 0xFFFD: the byte has no mapping
  };
  // These are spot checks. DecodeIndexTest below checks every high byte of each single-byte
  // encoding against its index.
  const std::vector<Case> cases = {
      {"IBM866", 0x1A, 0x001A},        {"IBM866", 0x1C, 0x001C},       {"IBM866", 0x7F, 0x007F},
      {"IBM866", 0x80, 0x0410},        {"IBM866", 0xFF, 0x00A0},       {"ISO-8859-2", 0xA1, 0x0104},
      {"ISO-8859-3", 0xA5, 0xFFFD},    {"ISO-8859-5", 0xF0, 0x2116},   {"ISO-8859-6", 0xC1, 0x0621},
      {"ISO-8859-6", 0xA1, 0xFFFD},    {"ISO-8859-7", 0xA4, 0x20AC},   {"ISO-8859-7", 0xD2, 0xFFFD},
      {"ISO-8859-8", 0xE0, 0x05D0},    {"ISO-8859-8-I", 0xE0, 0x05D0}, {"ISO-8859-8-I", 0xFD, 0x200E},
      {"ISO-8859-8", 0xBF, 0xFFFD},    {"ISO-8859-10", 0xFF, 0x0138},  {"ISO-8859-13", 0xFF, 0x2019},
      {"ISO-8859-14", 0xA1, 0x1E02},   {"ISO-8859-15", 0xA4, 0x20AC},  {"ISO-8859-16", 0x80, 0x0080},
      {"ISO-8859-16", 0xA4, 0x20AC},   {"ISO-8859-16", 0xAA, 0x0218},  {"ISO-8859-16", 0xDE, 0x021A},
      {"ISO-8859-16", 0xFF, 0x00FF},   {"KOI8-R", 0xC1, 0x0430},       {"KOI8-U", 0xAE, 0x045E},
      {"KOI8-U", 0xBE, 0x040E},        {"KOI8-U", 0xAD, 0x0491},       {"macintosh", 0xDB, 0x20AC},
      {"macintosh", 0xF0, 0xF8FF},     {"windows-874", 0xA1, 0x0E01},  {"windows-874", 0xDB, 0xFFFD},
      {"windows-874", 0xFF, 0xFFFD},   {"windows-874", 0x81, 0x0081},  {"windows-1250", 0x8A, 0x0160},
      {"windows-1250", 0x81, 0x0081},  {"windows-1251", 0xC0, 0x0410}, {"windows-1251", 0x98, 0x0098},
      {"windows-1253", 0xAA, 0xFFFD},  {"windows-1253", 0xC1, 0x0391}, {"windows-1254", 0xD0, 0x011E},
      {"windows-1255", 0xCA, 0x05BA},  {"windows-1255", 0xD9, 0xFFFD}, {"windows-1256", 0x81, 0x067E},
      {"windows-1257", 0xA1, 0xFFFD},  {"windows-1257", 0xC0, 0x0104}, {"windows-1258", 0xD2, 0x0309},
      {"x-mac-cyrillic", 0x80, 0x0410}, {"x-mac-cyrillic", 0xFF, 0x20AC},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(std::string(1, static_cast<char>(c.byte)), c.name), utf8(c.cp))
        << c.name << " byte 0x" << std::hex << c.byte;
  }
}

TEST(DecodeTest, Utf16) {
  using S = std::string;
  // UTF-16LE puts the low byte of each code unit first, so 0xAC 0x20 is the unit 0x20AC.
  EXPECT_EQ(decode(S("h\0\xAC\x20", 4), "UTF-16LE"), "h\xE2\x82\xAC");
  EXPECT_EQ(decode(S("\0h\x20\xAC", 4), "UTF-16BE"), "h\xE2\x82\xAC");
  EXPECT_EQ(decode(S("\x3D\xD8\x00\xDE", 4), "UTF-16LE"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode(S("\x3D\xD8" "a\0", 4), "UTF-16LE"), R + "a");     // lead then a letter
  // An unpaired lead followed by a full pair gives one error, and the pair still decodes. The
  // second lead must not be swallowed as a trail.
  EXPECT_EQ(decode(S("\x3D\xD8\x3D\xD8\x00\xDE", 6), "UTF-16LE"), R + "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode(S("\x00\xDE" "a\0", 4), "UTF-16LE"), R + "a");     // trail alone
  EXPECT_EQ(decode(S("a\0\x3D\xD8", 4), "UTF-16LE"), "a" + R);        // lead at the end
  EXPECT_EQ(decode(S("a\0b", 3), "UTF-16LE"), "a" + R);                // odd byte
  EXPECT_EQ(decode(S("a\0\x3D\xD8" "b", 5), "UTF-16LE"), "a" + R);     // both at once: one error
  EXPECT_EQ(decode(S("\xFE\xFF", 2), "UTF-16BE"), "\xEF\xBB\xBF");     // a mark is text here
}

TEST(DecodeTest, ShiftJis) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\x93\xFA\x96\x7B\x8C\xEA", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},  // 日本語
      {"\xB1\xDF", "\xEF\xBD\xB1\xEF\xBE\x9F"},                              // half-width katakana
      {"\\~", "\\~"},
      {"\x80", "\xC2\x80"},
      {"\x81\x5F\x81\x60", "\xEF\xBC\xBC\xEF\xBD\x9E"},
      {"\xF0\x40", "\xEE\x80\x80"},                                          // user-defined area
      {"\xF9\xFC", "\xEE\x9D\x97"},
      {"\xFA\x40", "\xE2\x85\xB0"},                                          // IBM extension
      {"\x81\x20", R + " "},                                                 // ASCII after a lead stays
      {"\x81\xFD", R},                                                       // not a trail: one error
      {"\xA0", R},
      {"\xFD", R},
      {"a\x93", "a" + R},
      {"\x85\x40", R + "@"},                                                 // unassigned pair
  };
  // The message names only the input size, since the raw bytes may not print.
  for (const auto& c : cases) EXPECT_EQ(decode(c.in, "Shift_JIS"), c.out) << c.in.size() << " bytes";
}

TEST(DecodeTest, Gb18030AndGbk) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Every case must give the same output under both names, including the four-byte forms.
  const std::vector<Case> cases = {
      {"\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},    // 中文
      {"\x80", "\xE2\x82\xAC"},
      {"\x81\x30\x81\x30", "\xC2\x80"},
      {"\x95\x32\x82\x36", "\xF0\xA0\x80\x80"},             // U+20000
      {"\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"},             // U+10FFFF
      {"\x84\x31\xA4\x39", "\xEF\xBF\xBF"},                 // U+FFFF
      {"\x84\x31\xA5\x30", R},                              // between the two ranges
      {"\x81\x35\xF4\x37", "\xEE\x9F\x87"},                 // U+E7C7
      {"\xA8\xBC", "\xE1\xB8\xBF"},                         // U+1E3F
      {"\xA6\xD9\xA6\xDA\xFE\x59", "\xEF\xB8\x90\xEF\xB8\x92\xE9\xBE\xB4"},  // the 2022 mappings
      {"\xAA\xA1", "\xEE\x80\x80"},                         // user-defined area to private use
      {"\xA3\xA0", "\xE3\x80\x80"},                         // U+3000, not the private-use U+E5E5
      {"\x81\x7F", R + "\x7F"},
      {"\x81\x30\x20", R + "0 "},
      {"\x81\x30\x81\x20", R + "0" + R + " "},
      {"\x81\x30\x81", R},
      {"\xFF", R},
      {"\xD6", R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.in, "gb18030"), c.out) << c.in.size() << " bytes";
    EXPECT_EQ(decode(c.in, "GBK"), c.out) << c.in.size() << " bytes";
  }
}

TEST(DecodeTest, Big5) {
  EXPECT_EQ(decode("\xA4\xA4\xA4\xE5", "Big5"), "\xE4\xB8\xAD\xE6\x96\x87");
  // Each of these four pairs yields two code points, a letter and a combining mark.
  EXPECT_EQ(decode("\x88\x62\x88\x64\x88\xA3\x88\xA5", "Big5"),
            "\xC3\x8A\xCC\x84\xC3\x8A\xCC\x8C\xC3\xAA\xCC\x84\xC3\xAA\xCC\x8C");
  EXPECT_EQ(decode("\x87\x40", "Big5"), "\xE4\x8F\xB0");   // HKSCS U+43F0
  EXPECT_EQ(decode("\xC8\x7A", "Big5"), "\xF0\xA0\x83\x8C");  // U+200CC
  EXPECT_EQ(decode("\xF9\xFE", "Big5"), "\xEF\xBF\xAD");
  EXPECT_EQ(decode("\x88\x41", "Big5"), "\xE3\x87\x81");       // U+31C1, the trail byte taken with it
  EXPECT_EQ(decode("\xA3\xC0", "Big5"), "\xE2\x90\x80");       // U+2400
  EXPECT_EQ(decode("\xA3\xE1", "Big5"), "\xE2\x82\xAC");       // U+20AC
  // An unassigned pair with an ASCII trail gives an error and then the trail, read again.
  EXPECT_EQ(decode("\x81\x40", "Big5"), R + "@");
  EXPECT_EQ(decode("\xA4\x20", "Big5"), R + " ");
  // A trail of 0x80 is not ASCII, so it is consumed with the error instead of reread.
  EXPECT_EQ(decode("\xA4\x80", "Big5"), R);
  // Neither 0x80 nor 0xFF can start a pair, so each gives its own error.
  EXPECT_EQ(decode("\x80\xFF", "Big5"), R + R);
}

TEST(DecodeTest, EucJp) {
  EXPECT_EQ(decode("\xC6\xFC\xCB\xDC", "EUC-JP"), "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(decode("\x8E\xB1", "EUC-JP"), "\xEF\xBD\xB1");
  EXPECT_EQ(decode("\x8F\xB0\xA1", "EUC-JP"), "\xE4\xB8\x82");   // JIS X 0212
  EXPECT_EQ(decode("\xA1\xC0", "EUC-JP"), "\xEF\xBC\xBC");
  // The 0x8E prefix with a byte outside its range gives a single error.
  EXPECT_EQ(decode("\x8E\xE0", "EUC-JP"), R);
  // 0x8F followed by only one more byte is incomplete at the end of input: one error.
  EXPECT_EQ(decode("\x8F\xA1", "EUC-JP"), R);
  EXPECT_EQ(decode("\x8F\xF3\xA1", "EUC-JP"), R);   // JIS X 0212 has nothing there
  // The ASCII byte after the 0x8F prefix is reread, so it follows the error.
  EXPECT_EQ(decode("\x8F\xA2\x41", "EUC-JP"), R + "A");
  EXPECT_EQ(decode("\xC6" "a", "EUC-JP"), R + "a");
  EXPECT_EQ(decode("\xFF", "EUC-JP"), R);
}

TEST(DecodeTest, Iso2022Jp) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\x1B$BF|K\\\x1B(Babc", "\xE6\x97\xA5\xE6\x9C\xAC" "abc"},
      {"\x1B$@F|", "\xE6\x97\xA5"},
      {"\x1B(J\\~", "\xC2\xA5\xE2\x80\xBE"},
      {"\x1B(I1", "\xEF\xBD\xB1"},
      {"\x1B(B\x1B(Ba", R + "a"},        // two escapes with nothing between
      {"\x1B(Z", R + "(Z"},
      {"\x1B", R},
      {"\x1B$", R + "$"},
      {"a\x0E" "b", "a" + R + "b"},
      {"\x80", R},
      {"\x1B$BF", R},                     // a lead byte at the end
      {"\x1B$BF\x1B(Ba", R + "a"},
      {"\x1B$B\x20", R},
      {"\x1B(I\x60", R},
  };
  // Each input is a fresh decode, so every case starts in ASCII state.
  for (const auto& c : cases) EXPECT_EQ(decode(c.in, "ISO-2022-JP"), c.out) << c.in.size() << " bytes";
}

TEST(DecodeTest, EucKr) {
  EXPECT_EQ(decode("\xC7\xD1\xB1\xB9", "EUC-KR"), "\xED\x95\x9C\xEA\xB5\xAD");
  EXPECT_EQ(decode("\x81\x41", "EUC-KR"), "\xEA\xB0\x82");   // the extended Hangul of code page 949
  // An unmapped pair with a non-ASCII trail consumes both bytes into one error.
  EXPECT_EQ(decode("\xC9\xA1", "EUC-KR"), R);
  // An ASCII trail is put back, so the space follows the error.
  EXPECT_EQ(decode("\xC7\x20", "EUC-KR"), R + " ");
  EXPECT_EQ(decode("\xC7", "EUC-KR"), R);
  EXPECT_EQ(decode("\x80", "EUC-KR"), R);
}

// Random input, weighted towards the bytes that steer the decoders' states, must
// always come out as valid UTF-8 and never make a decoder lose its place.
TEST(DecodeTest, AnyBytesGiveValidUtf8) {
  // Escape and shift bytes, prefixes, and the first and last bytes of lead and trail ranges. These
  // push each decoder through its states far more often than uniform bytes would.
  const std::string steering = "\x1B$(BIJ@\x0E\x0F\\~\x30\x39\x40\x7E\x7F\x80\x81\x8E\x8F\xA0\xA1\xDF\xE0\xFC\xFE\xFF";
  // A fixed seed makes every run draw the same inputs, so a failure can be found again by encoding
  // name and round number.
  std::mt19937 rng(20240611);
  for (const auto& group : standard_encodings()) {
    for (const auto& enc : group["encodings"]) {
      const std::string name = enc["name"];
      for (int round = 0; round < 300; ++round) {
        // Inputs are 0 to 39 bytes long, so the empty input is among them.
        std::string bytes(rng() % 40, '\0');
        for (char& c : bytes) {
          // A coin flip picks each byte either from the steering set or uniformly from all 256
          // values.
          c = rng() % 2 ? steering[rng() % steering.size()] : static_cast<char>(rng() % 256);
        }
        const std::string text = decode(bytes, name);
        // ASSERT ends the test at the first bad output instead of flooding the log with failures.
        ASSERT_TRUE(qv::text::is_valid_utf8(text)) << name << " round " << round;
        // Every input byte yields at most one code point, except Big5's pairs.
        ASSERT_LE(qv::text::utf8_lossy(text).size(), 4 * bytes.size() + 4) << name;
      }
    }
  }
}

TEST(DecodeTest, UnknownNameMeansUtf8) {
  // decode takes encoding names, not labels. "latin1" is only a label, so it falls back to UTF-8,
  // and callers must resolve labels through lookup_label first.
  EXPECT_EQ(decode("caf\xC3\xA9\xFF", "latin1"), "caf\xC3\xA9" + R);
}

// --- every pointer of every index ------------------------------------------------
//
// The decoders are checked against the Encoding Standard's index files themselves
// (the repository's copy, the one the build generates the tables from): each byte
// sequence that names a pointer must decode to the code point the index gives it,
// and one the index leaves empty to U+FFFD, followed by the trail byte when that is
// ASCII, because the standard puts an ASCII trail back to be read again.

using Index = std::map<std::uint32_t, char32_t>;

// Reads index-<name>.txt into a map from pointer to code point.
Index read_index(const std::string& name) {
  const std::string path = std::string(QV_ENCODING_INDEX_DIR) + "/index-" + name + ".txt";
  std::ifstream file(path, std::ios::binary);
  // A failed open is recorded with EXPECT, and the loop reads nothing. The empty-index check below
  // then fails as well.
  EXPECT_TRUE(file.good()) << "cannot open " << path;
  Index index;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::uint32_t pointer = 0;
    std::string code_point;
    // Only the first two fields are read, so anything after the code point on a line is ignored.
    fields >> pointer >> code_point;
    // stoul with base 16 accepts a 0x prefix, so "0x20AC" gives 0x20AC. A repeated pointer keeps
    // the value from its last line.
    index[pointer] = static_cast<char32_t>(std::stoul(code_point, nullptr, 16));
  }
  EXPECT_FALSE(index.empty()) << path;
  return index;
}

// Renders UTF-8 as "U+XXXX" values separated by spaces, for readable failure messages.
std::string code_points_of(const std::string& utf8_text) {
  std::string out;
  for (std::size_t i = 0; i < utf8_text.size();) {
    const auto b = static_cast<std::uint8_t>(utf8_text[i]);
    const int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // For C3 A9 the length is 2, so the mask 0x7F >> 2 = 0x1F keeps 0x03. Then (0x03 << 6) | 0x29
    // = 0xE9, printed as U+00E9.
    char32_t cp = length == 1 ? b : b & (0x7F >> length);
    // The bound on i + k keeps a sequence cut short at the end from reading past the string.
    for (int k = 1; k < length && i + k < utf8_text.size(); ++k) cp = cp << 6 | (utf8_text[i + k] & 0x3F);
    char text[16];
    // %04X pads to four hex digits, and larger values print in full. Sixteen bytes hold a space,
    // "U+", eight digits and the NUL.
    std::snprintf(text, sizeof text, "%sU+%04X", out.empty() ? "" : " ", static_cast<unsigned>(cp));
    out += text;
    i += static_cast<std::size_t>(length);
  }
  return out;
}

// Renders bytes as two-digit hex separated by spaces, such as "81 40". Four bytes of buffer hold a
// space, two digits and the NUL.
std::string hex_bytes(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    char text[4];
    std::snprintf(text, sizeof text, "%s%02X", out.empty() ? "" : " ", static_cast<std::uint8_t>(c));
    out += text;
  }
  return out;
}

// Decodes each case and keeps the first few disagreements for the failure message,
// so a broken table reports where it is wrong without thousands of lines.
class PointerCheck {
 public:
  explicit PointerCheck(std::string encoding) : encoding_(std::move(encoding)) {}

  // Compares decode's output with the expected UTF-8 and counts every sequence checked, pass or
  // fail.
  void expect(const std::string& bytes, const std::string& expected) {
    ++checked_;
    const std::string actual = decode(bytes, encoding_);
    if (actual == expected) return;
    // All mismatches are counted, but only the first ten are written into the report.
    if (++wrong_ <= 10) {
      report_ += "\n  " + hex_bytes(bytes) + ": got " + code_points_of(actual) + ", expected " +
                 code_points_of(expected);
    }
  }
  // The sequence must decode to the index's code point for the pointer, or be an
  // error when the index has none.
  void expect_pointer(const std::string& bytes, const Index& index, std::uint32_t pointer) {
    const auto it = index.find(pointer);
    // A mapped pointer expects its code point in UTF-8. An absent one expects the error form that
    // unmapped builds.
    expect(bytes, it != index.end() ? utf8(it->second) : unmapped(bytes));
  }

  int checked() const { return checked_; }
  int wrong() const { return wrong_; }
  // Gives the totals first, then the recorded mismatch lines.
  std::string report() const { return encoding_ + ": " + std::to_string(wrong_) + " of " +
                                      std::to_string(checked_) + " sequences decode wrong" + report_; }

 private:
  // If the last byte is ASCII, the expected result is R followed by that byte, because the decoder
  // rereads an ASCII trail. Otherwise it is R alone. For example, Big5 0x81 0x40 expects R then
  // '@'. Single-byte callers always pass a byte above 0x7F, so they get R alone.
  static std::string unmapped(const std::string& bytes) {
    const char trail = bytes.back();
    return static_cast<std::uint8_t>(trail) < 0x80 ? R + trail : R;
  }

  std::string encoding_;
  // Counts every call to expect. The tests compare it against the size of the grid they walked.
  int checked_ = 0;
  int wrong_ = 0;
  // Holds only the first ten mismatch lines, each beginning with a newline.
  std::string report_;
};

// Each value becomes one char, so 0x80 to 0xFF end up as high bytes.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Both bounds are included.
bool in_range(int b, int lo, int hi) { return b >= lo && b <= hi; }

TEST(DecodeIndexTest, SingleByteEncodingsMapEveryHighByteAsTheirIndex) {
  int encodings = 0;
  for (const auto& group : standard_encodings()) {
    // Only the group with this exact heading is walked.
    if (group["heading"] != "Legacy single-byte encodings") continue;
    for (const auto& enc : group["encodings"]) {
      const std::string name = enc["name"];
      // Each index is named after its encoding; ISO-8859-8-I shares ISO-8859-8's.
      std::string index_name;
      // Lower-cases the name to find its file, so "IBM866" reads index-ibm866.txt.
      for (char c : name == "ISO-8859-8-I" ? std::string("ISO-8859-8") : name) {
        index_name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      }
      const Index index = read_index(index_name);
      PointerCheck check(name);
      // Byte 0x80 is pointer 0, and 0xFF is pointer 127.
      for (int b = 0x80; b <= 0xFF; ++b) check.expect_pointer(bytes_of({b}), index, static_cast<std::uint32_t>(b - 0x80));
      EXPECT_EQ(check.wrong(), 0) << check.report();
      ++encodings;
    }
  }
  // Fails if the heading match or the JSON would leave some encodings unchecked.
  EXPECT_EQ(encodings, 28);
}

TEST(DecodeIndexTest, Big5EveryPointer) {
  const Index index = read_index("big5");
  // Four pointers stand for a letter with a combining mark and are not in the index.
  const std::map<std::uint32_t, std::string> pairs = {{1133, "\xC3\x8A\xCC\x84"}, {1135, "\xC3\x8A\xCC\x8C"},
                                                      {1164, "\xC3\xAA\xCC\x84"}, {1166, "\xC3\xAA\xCC\x8C"}};
  PointerCheck check("Big5");
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      // Trails 0x40 to 0x7E and 0xA1 to 0xFE, 63 plus 94, make the 157 columns of each row.
      if (!in_range(trail, 0x40, 0x7E) && !in_range(trail, 0xA1, 0xFE)) continue;
      // Lead 0x88 with trail 0x62 gives 7 * 157 + 0x22 = 1133, the first entry of pairs. Trail
      // 0xA1 gives 0xA1 - 0x62 = 63, which follows directly after the 0 to 62 of the low trails.
      const auto pointer = static_cast<std::uint32_t>((lead - 0x81) * 157 + trail - (trail < 0x7F ? 0x40 : 0x62));
      const std::string bytes = bytes_of({lead, trail});
      const auto pair = pairs.find(pointer);
      if (pair != pairs.end()) {
        check.expect(bytes, pair->second);
      } else {
        check.expect_pointer(bytes, index, pointer);
      }
    }
  }
  // 126 leads times 157 trails is 19782, so the filter skipped no valid pair.
  EXPECT_EQ(check.checked(), 126 * 157);
  EXPECT_EQ(check.wrong(), 0) << check.report();
}

TEST(DecodeIndexTest, EucKrEveryPointer) {
  const Index index = read_index("euc-kr");
  PointerCheck check("EUC-KR");
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x41; trail <= 0xFE; ++trail) {
      // Trails 0x41 to 0xFE give 190 columns, so lead 0x82 with trail 0x41 is pointer 190. Trails
      // that are ASCII but unmapped expect R followed by the trail.
      check.expect_pointer(bytes_of({lead, trail}), index, static_cast<std::uint32_t>((lead - 0x81) * 190 + trail - 0x41));
    }
  }
  EXPECT_EQ(check.checked(), 126 * 190);
  EXPECT_EQ(check.wrong(), 0) << check.report();
}

TEST(DecodeIndexTest, Gb18030AndGbkEveryTwoBytePointer) {
  const Index index = read_index("gb18030");
  for (const std::string name : {"gb18030", "GBK"}) {
    PointerCheck check(name);
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      for (int trail = 0x40; trail <= 0xFE; ++trail) {
        if (trail == 0x7F) continue;
        // Trails 0x40 to 0x7E take 0 to 62, and trails 0x80 to 0xFE take 63 to 189. For example,
        // 0x80 - 0x41 = 63.
        const auto pointer = static_cast<std::uint32_t>((lead - 0x81) * 190 + trail - (trail < 0x7F ? 0x40 : 0x41));
        check.expect_pointer(bytes_of({lead, trail}), index, pointer);
      }
    }
    EXPECT_EQ(check.checked(), 126 * 190);
    EXPECT_EQ(check.wrong(), 0) << check.report();
  }
}

// Every four-byte sequence: the ranges index gives where each run of code points
// starts, one pointer (7457) is an exception, the supplementary planes follow
// linearly from pointer 189000, and the rest has no code point.
TEST(DecodeIndexTest, Gb18030EveryFourBytePointer) {
  const Index ranges = read_index("gb18030-ranges");
  auto expected = [&](std::uint32_t pointer) -> std::string {
    // Pointers 39420 to 188999 and those above 1237575 have no code point.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return R;
    if (pointer == 7457) return utf8(0xE7C7);
    // upper_bound finds the first run starting after pointer, and prev steps back to the run that
    // holds it. This relies on the ranges index having a run that starts at or below each pointer
    // reaching this line.
    const auto run = std::prev(ranges.upper_bound(pointer));
    // The pointer's offset within its run is added to the run's first code point.
    return utf8(run->second + pointer - run->first);
  };
  for (const std::string name : {"gb18030", "GBK"}) {
    PointerCheck check(name);
    for (int b1 = 0x81; b1 <= 0xFE; ++b1) {
      for (int b2 = 0x30; b2 <= 0x39; ++b2) {
        for (int b3 = 0x81; b3 <= 0xFE; ++b3) {
          for (int b4 = 0x30; b4 <= 0x39; ++b4) {
            // 0x81 0x35 0xF4 0x37 gives 5 * 1260 + 115 * 10 + 7 = 7457, the exception. 0x84 0x31
            // 0xA4 0x39 gives 37800 + 1260 + 350 + 9 = 39419, the last pointer before the gap.
            // 0xE3 0x32 0x9A 0x35 gives 1234800 + 2520 + 250 + 5 = 1237575, the last mapped
            // pointer.
            const auto pointer =
                static_cast<std::uint32_t>((b1 - 0x81) * 12600 + (b2 - 0x30) * 1260 + (b3 - 0x81) * 10 + b4 - 0x30);
            check.expect(bytes_of({b1, b2, b3, b4}), expected(pointer));
          }
        }
      }
    }
    // 126 * 10 * 126 * 10 is 1,587,600 sequences per name.
    EXPECT_EQ(check.checked(), 126 * 10 * 126 * 10);
    EXPECT_EQ(check.wrong(), 0) << check.report();
  }
}

TEST(DecodeIndexTest, Jis0208EveryPointerInShiftJis) {
  const Index index = read_index("jis0208");
  PointerCheck check("Shift_JIS");
  for (int lead = 0x81; lead <= 0xFC; ++lead) {
    // Leads 0x81 to 0x9F and 0xE0 to 0xFC, 31 plus 29, make 60 rows. 0xE0 - 0xC1 = 31, so the
    // second block of rows follows the first with no gap.
    if (!in_range(lead, 0x81, 0x9F) && !in_range(lead, 0xE0, 0xFC)) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      if (trail == 0x7F) continue;
      const auto pointer =
          static_cast<std::uint32_t>((lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + trail - (trail < 0x7F ? 0x40 : 0x41));
      const std::string bytes = bytes_of({lead, trail});
      // The user-defined area goes to the private-use block whatever the index holds.
      if (pointer >= 8836 && pointer <= 10715) {
        // Pointer 8836 goes to U+E000 and 10715 to U+E757. Lead 0xF9 with trail 0xFC is 56 * 188 +
        // 187 = 10715.
        check.expect(bytes, utf8(0xE000 - 8836 + pointer));
      } else {
        check.expect_pointer(bytes, index, pointer);
      }
    }
  }
  // 60 rows times 188 columns, so every valid pair was tried.
  EXPECT_EQ(check.checked(), 60 * 188);
  EXPECT_EQ(check.wrong(), 0) << check.report();
}

TEST(DecodeIndexTest, Jis0208EveryPointerInEucJpAndIso2022Jp) {
  const Index index = read_index("jis0208");
  PointerCheck euc("EUC-JP");
  PointerCheck iso("ISO-2022-JP");
  for (int row = 0; row < 94; ++row) {
    for (int cell = 0; cell < 94; ++cell) {
      const auto pointer = static_cast<std::uint32_t>(row * 94 + cell);
      // EUC-JP puts row and cell at 0xA1 upward, so pointer 0 is 0xA1 0xA1. Both bytes are
      // non-ASCII, so an empty pointer expects R alone.
      euc.expect_pointer(bytes_of({0xA1 + row, 0xA1 + cell}), index, pointer);
      // Here the trail byte is consumed whatever the index holds.
      const auto it = index.find(pointer);
      // Each input starts with ESC $ B, so the pair is read in the two-byte state. Row and cell
      // begin at 0x21, so pointer 0 is 0x21 0x21.
      iso.expect(bytes_of({0x1B, '$', 'B', 0x21 + row, 0x21 + cell}), it != index.end() ? utf8(it->second) : R);
    }
  }
  EXPECT_EQ(euc.wrong(), 0) << euc.report();
  EXPECT_EQ(iso.wrong(), 0) << iso.report();
}

TEST(DecodeIndexTest, Jis0212EveryPointerInEucJp) {
  const Index index = read_index("jis0212");
  PointerCheck check("EUC-JP");
  for (int row = 0; row < 94; ++row) {
    for (int cell = 0; cell < 94; ++cell) {
      // 0x8F starts the three-byte form. The two following bytes give pointer row * 94 + cell, and
      // an empty pointer expects R alone because the last byte is never ASCII.
      check.expect_pointer(bytes_of({0x8F, 0xA1 + row, 0xA1 + cell}), index, static_cast<std::uint32_t>(row * 94 + cell));
    }
  }
  EXPECT_EQ(check.wrong(), 0) << check.report();
}

}  // namespace
