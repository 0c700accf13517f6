/*
 * Checks that build_app_context turns the page files into a fixed application and window
 * configuration, an icon and package metadata, and that a version text it cannot parse fails the
 * whole build with a message instead of giving a context.
 */
#include "app/app_context.h"
#include "app/settings.h"
#include "app/window_icon.h"

#include <gtest/gtest.h>

namespace {

TEST(AppContextTest, HoldsTheFixedConfiguration) {
  auto ctx = qv::app::build_app_context(qv::app::page_files());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const auto& c = ctx->config;
  EXPECT_EQ(c.name, "Quorbit VPN");
  EXPECT_EQ(c.identifier, qv::app::settings::app_id);
  EXPECT_EQ(c.scheme, "quorbit");
  EXPECT_EQ(c.content_policy, qv::app::settings::content_policy);
  // Compared by address: the context must refer to the very table it was given, not to a copy of
  // it.
  EXPECT_EQ(c.pages, &qv::app::page_files());

  const auto& w = c.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quorbit VPN");
  EXPECT_EQ(w.width, 960);
  EXPECT_EQ(w.height, 620);
  EXPECT_EQ(w.min_width, 860);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus);
  EXPECT_FALSE(w.center);

  ASSERT_TRUE(c.icon.has_value());
  EXPECT_EQ(c.icon->width, 32);
  EXPECT_EQ(c.icon->height, 32);
  // Equal data pointers show that the icon's pixels are window_icon_pixels itself; 4096 bytes is
  // 32 × 32 pixels of four RGBA bytes each.
  EXPECT_EQ(c.icon->rgba.data(), qv::app::window_icon_pixels.data());
  EXPECT_EQ(c.icon->rgba.size(), 4096u);
}

TEST(AppContextTest, PackageMetadata) {
  auto ctx = qv::app::build_app_context(qv::app::page_files());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const auto& p = ctx->package;
  EXPECT_EQ(p.name, "Quorbit VPN");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 15u);
  EXPECT_EQ(p.version.patch, 20u);
  EXPECT_EQ(p.version.pre, "");
  EXPECT_EQ(p.version.build, "");
  EXPECT_EQ(p.authors, "quorbit");
  EXPECT_EQ(p.short_name, "quorbit-vpn");
  EXPECT_NE(p.description.find("WireGuard"), std::string::npos);
}

TEST(AppContextTest, UnparsableVersionFailsTheBuild) {
  // The second argument is the version text to parse; "0.15" has no patch number, so parsing ends
  // right after the minor one.
  auto ctx = qv::app::build_app_context(qv::app::page_files(), "0.15");
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error(), "invalid version \"0.15\": unexpected end of input after the minor version number");
}

}  // namespace
