/*
 * Decodes a PNG held in memory to RGBA with libpng's simplified API, refusing empty or oversized
 * images before any pixel buffer is allocated.
 */
#include "platform/png_rgba.hpp"

#include <png.h>

#include <string>

namespace dovize::platform {

Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string text = image.message[0] ? image.message : "not a PNG image";
    png_image_free(&image);
    return err(text);
  }
  image.format = PNG_FORMAT_RGBA;
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    // Freeing drops only libpng's read state; the width and height stay readable for the message.
    png_image_free(&image);
    return err("unsupported image size " + std::to_string(image.width) + "x" + std::to_string(image.height));
  }
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string text = image.message[0] ? image.message : "corrupt PNG image";
    png_image_free(&image);
    return err(text);
  }
  // No free is needed here, as png_image_finish_read releases the read state itself.
  return out;
}

}  // namespace dovize::platform
