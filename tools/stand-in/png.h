#pragma once
// A small PNG writer for the images the stand-in service draws itself (flags and
// avatars). The pixel data is stored without compression: the images are tiny.
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// An RGBA picture, row by row, four bytes per pixel.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  Picture(int w, int h);
  void set(int x, int y, std::uint32_t rgb, std::uint8_t alpha = 255);
};

std::string encode_png(const Picture& picture);

}  // namespace standin
