#include "app/window_icon.h"

#include <gtest/gtest.h>

namespace {

using qv::app::window_icon_pixels;
constexpr int size = qv::app::window_icon_size;

unsigned char alpha(int x, int y) { return window_icon_pixels[(static_cast<std::size_t>(y) * size + x) * 4 + 3]; }

bool black(int x, int y) {
  std::size_t at = (static_cast<std::size_t>(y) * size + x) * 4;
  return window_icon_pixels[at] == 0 && window_icon_pixels[at + 1] == 0 && window_icon_pixels[at + 2] == 0;
}

TEST(WindowIconTest, Is32By32Rgba) {
  EXPECT_EQ(size, 32);
  EXPECT_EQ(window_icon_pixels.size(), 4096u);
}

TEST(WindowIconTest, GroundIsTransparent) {
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {16, 8}, {16, 17}, {3, 3}, {28, 3}}) {
    EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  }
}

TEST(WindowIconTest, OutlineEyesAndMouthAreOpaqueBlack) {
  // The head's circle at its four extremes, both eyes, the middle of the mouth.
  for (auto [x, y] : {std::pair{2, 15}, {29, 16}, {15, 2}, {16, 29}, {11, 12}, {20, 12}, {15, 21}}) {
    EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
    EXPECT_TRUE(black(x, y)) << x << "," << y;
  }
}

TEST(WindowIconTest, MouthTurnsDown) {
  // Topmost inked row of a column within the mouth's band (below the eyes).
  auto top = [](int x) {
    for (int y = 18; y < 27; ++y) {
      if (alpha(x, y) >= 128) return y;
    }
    return 99;
  };
  ASSERT_LT(top(16), 99);
  EXPECT_LT(top(16), top(12)) << "the middle of the mouth lies above its left end";
  EXPECT_LT(top(16), top(20)) << "the middle of the mouth lies above its right end";
}

}  // namespace
