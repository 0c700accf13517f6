// Hosts of URLs: domains through IDNA, IPv4 in every number form the web accepts,
// IPv6 with "::" compression, and opaque hosts of non-special schemes.
#include "platform/url_host.h"

#include "platform/url.h"
#include "platform/url_idna.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qv::url {
namespace {

// Returned by the at() lambdas below past the end of the text being parsed.
constexpr int kEof = -1;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Setting bit 0x20 lowercases an ASCII letter, so "B" gives 11. Digits are handled first, so the
// result is meaningful only for hex digits.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Only "%" followed by two hex digits is decoded. "%zz" and a trailing "%4" are copied unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The explicit length keeps the leading NUL in the set. Without it, the view would end at that
// byte.
constexpr std::string_view kForbiddenHost{"\0\t\n\r #/:<>?@[\\]^|", 17};

bool has_forbidden_host_code_point(std::string_view s) {
  return s.find_first_of(kForbiddenHost) != std::string_view::npos;
}

// Domains add C0 controls, "%" and DEL to the host set.
bool has_forbidden_domain_code_point(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '%' || c == 0x7F) return true;
  }
  return has_forbidden_host_code_point(s);
}

// Parses one IPv4 part in decimal, octal ("0" prefix) or hexadecimal ("0x").
// Values beyond 32 bits are clamped: every caller rejects them anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const bool ok = radix == 16 ? is_hex(c) : (is_digit(c) && c - '0' < radix);
    if (!ok) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + hex_value(c), 1ull << 33);
  }
  return value;
}

// Keeps empty parts. For example, "a..b" gives "a", "", "b", and a trailing dot gives a trailing
// empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One trailing dot is ignored, so "1.2.3.4." ends in "4". A host whose last label is a number must
// parse as IPv4 or fail. So "foo.09" is rejected rather than taken as a domain.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is allowed. Any other empty part fails below, because parse_ipv4_number
  // rejects it.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all bytes not given by earlier parts. For "192.168.1", there are 16 bits
  // left, so 1 must be below 65536, and the address is 192.168.0.1. A single number may use all 32
  // bits.
  const std::size_t rest_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (1ull << rest_bits)) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

// Writes four decimal bytes from the most significant down.
std::string serialise_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the dotted IPv4 tail of an IPv6 address into the last two groups.
bool parse_ipv6_tail(std::string_view s, std::size_t p, Ipv6& address, std::size_t group) {
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  if (group > 6) return false;
  int numbers_seen = 0;
  while (at(p) != kEof) {
    if (numbers_seen > 0) {
      if (at(p) != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (!is_digit(at(p))) return false;
    int value = -1;
    while (is_digit(at(p))) {
      const int digit = at(p) - '0';
      // A leading "0" followed by another digit fails, so "01" is rejected.
      if (value == 0) return false;
      value = value < 0 ? digit : value * 10 + digit;
      if (value > 255) return false;
      ++p;
    }
    address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++group;
  }
  return numbers_seen == 4;
}

std::optional<Ipv6> parse_ipv6(std::string_view s) {
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  Ipv6 address{};
  std::size_t group = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // A leading "::" marks compression after the first group. A single leading ":" fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++group;
  }
  while (at(p) != kEof) {
    if (group == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++group;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per group. A fifth leaves a byte that is neither ".", ":" nor the
    // end, so the parse fails.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Rewinds to the digits just read, which begin the IPv4 tail. A "." with no digits before it
      // fails.
      if (length == 0 || !parse_ipv6_tail(s, p - length, address, group)) return std::nullopt;
      group += 2;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single ":", as in "1:", fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[group++] = static_cast<std::uint16_t>(value);
  }
  // Moves the groups after the "::" to the end. For "1::2", the groups [1,0,2,0,...] become
  // [1,0,0,0,0,0,0,2]. Without "::", exactly eight groups are required.
  if (compress) {
    std::size_t swaps = group - *compress;
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps) {
      std::swap(address[i], address[*compress + swaps - 1]);
    }
  } else if (group != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero groups is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means only runs of two or more zeros are compressed. The strict ">" keeps the
  // first of equal runs. For example, [1,0,0,2,0,0,0,3] gives "[1:0:0:2::3]".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // At the start, both colons are written here. Elsewhere, the group before has already added
      // one. [1,0,0,0,0,0,0,0] gives "[1::]".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    std::string group;
    unsigned v = address[i];
    // The do-while writes "0" for a zero group, and there are no leading zeros.
    do {
      group.insert(group.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v);
    out += group;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Non-special schemes keep their host almost as written. Only C0 controls and non-ASCII bytes are
// encoded, and "%" is allowed.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (has_forbidden_host_code_point(input)) return std::nullopt;
  return percent_encode(input, EncodeSet::c0_control);
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  auto ascii = idna::to_ascii(domain);
  // An empty result fails, as does one containing a forbidden domain code point.
  if (!ascii || ascii->empty() || has_forbidden_domain_code_point(*ascii)) return std::nullopt;
  return ascii;
}

namespace host {

// "[...]" is always IPv6 and is written back with its brackets. A lone "[" fails.
std::optional<std::string> parse(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialise_ipv6(*address);
  }
  if (opaque) return parse_opaque_host(input);
  // Percent-decoding comes before domain-to-ASCII, so an encoded host is checked in its decoded
  // form.
  const auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  if (!ends_in_number(*ascii)) return ascii;
  const auto address = parse_ipv4(*ascii);
  if (!address) return std::nullopt;
  return serialise_ipv4(*address);
}

}  // namespace host
}  // namespace qv::url
