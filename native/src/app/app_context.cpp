/*
 * Fills an AppContext from build-time constants, the settings' identifier and content policy, and
 * the embedded icon, once the version text parses. The shell configuration keeps only the address
 * of the given page files, so they must outlive the returned context.
 */
#include "app/app_context.h"

#include "app/settings.h"
#include "app/window_icon.h"

namespace qv::app {
namespace {

// The minimum size, 860x600, is just below the starting 960x620, so the window can shrink only a
// little; it opens shown and focused but not centred.
shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(display_name);
  w.width = 960;
  w.height = 620;
  w.min_width = 860;
  w.min_height = 600;
  w.resizable = true;
  w.decorations = true;
  w.visible = true;
  w.focus = true;
  w.center = false;
  return w;
}

}  // namespace

Result<AppContext> build_app_context(const shell::PageFiles& pages, std::string_view version) {
  auto parsed = shell::parse_version(version);
  // Nothing is filled in on failure, and the message quotes the rejected text ahead of the
  // parser's own error.
  if (!parsed) return fail("invalid version \"" + std::string(version) + "\": " + parsed.error());

  AppContext ctx;
  ctx.config.name = std::string(display_name);
  ctx.config.identifier = std::string(settings::app_id);
  ctx.config.scheme = std::string(page_scheme);
  ctx.config.content_policy = std::string(settings::content_policy);
  ctx.config.pages = &pages;
  ctx.config.window = main_window();
  // The square icon gives window_icon_size as both width and height.
  ctx.config.icon = shell::Icon{window_icon_pixels, window_icon_size, window_icon_size};

  ctx.package.name = std::string(display_name);
  ctx.package.version = std::move(*parsed);
  ctx.package.authors = "quorbit";
  ctx.package.description = "Quorbit VPN: a WireGuard client with residential and datacenter exits";
  ctx.package.short_name = "quorbit-vpn";
  return ctx;
}

}  // namespace qv::app
