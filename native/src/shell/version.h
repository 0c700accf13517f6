#pragma once
// The application's version as a semantic version (major.minor.patch, an optional
// pre-release part after "-" and optional build metadata after "+").
#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::shell {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty when there is no pre-release part
  std::string build;  // empty when there is no build metadata
};

// Strict parse: no leading zeros in numbers or numeric pre-release identifiers,
// no empty identifiers, identifiers of ASCII letters, digits and "-" only, no
// surrounding blanks. The error names what was wrong and where.
Result<Version> parse_version(std::string_view text);

}  // namespace qv::shell
