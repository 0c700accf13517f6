// Screening of downloaded WireGuard configurations for keys that wg-quick runs as
// root shell commands.
#include <gtest/gtest.h>

#include <string>

#include "main/tunnel.h"
#include "support/wireguard_conf.h"

namespace {

struct Case {
  const char* what;
  std::string conf;
  // Empty: accepted. Otherwise the exact refusal.
  std::string error;
};

// Builds the refusal screen_conf gives for a hook key, with lines counted from 1. The key is the
// canonical spelling: the table expects PostUp even when the input writes postup or pReUp.
std::string refused(int line, const char* key) {
  return "wireguard config refused: line " + std::to_string(line) + " sets " + key +
         ", a shell command wg-quick would run as root";
}

// Builds the refusal for a control character named in U+XXXX form. The cases apply this check to
// keys, values and comments alike, while C1 characters such as U+0085 pass.
std::string control(int line, const char* character) {
  return "wireguard config refused: line " + std::to_string(line) + " holds the control character " +
         character + ", which no WireGuard configuration uses";
}

const std::string& plain = qv::test::wireguard_conf;

// Covers the key match: case folding, and blanks, NUL bytes and Unicode white space around or
// inside the key, but not prefixes, suffixes, inner blanks or comments. It also covers line
// counting with CRLF ends and a missing final newline. Finally it covers the order of checks: the
// first offending line is named, and on a single line a hook is named before a control character.
TEST(ScreenConfTest, Table) {
  const Case cases[] = {
      {"plain configuration", plain, ""},
      {"empty text", "", ""},
      {"only blank lines", "\n\n\n", ""},
      {"PostUp", "[Interface]\nPostUp = touch /tmp/x\n", refused(2, "PostUp")},
      {"PreUp", "PreUp=id\n", refused(1, "PreUp")},
      {"PreDown", "[Interface]\nAddress = 10.0.0.1/32\nPreDown = id\n", refused(3, "PreDown")},
      {"PostDown", "PostDown = id", refused(1, "PostDown")},
      {"lower case", "postup = id\n", refused(1, "PostUp")},
      {"upper case", "POSTDOWN=id\n", refused(1, "PostDown")},
      {"mixed case", "pReUp = id\n", refused(1, "PreUp")},
      {"blanks and tabs around the key", " \t PostUp \t = id\n", refused(1, "PostUp")},
      {"carriage return line ends", "[Interface]\r\nPostUp = id\r\n", refused(2, "PostUp")},
      {"no value", "PostUp =\n", refused(1, "PostUp")},
      {"no equals sign: the whole line is the key", "PostUp\n", refused(1, "PostUp")},
      {"no equals sign, trailing blanks", "  PostUp  \r\n", refused(1, "PostUp")},
      {"last line without a newline", plain + "PostUp = id", refused(9, "PostUp")},
      {"inside the peer section too", plain + "PreUp = id\n", refused(9, "PreUp")},
      {"NUL bytes inside the key are dropped as bash drops them",
       std::string("Post\0Up = id\n", 13), refused(1, "PostUp")},
      {"Unicode white space around the key", "\u3000PostUp\u00A0= id\n", refused(1, "PostUp")},
      {"long s folds to s", "Po\u017FtUp = id\n", refused(1, "PostUp")},
      {"vertical tab and form feed", "\v\fPreDown\f= id\n", refused(1, "PreDown")},
      {"vertical tab after a key", "MTU\v= 1420\n", control(1, "U+000B")},
      {"NUL byte in a value", std::string("MTU = 14\0" "20\n", 11), control(1, "U+0000")},
      {"first of several is named", "PostDown = a\nPostUp = b\n", refused(1, "PostDown")},
      {"commented out", "# PostUp = id\n", ""},
      {"comment cuts the key", "Post#Up = id\n", ""},
      {"comment after the key does not save it", "PostUp = id # note\n", refused(1, "PostUp")},
      {"key inside a value", "Address = PostUp\n", ""},
      {"key as a prefix", "PostUpX = id\n", ""},
      {"key as a suffix", "XPostUp = id\n", ""},
      {"inner blank", "Post Up = id\n", ""},
      {"hyphenated", "Post-Up = id\n", ""},
      {"other keys wg-quick reads", "DNS = 10.214.0.1\nTable = off\nMTU = 1420\nSaveConfig = true\n", ""},
      {"dotless i does not fold", "Pr\u0131Up = id\n", ""},
      // Bash drops a 0x01 that stands between blanks at the end of a line, so these
      // reach wg-quick as bare hook keys.
      {"0x01 between blanks after a key", "predown \x01 ", control(1, "U+0001")},
      {"0x01 between tabs after a key", "preup\t\x01\t", control(1, "U+0001")},
      {"0x01 after a key, in a configuration", plain + "PostUp \x01 \n", control(9, "U+0001")},
      {"0x01 among NUL bytes and tabs, which bash also reads as a bare key",
       std::string("predown\0\0\t\t  \x01\0\0   ", 19), control(1, "U+0000")},
      {"0x7F, bash's other escape", "Address = 10.0.0.1\x7F/32\n", control(1, "U+007F")},
      {"escape", "DNS = \x1B[31m\n", control(1, "U+001B")},
      {"control character in a comment", "# note \x02\n", control(1, "U+0002")},
      {"control character in a value", "Endpoint = host\x1F:51820\n", control(1, "U+001F")},
      {"bare carriage return inside a line", "DNS = 1.1.1.1\rPostUp = id\n", ""},
      {"first offending line is named", "[Interface]\nMTU = 1420\x01\nPostUp = id\n", control(2, "U+0001")},
      {"hook named before a control character on its line", "PostUp = a\x01\n", refused(1, "PostUp")},
      {"C1 control characters are text", "DNS = \u0085\u009F\n", ""},
  };
  // An empty expected error means the text must pass, and the error is printed so an unexpected
  // refusal shows its reason. ASSERT_FALSE ends the test before error() is read on a result that
  // succeeded.
  for (const Case& c : cases) {
    auto result = qv::tunnel::screen_conf(c.conf);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.what << ": " << result.error();
    } else {
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }
}

// Fills past 8 MiB with comment lines after plain. It then counts the newlines so that a hook
// appended afterwards must be reported at exactly lines + 1, which checks that a long input is
// screened to its end with an exact line count.
TEST(ScreenConfTest, HugeConfigurationWithHookAtTheEnd) {
  std::string conf = plain;
  while (conf.size() < 8 * 1024 * 1024) conf += "# filler line of a long comment\n";
  std::size_t lines = static_cast<std::size_t>(std::count(conf.begin(), conf.end(), '\n'));
  EXPECT_TRUE(qv::tunnel::screen_conf(conf).ok());
  auto result = qv::tunnel::screen_conf(conf + "PostUp = id\n");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), refused(static_cast<int>(lines) + 1, "PostUp"));
}

}  // namespace
