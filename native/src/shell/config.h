#pragma once
// What the application hands the shell: one window, the page's origin and files,
// the content-security policy and the window icon. Fixed when the program is built.
#include "shell/page_files.h"

#include <optional>
#include <span>
#include <string>

namespace qv::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // relative to the page's origin
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool center = false;
};

struct Icon {
  std::span<const unsigned char> rgba;  // 8-bit RGBA, rows from top to bottom
  int width = 0;
  int height = 0;
};

struct AppConfig {
  std::string name;
  // Names the web view's data directory under the user's local data directory.
  std::string identifier;
  // The page's origin is SCHEME://localhost; every file of it comes from `pages`.
  std::string scheme;
  std::string content_policy;
  const PageFiles* pages = nullptr;
  WindowConfig window;
  std::optional<Icon> icon;
};

}  // namespace qv::shell
