/*
 * Parses semantic version text strictly in one left-to-right pass: three numbers separated by
 * dots, then optionally "-" and pre-release identifiers up to "+", then optionally "+" and build
 * identifiers to the end. Each reader advances a shared position and returns an error naming the
 * part being read and the offending character, so parse_version only chains them and rejects
 * whatever is left over.
 */
#include "shell/version.h"

#include <limits>

namespace qv::shell {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::string describe(char c) {
  // Control bytes and bytes at or above 0x7f are shown as two hex digits so the error text stays
  // printable: a tab becomes "byte 0x09".
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    static const char hex[] = "0123456789abcdef";
    unsigned char u = static_cast<unsigned char>(c);
    return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
  }
  return std::string("'") + c + "'";
}

// Reads one version number at pos and advances past it.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, const char* what) {
  if (pos >= text.size()) return fail(std::string("unexpected end of input while parsing the ") + what);
  if (!is_digit(text[pos])) {
    return fail("unexpected character " + describe(text[pos]) + " while parsing the " + what);
  }
  // A zero followed by another digit is rejected while a lone "0" is allowed: "0.1.2" parses,
  // "01.1.2" does not.
  if (text[pos] == '0' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
    return fail(std::string("invalid leading zero in the ") + what);
  }
  std::uint64_t value = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (; pos < text.size() && is_digit(text[pos]); ++pos) {
    auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Checked before multiplying: value * 10 + digit fits in 64 bits exactly when value <= (max -
    // digit) / 10, so 18446744073709551615 is accepted and 18446744073709551616 is reported as too
    // large.
    if (value > (max - digit) / 10) return fail(std::string("the ") + what + " is too large");
    value = value * 10 + digit;
  }
  return value;
}

Result<Unit> expect_dot(std::string_view text, std::size_t& pos, const char* after) {
  if (pos >= text.size()) return fail(std::string("unexpected end of input after the ") + after);
  if (text[pos] != '.') return fail("unexpected character " + describe(text[pos]) + " after the " + after);
  ++pos;
  return Unit{};
}

// Dot-separated identifiers up to one of `stops` (or the end); numeric ones of the
// pre-release part must not have leading zeros.
Result<std::string> read_identifiers(std::string_view text, std::size_t& pos, std::string_view stops,
                                     const char* what, bool check_zeros) {
  std::size_t start = pos;
  std::size_t ident = pos;
  for (;; ++pos) {
    // A stop character or the end closes both the current identifier and the whole part; "+" stops
    // the pre-release part, while build metadata runs to the end.
    bool at_end = pos >= text.size() || stops.find(text[pos]) != std::string_view::npos;
    if (at_end || text[pos] == '.') {
      std::string_view part = text.substr(ident, pos - ident);
      // Empty identifiers come from a leading, trailing or doubled dot, or from nothing after "-"
      // or "+": "1.2.3-" and "1.2.3-a..b" both fail here.
      if (part.empty()) return fail(std::string("empty identifier in the ") + what);
      bool numeric = part.find_first_not_of("0123456789") == std::string_view::npos;
      if (check_zeros && numeric && part.size() > 1 && part[0] == '0') {
        return fail(std::string("invalid leading zero in the ") + what);
      }
      if (at_end) break;
      ident = pos + 1;
      continue;
    }
    if (!is_ident_char(text[pos])) {
      return fail("unexpected character " + describe(text[pos]) + " in the " + what);
    }
  }
  // The dots are kept, so "1.2.3-rc.1+b.5" stores "rc.1" and "b.5".
  return std::string(text.substr(start, pos - start));
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return fail("empty version text");
  Version v;
  std::size_t pos = 0;
  auto major = read_number(text, pos, "major version number");
  if (!major) return fail(major.error());
  if (auto dot = expect_dot(text, pos, "major version number"); !dot) return fail(dot.error());
  auto minor = read_number(text, pos, "minor version number");
  if (!minor) return fail(minor.error());
  if (auto dot = expect_dot(text, pos, "minor version number"); !dot) return fail(dot.error());
  auto patch = read_number(text, pos, "patch version number");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = read_identifiers(text, pos, "+", "pre-release version", true);
    if (!pre) return fail(pre.error());
    v.pre = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    auto build = read_identifiers(text, pos, "", "build metadata", false);
    if (!build) return fail(build.error());
    v.build = std::move(*build);
  }
  // Leftovers after the patch number, such as the trailing blank of "1.2.3 ", fail here.
  if (pos < text.size()) {
    return fail("unexpected character " + describe(text[pos]) + " after the patch version number");
  }
  return v;
}

}  // namespace qv::shell
