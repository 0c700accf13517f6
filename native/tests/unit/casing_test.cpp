#include "platform/casing.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <vector>

namespace {

using qv::casing::lower_case;

struct CaseRow {
  std::string in;
  std::string out;
};

TEST(LowerCaseTest, FullDefaultMapping) {
  const std::vector<CaseRow> rows = {
      {"", ""},
      {"WORK Profile 7", "work profile 7"},
      {"already lower", "already lower"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},                // Ä
      {"\xC4\xB0", "i\xCC\x87"},                        // U+0130 -> i + U+0307
      {"I", "i"},                                       // no Turkish dotless i
      {"\xE1\xBA\x9E", "\xC3\x9F"},                     // capital sharp s -> ß
      {"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
      {"\xE2\x80\x8B" "X", "\xE2\x80\x8B" "x"},         // zero-width space kept
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},         // Deseret, outside the BMP
  };
  for (const auto& row : rows) EXPECT_EQ(lower_case(row.in), row.out) << row.in;
}

TEST(LowerCaseTest, CapitalSigmaEndingAWordBecomesFinalSigma) {
  const std::string final_sigma = "\xCF\x82";
  const std::string small_sigma = "\xCF\x83";
  const std::vector<CaseRow> rows = {
      // ΟΔΟΣ: the sigma ends the word.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF" + final_sigma},
      // A lone capital sigma has no cased letter before it.
      {"\xCE\xA3", small_sigma},
      // ΣΑΣ: the first sigma begins the word, the last ends it.
      {"\xCE\xA3\xCE\x91\xCE\xA3", small_sigma + "\xCE\xB1" + final_sigma},
      // ΟΣ ΑΣ: each word ends in its own final sigma.
      {"\xCE\x9F\xCE\xA3 \xCE\x91\xCE\xA3",
       "\xCE\xBF" + final_sigma + " \xCE\xB1" + final_sigma},
      // Case-ignorable characters (an apostrophe) are skipped when looking after it.
      {"\xCE\x9F\xCE\xA3'", "\xCE\xBF" + final_sigma + "'"},
      // A cased letter after it keeps it a small sigma.
      {"\xCE\x9F\xCE\xA3'\xCE\x91", "\xCE\xBF" + small_sigma + "'\xCE\xB1"},
  };
  for (const auto& row : rows) EXPECT_EQ(lower_case(row.in), row.out) << row.in;
}

TEST(LowerCaseTest, IgnoresTheDefaultLocale) {
  // Under a Turkish default locale a language-aware mapping would turn I into a
  // dotless i; the mapping used here has no language rules.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale saved = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  const std::string lowered = lower_case("I\xC4\xB0");
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(lowered, "ii\xCC\x87");
}

TEST(LowerCaseTest, IllFormedBytesBecomeReplacementCharacters) {
  EXPECT_EQ(lower_case("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
}

TEST(AsciiLowerTest, ChangesOnlyAToZ) {
  const std::vector<CaseRow> rows = {
      {"", ""},
      {"Content-TYPE", "content-type"},
      {"@AZ[`az{", "@az[`az{"},
      {"\xC3\x84 \xC4\xB0 \xE2\x84\xAA", "\xC3\x84 \xC4\xB0 \xE2\x84\xAA"},
      {std::string("A\0B\xFF", 4), std::string("a\0b\xFF", 4)},
  };
  for (const auto& row : rows) EXPECT_EQ(qv::casing::ascii_lower(row.in), row.out) << row.in;
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const char want = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : ch;
    EXPECT_EQ(qv::casing::ascii_lower(ch), want) << c;
  }
}

}  // namespace
