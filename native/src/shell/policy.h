#pragma once
// The content-security policy header of an HTML document: the configured policy
// with the document's hash sources added where they belong.
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

// Appends script hashes to `script-src` and style hashes to `style-src`, putting
// "'self'" first into such a directive when it lacks it, and adding the directive
// (as "'self'" and the hashes) when the policy has none. Directives keep their
// order and are joined by "; "; a directive's name and sources by single spaces.
std::string compose_policy(std::string_view configured, const std::vector<std::string_view>& script_hashes,
                           const std::vector<std::string_view>& style_hashes);

}  // namespace qv::shell
