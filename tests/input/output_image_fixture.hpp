// Test images made with the encoders of Debian's image libraries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

namespace dovize::input::testing {

// A grey PNG (one byte per pixel keeps large test images small in memory).
inline std::string gray_png(std::uint32_t w, std::uint32_t h, std::uint8_t level = 128) {
  png_image img{};
  // libpng's simplified API rejects an image whose version field is not set.
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_GRAY;
  // Widening before the multiplication keeps large sizes from wrapping in 32 bits: 70000 x 70000
  // is 4.9 billion pixels.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h, level);
  png_alloc_size_t size = 0;
  // With a null buffer this call only works out the size needed; the second call does the writing.
  // A row stride of 0 means tightly packed rows.
  png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr);
  // The second call sets size to the bytes actually written, so any spare tail is cut off.
  out.resize(size);
  return out;
}

inline std::string rgb_jpeg(std::uint32_t w, std::uint32_t h) {
  jpeg_compress_struct info{};
  jpeg_error_mgr jerr{};
  info.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the buffer and may replace it as it grows, so the pointer and size are final
  // only after jpeg_finish_compress.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Needs in_color_space to be set already, as the defaults are derived from it.
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3, 200);
  // jpeg_write_scanlines advances next_scanline, and the same flat row is sent each time.
  while (info.next_scanline < info.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&info);
  // Destroying the compressor does not release the memory destination's buffer.
  std::free(buffer);
  return out;
}

inline std::string rgba_webp(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 90);
  std::uint8_t* out = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGBA(pixels.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  // The encoder allocated this memory, so it goes back through WebPFree once copied.
  WebPFree(out);
  return bytes;
}

inline std::string rgb_bmp(int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  // The colour is packed as RGBA; the last byte has no effect because the pixbuf has no alpha
  // channel.
  gdk_pixbuf_fill(pb, 0x336699ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "bmp", nullptr, nullptr);
  // A failed save leaves buffer null and size 0, which gives an empty string.
  std::string out(buffer ? buffer : "", size);
  g_free(buffer);
  g_object_unref(pb);
  return out;
}

// A 1x1 GIF89a.
inline std::string tiny_gif() {
  static const unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                       0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04,
                                       0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                       0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  // The explicit length matters because the data contains zero bytes, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(kGif), sizeof(kGif));
}

// A PNG whose header claims w x h, followed by the image data of a 1x1 image.
inline std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  std::string real = gray_png(1, 1);
  const std::size_t at = 16;  // IHDR width and height
  for (int i = 0; i < 4; ++i) {
    // PNG integers are big-endian: a width of 70000 (0x00011170) is stored as 00 01 11 70.
    real[at + i] = static_cast<char>((w >> (24 - 8 * i)) & 0xFF);
    real[at + 4 + i] = static_cast<char>((h >> (24 - 8 * i)) & 0xFF);
  }
  // Mend the IHDR checksum so the header reads as valid.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(real.data() + 12), 17));
  // The checksum covers the 4-byte chunk type and 13 data bytes from offset 12, so it is stored
  // right after them at 12 + 17 = 29.
  for (int i = 0; i < 4; ++i) real[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  return real;
}

}  // namespace dovize::input::testing
