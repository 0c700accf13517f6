/*
 * Tests parse_version on semantic-version text. Valid inputs must give the three numbers, with the
 * pre-release and build parts split off. Invalid inputs must fail with an exact message naming the
 * part being read where parsing stopped.
 */
#include "shell/version.h"

#include <gtest/gtest.h>

namespace {

using qv::shell::parse_version;

// Reaches the 64-bit maximum for the major number. It also shows leading zeros allowed where they
// are not numeric identifiers: 007 in build metadata, and the single 0 that starts a pre-release.
TEST(ParseVersionTest, ValidVersions) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::string pre, build;
  };
  const Case cases[] = {
      {"0.15.20", 0, 15, 20, "", ""},
      {"1.0.0", 1, 0, 0, "", ""},
      {"1.2.3-alpha.1", 1, 2, 3, "alpha.1", ""},
      {"1.2.3-0.x-y.7", 1, 2, 3, "0.x-y.7", ""},
      {"1.2.3+build.007", 1, 2, 3, "", "build.007"},
      {"1.2.3-rc.1+exp.sha.5114f85", 1, 2, 3, "rc.1", "exp.sha.5114f85"},
      {"18446744073709551615.0.0", 18446744073709551615ULL, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    // ASSERT_TRUE stops the test before a failed result is dereferenced.
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
  }
}

// Messages tell a bad character while reading a number apart from one found after the patch
// number. A NUL byte is reported as byte 0x00 rather than printed raw, and 18446744073709551616,
// one past the 64-bit maximum, is reported as too large.
TEST(ParseVersionTest, InvalidVersionsNameTheirFault) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "empty version text"},
      {"0.15", "unexpected end of input after the minor version number"},
      {"0.15.", "unexpected end of input while parsing the patch version number"},
      {"v0.15.20", "unexpected character 'v' while parsing the major version number"},
      {"01.2.3", "invalid leading zero in the major version number"},
      {"1.02.3", "invalid leading zero in the minor version number"},
      {"1.2.3.4", "unexpected character '.' after the patch version number"},
      {" 1.2.3", "unexpected character ' ' while parsing the major version number"},
      {"1.2.3 ", "unexpected character ' ' after the patch version number"},
      {"1.2.3-", "empty identifier in the pre-release version"},
      {"1.2.3-a..b", "empty identifier in the pre-release version"},
      {"1.2.3-01", "invalid leading zero in the pre-release version"},
      {"1.2.3-a_b", "unexpected character '_' in the pre-release version"},
      {"1.2.3+", "empty identifier in the build metadata"},
      {"1.2.3+a+b", "unexpected character '+' in the build metadata"},
      {"18446744073709551616.0.0", "the major version number is too large"},
      {std::string("1.2.3\0", 6), "unexpected character byte 0x00 after the patch version number"},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

}  // namespace
