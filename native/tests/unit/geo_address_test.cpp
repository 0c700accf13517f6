#include "main/geo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qv::geo::is_ip_address;

TEST(GeoAddressTest, AcceptsIpv4InDottedDecimal) {
  const std::vector<std::string> valid = {
      "192.0.2.1", "0.0.0.0", "255.255.255.255", "10.0.0.10", "1.22.100.9", "127.0.0.1",
  };
  for (const auto& text : valid) EXPECT_TRUE(is_ip_address(text)) << '"' << text << '"';
}

TEST(GeoAddressTest, RefusesOtherIpv4Spellings) {
  const std::vector<std::string> invalid = {
      "01.2.3.4",   "1.2.3.04",    "00.1.2.3",  "1.2.3",      "1.2.3.4.5",  "256.1.1.1",
      "1.2.3.256",  "1000.1.1.1",  "1.2.3.4/24", "1.2.3.",     ".1.2.3",     "1..2.3",
      "1.2.3.4.",   "0x1.2.3.4",   "1.2.3.-4",  "+1.2.3.4",   "1.2.3.4:80", "192.0.2.1 ",
      " 192.0.2.1", "192.0.2.1\n", "192. 0.2.1", "\xD9\xA1.2.3.4",  // Arabic-Indic digit one
      "", ".", "...",
  };
  for (const auto& text : invalid) EXPECT_FALSE(is_ip_address(text)) << '"' << text << '"';
}

TEST(GeoAddressTest, AcceptsIpv6TextForms) {
  const std::vector<std::string> valid = {
      "2001:db8:0:0:0:0:2:1",
      "2001:0db8:0000:0000:0000:0000:0002:0001",
      "2001:DB8::1",
      "2001:db8::1",
      "::1",
      "::",
      "1::",
      "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8",
      "1:2:3:4::5:6:7",
      "fe80::1",
      "FfFf::aBcD",
      "::ffff:192.0.2.1",
      "::192.0.2.1",
      "1:2:3:4:5:6:192.0.2.1",
      "1::6:192.0.2.1",
      "64:ff9b::0.0.0.0",
  };
  for (const auto& text : valid) EXPECT_TRUE(is_ip_address(text)) << '"' << text << '"';
}

TEST(GeoAddressTest, RefusesMalformedIpv6) {
  const std::vector<std::string> invalid = {
      "fe80::1%eth0",               // zone
      "[::1]",                      // brackets
      "2001:db8::/32",              // prefix length
      "2001:db8::1/128",
      "1:2:3:4:5:6:7",              // seven groups
      "1:2:3:4:5:6:7:8:9",          // nine groups
      "1:2:3:4:5:6:7:8::",          // "::" must stand for at least one group
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4::5:6:7:8",
      "1::2::3",                    // two gaps
      ":::",
      "1:::2",
      ":1::2",                      // single leading colon
      "1::2:",                      // single trailing colon
      ":1:2:3:4:5:6:7:8",
      "12345::1",                   // five hex digits
      "g::1",
      "::ffff:01.2.3.4",            // the IPv4 tail follows the IPv4 rule
      "::ffff:1.2.3",
      "::ffff:256.1.1.1",
      "1.2.3.4::",                  // an IPv4 part only at the end
      "::1.2.3.4:5",
      "1:2:3:4:5:6:7:192.0.2.1",    // the tail counts as two groups: nine in all
      ":: 1",
      " ::1",
      "::1 ",
      ":",
  };
  for (const auto& text : invalid) EXPECT_FALSE(is_ip_address(text)) << '"' << text << '"';
}

}  // namespace
