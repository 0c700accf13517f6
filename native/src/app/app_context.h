#pragma once
// The application's configuration, fixed when the program is built and handed to
// the shell at start: the window, the page's origin and files, the content-security
// policy, the icon, and the package metadata.
#include "platform/result.h"
#include "shell/config.h"
#include "shell/page_files.h"
#include "shell/version.h"

#include <string>
#include <string_view>

namespace qv::app {

inline constexpr std::string_view display_name = "Quorbit VPN";
inline constexpr std::string_view version_text = "0.15.20";
inline constexpr std::string_view page_scheme = "quorbit";

struct PackageInfo {
  std::string name;
  shell::Version version;
  std::string authors;
  std::string description;
  std::string short_name;
};

struct AppContext {
  shell::AppConfig config;
  PackageInfo package;
};

// The page's three files, stored brotli-compressed by the build.
const shell::PageFiles& page_files();

// Assembles the context around the given page files. The one step that can fail
// is reading the version text as a semantic version; the error is the parser's.
Result<AppContext> build_app_context(const shell::PageFiles& pages, std::string_view version = version_text);

}  // namespace qv::app
