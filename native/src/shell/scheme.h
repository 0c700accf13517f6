#pragma once
// Serves the page's files on the application's own URI scheme.
#include "shell/page_files.h"

#include <webkit2/webkit2.h>

#include <string>

namespace qv::shell {

// Registers SCHEME on the context (as a secure scheme, so the page is a secure
// context) answering every request from `pages` under the configured policy.
void register_page_scheme(WebKitWebContext* context, const std::string& scheme, const PageFiles& pages,
                          const std::string& content_policy);

}  // namespace qv::shell
