/*
 * Checks has_uninstall_flag, which reports true when any argument, argv[0] included, equals
 * uninstall_flag byte for byte. Near misses do not match: a case change, extra blanks, a value, a
 * prefix, a trailing NUL or invalid UTF-8.
 */
#include "main/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// what labels a failing case. args are string_views, so embedded NULs keep their length.
struct FlagCase {
  const char* what;
  std::vector<std::string_view> args;
  bool expected;
};

// The NUL case is 21 bytes against the 19-byte flag, so the comparison uses full lengths and not C
// strings. A flag as the only argument, or given twice, still counts.
TEST(UninstallFlagTest, MatchesOnlyTheExactArgument) {
  const std::vector<FlagCase> cases = {
      {"no arguments at all", {}, false},
      {"program name only", {"/usr/bin/quorbit-vpn"}, false},
      {"the flag alone after the program", {"quorbit-vpn", "--uninstall-cleanup"}, true},
      {"between two other arguments", {"quorbit-vpn", "-x", "--uninstall-cleanup", "foo"}, true},
      {"with an appended value", {"quorbit-vpn", "--uninstall-cleanup=1"}, false},
      {"in other letter case", {"quorbit-vpn", "--Uninstall-Cleanup"}, false},
      {"single leading hyphen", {"quorbit-vpn", "-uninstall-cleanup"}, false},
      {"trailing blank", {"quorbit-vpn", "--uninstall-cleanup "}, false},
      {"leading blank", {"quorbit-vpn", " --uninstall-cleanup"}, false},
      {"a prefix of the flag", {"quorbit-vpn", "--uninstall"}, false},
      {"the flag with an embedded NUL after it",
       {"quorbit-vpn", std::string_view("--uninstall-cleanup\0x", 21)}, false},
      {"the program name itself is the flag", {"--uninstall-cleanup"}, true},
      {"the flag twice", {"quorbit-vpn", "--uninstall-cleanup", "--uninstall-cleanup"}, true},
      {"not valid UTF-8", {"quorbit-vpn", "--uninstall-cleanup\xff"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::has_uninstall_flag(c.args), c.expected) << c.what;
  }
}

// 19 = 2 hyphens + 9 for "uninstall" + 1 hyphen + 7 for "cleanup".
TEST(UninstallFlagTest, FlagIsNineteenBytes) {
  EXPECT_EQ(qv::uninstall_flag.size(), 19u);
  EXPECT_EQ(qv::uninstall_flag, "--uninstall-cleanup");
}

}  // namespace
