/*
 * Tests the JSON parser and writer from both sides. Parsing must take exactly one value with
 * optional surrounding white space, and refuse malformed text, invalid UTF-8 in strings or keys,
 * and nesting deeper than max_depth. Writing must be compact, with sorted keys and minimal
 * escaping, and must repair invalid UTF-8 exactly as qv::text::utf8_lossy does. A seeded random
 * run checks that parse never throws and that any value it returns survives a write and a second
 * parse unchanged.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/text.h"

namespace {

using qv::Json;

// nested(3, '[', ']') gives "[[[]]]": depth opening characters, then as many closing ones.
std::string nested(int depth, char open, char close) {
  return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

// nested_objects(2) gives {"a":{"a":1}}. Each level is an object whose only key holds the next
// level, with the number 1 innermost, so depth counts objects only.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(static_cast<std::size_t>(depth), '}');
  return s;
}

TEST(JsonParseTest, AcceptsOneValueWithSurroundingWhiteSpace) {
  auto v = qv::json::parse(" \n{\"b\": [1, 2.5, \"x\", null, true], \"a\": {}}\t");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["b"][2], "x");
  EXPECT_EQ((*v)["b"][1], 2.5);
  EXPECT_TRUE((*v)["a"].is_object());
  // The two escapes forming a surrogate pair must come out as a single four-byte UTF-8 sequence,
  // not as two separate three-byte ones.
  EXPECT_EQ(qv::json::parse("\"\\u00e9\\ud83d\\ude00\""), Json("\xC3\xA9\xF0\x9F\x98\x80"));
}

// Each entry fails for its own reason: a trailing comma, two values, single quotes, a cut-off
// literal, a raw control byte or unknown escape in a string, NaN, a leading zero, a comment, or a
// lone high surrogate escape.
TEST(JsonParseTest, RefusesWhatIsNotOneJsonValue) {
  const std::vector<std::string> bad = {
      "", " ", "{", "[1,]", "{\"a\":1,}", "1 2", "{} {}", "'a'", "nul", "[1] x",
      "{\"a\" 1}", "\"\x01\"", "\"\\x\"", "NaN", "01", "// c\n1", "\"\\ud800\"",
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(qv::json::parse(text).has_value()) << "input: " << text;
  }
}

TEST(JsonParseTest, RefusesInvalidUtf8InStrings) {
  // Invalid sequences are refused wherever they sit: in a bare string, in an array element or in
  // an object key. The complete sequence checked after the loop is accepted, so the check is on
  // well-formedness, not on bytes above 0x7F.
  for (const std::string text : {"\"\xFF\"", "\"\xC3\"", "\"\xED\xA0\x80\"", "{\"\x80\":1}",
                                 "[\"\xE2\x82\"]", "\"\xC0\xAF\""}) {
    EXPECT_FALSE(qv::json::parse(text).has_value()) << "input of " << text.size() << " bytes";
  }
  EXPECT_TRUE(qv::json::parse("\"\xE2\x82\xAC\"").has_value());
}

TEST(JsonParseTest, NestingLimit) {
  using qv::json::max_depth;
  // max_depth is inclusive: exactly max_depth levels parse and one more fails, for arrays and
  // objects alike.
  EXPECT_TRUE(qv::json::parse(nested(max_depth, '[', ']')).has_value());
  EXPECT_TRUE(qv::json::parse(nested_objects(max_depth)).has_value());
  EXPECT_FALSE(qv::json::parse(nested(max_depth + 1, '[', ']')).has_value());
  EXPECT_FALSE(qv::json::parse(nested_objects(max_depth + 1)).has_value());
  EXPECT_FALSE(qv::json::parse(nested(200, '[', ']')).has_value());
  // Far deeper input is refused too, without exhausting the stack.
  EXPECT_FALSE(qv::json::parse(nested(1000000, '[', ']')).has_value());
  // Depth is nesting, not width.
  std::string wide = "[";
  // A thousand sibling arrays stay at depth two, since only containers still open count toward the
  // limit.
  for (int i = 0; i < 1000; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_TRUE(qv::json::parse(wide).has_value());
}

TEST(JsonWriteTest, EscapesExactly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"\x1a", R"("\u001a")"},
      {"\x7f", "\"\x7f\""},
      {"/", "\"/\""},
      {"</script>", "\"</script>\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::json::write(Json(c.in)), c.out);
  }
}

TEST(JsonWriteTest, CompactWithSortedKeys) {
  // Keys come out in byte order whatever the insertion order, with no white space between tokens.
  Json v = {{"username", "u"}, {"token", "t"}, {"base", "b"}, {"list", {1, 2, nullptr, false}}};
  EXPECT_EQ(qv::json::write(v), R"({"base":"b","list":[1,2,null,false],"token":"t","username":"u"})");
  EXPECT_EQ(qv::json::write(Json::object()), "{}");
  EXPECT_EQ(qv::json::write(Json::array()), "[]");
  EXPECT_EQ(qv::json::write(Json(-0.5)), "-0.5");
}

TEST(JsonWriteTest, InvalidUtf8BecomesReplacementCharacters) {
  // The writer must replace exactly as the lossy decoder does, keys included.
  const std::vector<std::string> inputs = {
      "\xFF", "a\x80" "b", "\xE2\x82", "\xE2\x82" "A", "\xF0\x9F\xF0\x9F\x98\x80",
      "\xED\xA0\x80", "\xC0\xAF", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"};
  // The expected text is built from utf8_lossy's own output, so writer and decoder must agree byte
  // for byte, both for a string value and for the same bytes used as an object key.
  for (const auto& in : inputs) {
    const std::string fixed = qv::text::utf8_lossy(in);
    EXPECT_EQ(qv::json::write(Json(in)), "\"" + fixed + "\"") << "input of " << in.size() << " bytes";
    EXPECT_EQ(qv::json::write(Json{{in, 1}}), "{\"" + fixed + "\":1}");
  }
}

TEST(JsonParseTest, RandomInputNeverThrowsAndWhatParsesRoundTrips) {
  // The fixed seed 11 makes the 20000 inputs repeatable. Lengths run from 0 to 15, drawn from
  // characters that often form valid tokens, plus a few bytes above 0x7F.
  const std::string alphabet = "[]{}:,\"\\ntrufalse0123456789.-+eE \x80\xC3\xA9u";
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 16, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::optional<Json> v;
    ASSERT_NO_THROW(v = qv::json::parse(text)) << text;
    if (v) {
      // Whatever was accepted must also be accepted in its written form and compare equal, so
      // parse and write agree on every value the random inputs reach.
      auto again = qv::json::parse(qv::json::write(*v));
      ASSERT_TRUE(again.has_value()) << text;
      ASSERT_EQ(*again, *v) << text;
    }
  }
}

TEST(JsonWriteTest, RoundTrips) {
  const std::string text = R"({"a":[true,{"b":"\u0001\n/\u00e9"}],"z":-12})";
  auto v = qv::json::parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(qv::json::write(*v), "{\"a\":[true,{\"b\":\"\\u0001\\n/\xC3\xA9\"}],\"z\":-12}");
}

}  // namespace
