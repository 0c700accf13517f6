#pragma once
// The hash behind the page-file table. The build-time generator and the lookup at
// run time include this one definition, so a seed found by the generator is valid
// for the lookup by construction.
#include <cstdint>
#include <string_view>

namespace qv::shell {

// FNV-1a over the key's bytes, started from a seed-dependent state, then a 64-bit
// finaliser so that the low bits, which the table's modulo uses, depend on every byte.
constexpr std::uint64_t path_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace qv::shell
