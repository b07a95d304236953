// A picture as straight (not premultiplied) RGBA bytes, rows top to bottom,
// 4 bytes per pixel: tray icons, screen and window captures.
#pragma once

#include <cstdint>
#include <vector>

namespace dovize::platform {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

}  // namespace dovize::platform
