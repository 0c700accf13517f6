#pragma once
// URL parsing and serialisation by the WHATWG URL Standard.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host: domain, IPv4, "[v6]", opaque
  std::optional<std::uint16_t> port;  // absent when default for the scheme
  std::string path;                    // serialised path ("/a/b" or opaque path)
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  std::string href() const;
  std::string origin() const;  // "null" for opaque origins
};

// Parses input against an optional base. nullopt means failure. Input that is not
// well-formed UTF-8 is read with each bad sequence taken as U+FFFD.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// Host to ASCII by UTS 46 as the URL Standard's domain-to-ASCII uses it (beStrict
// false). nullopt means failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// The URL Standard's percent-encode sets. Fragment and query each add to the C0
// control set; special-query adds "'" to query; path, userinfo and component each
// add to the one before, starting from query.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

// UTF-8 percent-encodes every byte of text that is in set, as "%" and two
// upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, EncodeSet set);

}  // namespace qv::url
