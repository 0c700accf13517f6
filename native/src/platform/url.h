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

// Parses input against an optional base. nullopt means failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// Host to ASCII by UTS 46 as the URL Standard's domain-to-ASCII uses it (beStrict
// false). nullopt means failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace qv::url
