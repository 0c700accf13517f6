/*
 * Splits a configured content-security policy into directives at ";" and into words at blanks,
 * adds the hash sources to script-src and style-src, and joins it all back. Empty directives, such
 * as those between ";;" or after a trailing ";", are dropped, so the output is normalised as well
 * as extended.
 */
#include "shell/policy.h"

#include <algorithm>

namespace qv::shell {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of blanks of any length separate words, so "a  \tb" gives "a" and "b"; leading and trailing
// blanks give no empty word.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Each directive as its words, the first word being the directive's name.
std::vector<std::vector<std::string>> parse_directives(std::string_view policy) {
  std::vector<std::vector<std::string>> directives;
  while (!policy.empty()) {
    std::size_t end = policy.find(';');
    auto words = split_words(policy.substr(0, end));
    if (!words.empty()) directives.push_back(std::move(words));
    if (end == std::string_view::npos) break;
    policy.remove_prefix(end + 1);
  }
  return directives;
}

void add_hashes(std::vector<std::vector<std::string>>& directives, std::string_view name,
                const std::vector<std::string_view>& hashes) {
  if (hashes.empty()) return;
  // Every parsed directive has at least one word, so front() always exists; only the first
  // directive with this exact name is extended.
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const auto& d) { return d.front() == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name)});
    it = std::prev(directives.end());
  }
  auto& words = *it;
  if (std::find(words.begin() + 1, words.end(), "'self'") == words.end()) {
    words.insert(words.begin() + 1, "'self'");
  }
  // For "script-src https:" and one hash H the words become "script-src 'self' https: H".
  words.insert(words.end(), hashes.begin(), hashes.end());
}

}  // namespace

std::string compose_policy(std::string_view configured, const std::vector<std::string_view>& script_hashes,
                           const std::vector<std::string_view>& style_hashes) {
  auto directives = parse_directives(configured);
  add_hashes(directives, "script-src", script_hashes);
  add_hashes(directives, "style-src", style_hashes);
  std::string out;
  for (const auto& words : directives) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out += ' ';
      out += words[i];
    }
  }
  return out;
}

}  // namespace qv::shell
