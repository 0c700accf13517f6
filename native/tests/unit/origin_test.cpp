/*
 * Checks that uri_has_origin accepts a URI only when it starts with exactly the given origin and
 * ends there or continues with a path, query or fragment.
 */
#include "shell/origin.h"

#include <gtest/gtest.h>

namespace {

TEST(UriHasOriginTest, OnlyTheExactOriginCounts) {
  struct Case {
    const char* uri;
    bool under;
  };
  // A longer host, a port, a shorter host, another scheme and an upper-case scheme all fail, so
  // the match is case-sensitive and requires a boundary after the origin.
  const Case cases[] = {
      {"quorbit://localhost", true},
      {"quorbit://localhost/", true},
      {"quorbit://localhost/index.html", true},
      {"quorbit://localhost?x=1", true},
      {"quorbit://localhost#top", true},
      {"quorbit://localhost.evil.example/", false},
      {"quorbit://localhost:8080/", false},
      {"quorbit://localhos/", false},
      {"https://localhost/", false},
      {"QUORBIT://localhost/", false},
      {"", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::shell::uri_has_origin(c.uri, "quorbit://localhost"), c.under) << c.uri;
  }
}

}  // namespace
