// The window itself: its configuration, its size limits and its data directory.
#include "app/window_icon.h"
#include "platform/os_error.h"
#include "shell_fixture.h"

#include <fstream>

namespace qv::test {
namespace {

class WindowTest : public ShellTest {
 protected:
  std::pair<int, int> size() {
    int width = 0;
    int height = 0;
    gtk_window_get_size(shell::testing::native_window(*window_), &width, &height);
    return {width, height};
  }

  // Asks for a size as a user's drag would and waits for the display server to
  // settle it: the window's size changes only when the server's answer comes back,
  // which on a loaded machine may take any time. Every request here changes it.
  std::pair<int, int> resize_to(int width, int height) {
    const auto before = size();
    gtk_window_resize(shell::testing::native_window(*window_), width, height);
    shell::testing::run_loop_until([&] { return size() != before; }, hang_deadline);
    return size();
  }
};

TEST_F(WindowTest, OpensWithItsTitleIconAndSize) {
  ASSERT_NO_FATAL_FAILURE(open());
  GtkWindow* window = shell::testing::native_window(*window_);
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Quorbit VPN");
  EXPECT_TRUE(gtk_window_get_resizable(window));
  EXPECT_TRUE(gtk_window_get_decorated(window));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_EQ(size(), std::make_pair(960, 620));

  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  const guint8* pixels = gdk_pixbuf_read_pixels(icon);
  EXPECT_EQ(std::vector<unsigned char>(pixels, pixels + 4096),
            std::vector<unsigned char>(app::window_icon_pixels.begin(), app::window_icon_pixels.end()));
}

TEST_F(WindowTest, CannotBeMadeSmallerThanItsMinimumButHasNoMaximum) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(resize_to(500, 400), std::make_pair(860, 600));
  EXPECT_EQ(resize_to(1200, 900), std::make_pair(1200, 900));
  EXPECT_EQ(resize_to(859, 700), std::make_pair(860, 700));
}

TEST_F(WindowTest, DataDirectoryIsCreatedWithTheWindow) {
  const auto dir = home_.data_dir() / test_app_id;
  ASSERT_FALSE(std::filesystem::exists(dir));
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST_F(WindowTest, DataDirectoryThatCannotBeMadeStopsTheWindow) {
  const auto blocker = home_.root() / "blocker";
  std::ofstream(blocker) << "a file where a directory would go";
  home_.set_env("XDG_DATA_HOME", (blocker / "share").string());
  auto window = shell::open_window(test_config(), commands_.handler());
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(window.error(), "cannot create the data directory " + (blocker / "share" / test_app_id).string() + ": " +
                                os_error_text(ENOTDIR));
}

TEST_F(WindowTest, ClosingEndsTheEventLoop) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_FALSE(window_->closed());
  shell::testing::close(*window_);
  shell::run_until_closed(*window_);  // returns only because the window is closed
  EXPECT_TRUE(window_->closed());
  EXPECT_EQ(shell::testing::native_window(*window_), nullptr);
}

}  // namespace
}  // namespace qv::test
