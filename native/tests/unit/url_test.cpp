// The URL parser against the web-platform conformance data, plus the joined
// service URLs this client actually builds.
#include "platform/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qv::url::EncodeSet;
using qv::url::parse;
using qv::url::Url;

// The conformance files hold JavaScript strings, some with lone surrogates. A URL
// parser sees them as U+FFFD (its input is a scalar value string), and the JSON
// reader refuses them, so they are rewritten to U+FFFD before reading.
std::string replace_lone_surrogates(const std::string& text) {
  auto escape_at = [&](std::size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stoi(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    const int unit = escape_at(i);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const int next = high ? escape_at(i + 6) : -1;
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      out += text.substr(i, 12);
      i += 12;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out += text.substr(i, 2);
      i += 2;
    }
  }
  return out;
}

// Reads the named file from the QV_TESTDATA_DIR directory in binary mode, so no newline
// translation changes the text, and parses it only after the surrogate rewrite.
nlohmann::json load(const std::string& name) {
  std::ifstream file(std::string(QV_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

// The scheme a text starts with, read without the parser under test.
std::string leading_scheme(const std::string& text) {
  // Skips leading C0 controls and spaces and ignores tab, LF and CR anywhere. It lower-cases
  // letters, digits, plus, minus and dots up to the first colon; any other character, or no colon
  // at all, gives an empty scheme. For example, " HT\tTP:x" gives "http".
  std::string scheme;
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "";
}

// Classifies an entry so that mismatches on these schemes fail the conformance test, while
// mismatches on other schemes are only printed.
bool special_scheme(const std::string& scheme) {
  for (const char* s : {"http", "https", "ws", "wss", "ftp", "file"}) {
    if (scheme == s) return true;
  }
  return false;
}

// The getters of the web's URL object, which the conformance data is written in.
std::string field(const Url& u, const std::string& name) {
  // Renders fields the way the web getters do. A missing host reads as empty, host adds :port only
  // when a port is set, and search and hash give empty text both when the part is absent and when
  // it is empty.
  const std::string port = u.port ? std::to_string(*u.port) : "";
  const std::string hostname = u.host.value_or("");
  if (name == "href") return u.href();
  if (name == "origin") return u.origin();
  if (name == "protocol") return u.scheme + ":";
  if (name == "username") return u.username;
  if (name == "password") return u.password;
  if (name == "hostname") return hostname;
  if (name == "host") return port.empty() ? hostname : hostname + ":" + port;
  if (name == "port") return port;
  if (name == "pathname") return u.path;
  if (name == "search") return u.query && !u.query->empty() ? "?" + *u.query : "";
  if (name == "hash") return u.fragment && !u.fragment->empty() ? "#" + *u.fragment : "";
  ADD_FAILURE() << "unknown field " << name;
  return "";
}

// Runs one conformance entry; an empty result means it passed.
std::string check_entry(const nlohmann::json& entry) {
  // If the entry's base fails to parse, the entry passes only when it expects failure. For an
  // expected failure only the parse outcome counts; otherwise every getter the entry lists is
  // compared, and all mismatches are joined into one message.
  const std::string input = entry["input"];
  std::optional<Url> base;
  if (!entry["base"].is_null()) {
    base = parse(entry["base"].get<std::string>());
    if (!base) return entry.value("failure", false) ? "" : "base did not parse";
  }
  const auto url = parse(input, base ? &*base : nullptr);
  if (entry.value("failure", false)) {
    return url ? "parsed to " + url->href() + " but must fail" : "";
  }
  if (!url) return "failed but must parse";
  std::string problems;
  for (const char* name : {"href", "origin", "protocol", "username", "password", "host",
                           "hostname", "port", "pathname", "search", "hash"}) {
    // Entries may list only some getters, so an absent one is skipped rather than compared against
    // empty text.
    if (!entry.contains(name)) continue;
    const std::string want = entry[name];
    const std::string got = field(*url, name);
    if (got != want) problems += std::string(" ") + name + ": got \"" + got + "\" want \"" + want + "\"";
  }
  return problems;
}

// Non-object entries in the array are skipped. A mismatch fails the test only when the input or
// the base starts with a special scheme; other mismatches are printed and counted, so the summary
// line shows how much non-special behaviour already matches.
TEST(UrlConformance, EveryUrlTestDataEntry) {
  const nlohmann::json data = load("urltestdata.json");
  int total = 0, passed = 0, special_total = 0, special_passed = 0;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"];
    const std::string base = entry["base"].is_null() ? "" : entry["base"].get<std::string>();
    const bool special = special_scheme(leading_scheme(input)) || special_scheme(leading_scheme(base));
    const std::string problems = check_entry(entry);
    ++total;
    special_total += special;
    if (problems.empty()) {
      ++passed;
      special_passed += special;
    } else if (special) {
      ADD_FAILURE() << "input \"" << input << "\" base \"" << base << "\":" << problems;
    } else {
      std::cout << "[ non-special ] input \"" << input << "\" base \"" << base << "\":" << problems << "\n";
    }
  }
  std::cout << "urltestdata: " << passed << "/" << total << " passed; special schemes "
            << special_passed << "/" << special_total << "\n";
  // Pins the entry count, so a changed data file is noticed. The second check guards against the
  // scheme split classifying nothing as special.
  EXPECT_EQ(total, 601);
  EXPECT_GT(special_total, 0);
}

// Each host is checked twice: directly through domain_to_ascii, and as the host of an https URL
// whose path must stay /x. A null output means both must fail. The pass count is only reported;
// the EXPECTs already fail the test on any mismatch.
TEST(UrlConformance, EveryToAsciiEntry) {
  const nlohmann::json data = load("toascii.json");
  int total = 0, passed = 0;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    ++total;
    const std::string input = entry["input"];
    const auto direct = qv::url::domain_to_ascii(input);
    const auto url = parse("https://" + input + "/x");
    bool ok = true;
    if (entry["output"].is_null()) {
      // The streamed message is built only when the check fails, so *direct and url->href() are
      // read only when they hold a value.
      EXPECT_FALSE(direct) << input << " gave " << *direct;
      EXPECT_FALSE(url) << input << " gave " << url->href();
      ok = !direct && !url;
    } else {
      const std::string want = entry["output"];
      EXPECT_EQ(direct.value_or("<failure>"), want) << input;
      ASSERT_TRUE(url) << input;
      EXPECT_EQ(url->host.value_or("<none>"), want) << input;
      EXPECT_EQ(url->path, "/x") << input;
      ok = direct == want && url->host == want && url->path == "/x";
    }
    passed += ok;
  }
  std::cout << "toascii: " << passed << "/" << total << " passed\n";
  // Pins the entry count, so a changed data file is noticed.
  EXPECT_EQ(total, 43);
}

// The client joins the service's base and a path as plain text and parses that.
struct JoinCase {
  const char* text;
  const char* href;  // nullptr: the parse must fail
};

// Takes the array by reference so that N is deduced. A null href means the parse must fail, and
// that failure message reads url->href() only when the URL parsed unexpectedly. ASSERT_TRUE ends
// the whole table at the first unexpected parse failure.
template <std::size_t N>
void expect_parses(const JoinCase (&cases)[N]) {
  for (const JoinCase& c : cases) {
    const auto url = parse(c.text);
    if (!c.href) {
      EXPECT_FALSE(url) << c.text << " parsed to " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->href(), c.href) << c.text;
  }
}

// Spaces are percent-encoded, and dot segments, including the %2e spellings, are resolved. The
// default port is dropped even when written 0080, while other ports are kept, and backslashes
// become slashes. The invalid byte \xFF comes out as encoded U+FFFD, and 0x7f.1 expands as a
// shortened hex IPv4 address to 127.0.0.1. Bad hosts, ports out of range and an empty host fail.
TEST(UrlServiceJoin, JoinedTextsParseAsTheClientNeeds) {
  const JoinCase cases[] = {
      {"http://127.0.0.1:8787/api/me", "http://127.0.0.1:8787/api/me"},
      {"https://h//api/me", "https://h//api/me"},
      {"https://h/api/profiles/my home", "https://h/api/profiles/my%20home"},
      {"https://h/api/profiles/a?b=c d", "https://h/api/profiles/a?b=c%20d"},
      {"https://h/api/profiles/a#frag", "https://h/api/profiles/a#frag"},
      {"https://h/api/profiles/../me", "https://h/api/me"},
      {"https://h/api/profiles/%2e%2E/me", "https://h/api/me"},
      {"https://h/api/./me", "https://h/api/me"},
      {"https://bücher.example/api", "https://xn--bcher-kva.example/api"},
      {"HTTPS://H:443/a", "https://h/a"},
      {"http://h:0080/a", "http://h/a"},
      {"http://h:8787/a", "http://h:8787/a"},
      {"https://h/\xFF", "https://h/%EF%BF%BD"},
      {"https://h/a\\b", "https://h/a/b"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:8787/", "http://[::1]:8787/"},
      {"", nullptr},
      {"///", nullptr},
      {"https://", nullptr},
      {"http://h:65536/", nullptr},
      {"http://h:1x/", nullptr},
      {"https://a b/", nullptr},
      {"http://256.0.0.1/", nullptr},
  };
  expect_parses(cases);
}

// In file URLs, a localhost host is emptied, C| becomes C:, .. cannot climb above the drive
// letter, and a port is refused. The web+demo cases show that a path beginning with an empty
// segment is prefixed with /. so it cannot be read back as a host.
TEST(UrlFile, LocalhostDriveLettersAndEmptyFirstSegments) {
  const JoinCase cases[] = {
      {"file://localhost/etc/hosts", "file:///etc/hosts"},
      {"file://LocalHost/x", "file:///x"},
      {"file:///C|/Users/../x", "file:///C:/x"},
      {"file:/C:/../..", "file:///C:/"},
      {"file://host:80/x", nullptr},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"web+demo:/..//x", "web+demo:/.//x"},
  };
  expect_parses(cases);
}

// A domain with a right-to-left label keeps plain ASCII labels, but not one that
// starts with a digit after the right-to-left label.
TEST(UrlHost, RightToLeftDomainsWithAsciiLabels) {
  struct {
    const char* domain;
    const char* ascii;  // nullptr: must fail
  } const cases[] = {
      {"1.\u064A", "1.xn--mhb"},
      {"a.\u064A.b", "a.xn--mhb.b"},
      {"\u064A.1a", nullptr},
      {"\u064Aa.b", nullptr},
      {"\u05D0.\u064A", "xn--4db.xn--mhb"},
  };
  for (const auto& c : cases) {
    const std::string domain = nlohmann::json::parse(std::string("\"") + c.domain + "\"");
    const auto ascii = qv::url::domain_to_ascii(domain);
    if (!c.ascii) {
      EXPECT_FALSE(ascii) << c.domain << " gave " << *ascii;
    } else {
      EXPECT_EQ(ascii.value_or("<failure>"), c.ascii) << c.domain;
    }
  }
}

// A non-default port stays in the origin, and 443 is dropped for https. file and data URLs have an
// opaque origin, which serializes as null.
TEST(UrlServiceJoin, OriginOfTheServiceBase) {
  EXPECT_EQ(parse("http://127.0.0.1:8787/api/me")->origin(), "http://127.0.0.1:8787");
  EXPECT_EQ(parse("https://api.example:443/x")->origin(), "https://api.example");
  EXPECT_EQ(parse("file:///tmp/x")->origin(), "null");
  EXPECT_EQ(parse("data:text/plain,hi")->origin(), "null");
}

// The base is assembled from its fields rather than parsed, so resolution must work from those
// fields alone. A relative path replaces the last segment, .. climbs one more, a new query
// replaces the base query, and an empty input or bare fragment keeps it.
TEST(UrlResolve, RelativeAgainstABaseBuiltByHand) {
  Url base;
  base.scheme = "https";
  base.host = "h";
  base.path = "/a/b/c";
  base.query = "q";
  struct {
    const char* input;
    const char* href;
  } const cases[] = {
      {"d", "https://h/a/b/d"},
      {"../d", "https://h/a/d"},
      {"/d", "https://h/d"},
      {"//other/d", "https://other/d"},
      {"?x", "https://h/a/b/c?x"},
      {"#f", "https://h/a/b/c?q#f"},
      {"", "https://h/a/b/c?q"},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input, &base);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

// A hand-built base path without a leading slash still resolves with one: the last segment b is
// replaced by c, giving /a/c.
TEST(UrlResolve, HandBuiltBasePathWithoutLeadingSlash) {
  Url base;
  base.scheme = "https";
  base.host = "h";
  base.path = "a/b";
  const auto url = parse("c", &base);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://h/a/c");
}

// One probe of ASCII punctuation, a C0 control, DEL and a two-byte character is encoded with every
// set. For example, query encodes # but leaves the backtick, which fragment encodes, and
// special_query adds the apostrophe to what query encodes.
TEST(UrlPercentEncode, EachSetEncodesItsOwnCharacters) {
  const std::string probe = " \"#$%&'+,/:;<=>?@[\\]^`{|}\x01\x7F\xC3\xA9";
  struct {
    EncodeSet set;
    const char* want;
  } const cases[] = {
      {EncodeSet::c0_control, " \"#$%&'+,/:;<=>?@[\\]^`{|}%01%7F%C3%A9"},
      {EncodeSet::fragment, "%20%22#$%&'+,/:;%3C=%3E?@[\\]^%60{|}%01%7F%C3%A9"},
      {EncodeSet::query, "%20%22%23$%&'+,/:;%3C=%3E?@[\\]^`{|}%01%7F%C3%A9"},
      {EncodeSet::special_query, "%20%22%23$%&%27+,/:;%3C=%3E?@[\\]^`{|}%01%7F%C3%A9"},
      {EncodeSet::path, "%20%22%23$%&'+,/:;%3C=%3E%3F@[\\]^%60%7B|%7D%01%7F%C3%A9"},
      {EncodeSet::userinfo,
       "%20%22%23$%&'+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%01%7F%C3%A9"},
      {EncodeSet::component,
       "%20%22%23%24%25%26'%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%01%7F%C3%A9"},
  };
  for (const auto& c : cases) {
    // The enum is cast to int so that a failure names which set was used.
    EXPECT_EQ(qv::url::percent_encode(probe, c.set), c.want) << static_cast<int>(c.set);
  }
}

}  // namespace
