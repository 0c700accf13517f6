#pragma once
// The window's icon: 32x32 pixels, 8-bit RGBA, rows from top to bottom, drawn by
// tools/draw_icon.cpp when the program is built.
#include <array>
#include <cstddef>

namespace qv::app {

inline constexpr int window_icon_size = 32;
inline constexpr std::size_t window_icon_bytes = window_icon_size * window_icon_size * 4;

extern const std::array<unsigned char, window_icon_bytes> window_icon_pixels;

}  // namespace qv::app
