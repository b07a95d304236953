// PNG bytes as straight RGBA: the tray icon built into the program and the
// images that pages hand to the tray and menu plugins. At most 4096 pixels a
// side; the error is the decoder's text.
#pragma once

#include "core/result.hpp"
#include "platform/rgba_image.hpp"

#include <cstdint>
#include <span>

namespace dovize::platform {

Result<RgbaImage> decode_png(std::span<const std::uint8_t> png);

}  // namespace dovize::platform
