// JPEG encoding of screenshots (libjpeg-turbo), the Lanczos-3 resize
// (libswscale, through the image helpers) on premultiplied pixels, Base64 (libsodium) and the agent's
// screenshot files.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/paths.hpp"
#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "platform/output_image.hpp"
#include "platform/screenshot.hpp"

namespace dovize::platform {
namespace {

// Red, green and blue, in the order of the pixel bytes. A fully transparent pixel comes out as
// exactly this colour.
constexpr uint8_t kBackground[3] = {249, 250, 251};

// `mgr` must remain the first member: libjpeg hands back a pointer to it, and the error handler
// casts that pointer to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

// libjpeg requires that its error handler never return. The text is stored first, then control
// jumps to the `setjmp` in `write_jpeg`, which turns it into an error result.
void on_jpeg_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Divides with rounding to nearest; alpha 0 has no colour to restore and would divide by zero. The
// cap matters because the filter can leave a colour above its alpha: 130 at alpha 128 gives 259,
// stored as 255.
uint8_t unpremultiply(int c, int a) {
  if (a == 0) return 0;
  return static_cast<uint8_t>(std::min(255, (c * 255 + a / 2) / a));
}

// Multiplies colour by alpha, scales, then divides again. Without this the unseen colour of
// transparent pixels would bleed into visible neighbours. Rounding costs a little: 200 at alpha
// 128 becomes 100 and returns as 199.
Result<RgbaImage> resize_lanczos3(RgbaImage image, uint32_t tw, uint32_t th) {
  if (image.width > static_cast<uint32_t>(std::numeric_limits<int>::max()) ||
      tw > static_cast<uint32_t>(std::numeric_limits<int>::max()) ||
      th > static_cast<uint32_t>(std::numeric_limits<int>::max()))
    return err("Failed to resize image: the size is out of range");
  // Colour carries its alpha's weight through the filter.
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    const int a = image.pixels[i + 3];
    // Opaque pixels would come out unchanged, so the multiplication is skipped for them.
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) image.pixels[i + c] = static_cast<uint8_t>((image.pixels[i + c] * a + 127) / 255);
  }
  double params[2] = {3.0, 0.0};  // Lanczos taps
  RgbaImage out{tw, th, std::vector<uint8_t>(static_cast<size_t>(tw) * th * 4)};
  switch (platform::output_image::lanczos_scale(image.pixels.data(), image.width, image.height, out.pixels.data(), tw,
                                                th, params)) {
    case platform::output_image::ScaleOutcome::cannot_scale:
      return err("Failed to resize image: the resizer cannot scale " + std::to_string(image.width) + "x" +
                 std::to_string(image.height) + " to " + std::to_string(tw) + "x" + std::to_string(th));
    case platform::output_image::ScaleOutcome::failed:
      return err("Failed to resize image: the resizer failed");
    case platform::output_image::ScaleOutcome::done:
      break;
  }
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    const int a = out.pixels[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) out.pixels[i + c] = unpremultiply(out.pixels[i + c], a);
  }
  return out;
}

// The JPEG of `rgb` (3 bytes a pixel), baseline, JFIF, no chroma subsampling.
Result<std::vector<uint8_t>> write_jpeg(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, int quality) {
  // JPEG stores each side in 16 bits, so larger sizes are refused before libjpeg is set up.
  if (w >= 65536 || h >= 65536)
    return err("Failed to encode image as JPEG: " + std::to_string(w) + "x" + std::to_string(h) +
               " exceeds the largest JPEG size of 65535 pixels");
  jpeg_compress_struct cinfo{};
  JpegError error;
  // The error manager has to be in place before `jpeg_create_compress`, which can already report
  // an error through it.
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = on_jpeg_error;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Returns 0 on the first pass; a libjpeg error comes back here with 1. It must precede every
  // libjpeg call that can fail.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return err(std::string("Failed to encode image as JPEG: ") + error.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Reads `in_color_space`, so that is set above; it also resets quality and sampling, so those
  // are set below.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // The defaults halve the colour resolution in both directions; factors of 1 for every component
  // keep it full, which keeps the edges of coloured text sharp.
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  cinfo.restart_interval = 0;
  cinfo.restart_in_rows = 0;
  cinfo.write_JFIF_header = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(w) * 3;
  // `jpeg_write_scanlines` advances `next_scanline`, which drives the loop. `rgb` must hold w * h
  // * 3 bytes, as its size is not checked here; rows follow each other without padding, so 1920
  // pixels take 5760 bytes.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Flushes the remaining data and sets the final `buffer` and `size`, so the copy must come after
  // it. libjpeg allocated the buffer with malloc, hence `free`.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// A clock set before 1970 gives 0, which keeps a minus sign out of the file names.
int64_t unix_millis_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return std::max<int64_t>(0, ms);
}

}  // namespace

Result<std::vector<uint8_t>> encode_rgb_jpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height,
                                             int quality) {
  return write_jpeg(rgb, width, height, quality);
}

// A given width of 0 is refused, so the "never scale" setting works only for callers that go
// straight to `encode_screenshot_jpeg`. The height is not checked.
Result<ScreenshotConfig> validate_screenshot_config(const std::optional<ScreenshotConfig>& config) {
  ScreenshotConfig c = config.value_or(ScreenshotConfig{});
  if (config && (c.width < 100 || c.width > 4096))
    return err("Invalid screenshot width: " + std::to_string(c.width) + " (must be 100-4096)");
  if (c.quality < 10 || c.quality > 100)
    return err("Invalid JPEG quality: " + std::to_string(c.quality) + " (must be 10-100)");
  return c;
}

Result<std::vector<uint8_t>> encode_screenshot_jpeg(RgbaImage image, const ScreenshotConfig& config) {
  const uint32_t w = image.width, h = image.height;
  // The loops below read four bytes for each pixel, so a buffer of any other size is refused
  // before they run.
  if (image.pixels.size() != static_cast<size_t>(w) * h * 4)
    return err("Failed to create source image: the buffer holds " + std::to_string(image.pixels.size()) +
               " bytes where " + std::to_string(w) + "x" + std::to_string(h) + " RGBA needs " +
               std::to_string(static_cast<size_t>(w) * h * 4));
  // Only the width triggers scaling, and images are never enlarged; a tall, narrow image keeps its
  // size.
  if (config.width != 0 && w > config.width) {
    const uint32_t tw = config.width;
    uint32_t th = config.height;
    if (th == 0) {
      // Keeps the aspect ratio: 3840x2160 at width 2048 gives 2048 * 0.5625 = 1152. The cap comes
      // before the cast, as converting an out-of-range double is undefined, and a very flat image
      // keeps at least one row: 5000x1 rounds to 0 and becomes 1.
      const double scaled = std::round(static_cast<double>(tw) * (static_cast<double>(h) / static_cast<double>(w)));
      th = scaled >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(scaled);
      if (th == 0) th = 1;
    }
    log::debug("Scaling image: {}x{} -> {}x{} (SIMD accelerated)", w, h, tw, th);
    // `image` now has the new size, so the code below reads its width and height and not `w` and
    // `h`.
    DOVIZE_TRY_ASSIGN(image, resize_lanczos3(std::move(image), tw, th));
  } else {
    log::debug("Image size: {}x{} (no scaling needed)", w, h);
  }

  std::vector<uint8_t> rgb(static_cast<size_t>(image.width) * image.height * 3);
  const uint8_t* src = image.pixels.data();
  uint8_t* dst = rgb.data();
  for (size_t i = 0, n = static_cast<size_t>(image.width) * image.height; i < n; ++i, src += 4, dst += 3) {
    const int a = src[3];
    if (a == 255) {
      dst[0] = src[0], dst[1] = src[1], dst[2] = src[2];
      continue;
    }
    // Blends with the background, rounding to nearest: black at alpha 128 over 249 gives (0 + 249
    // * 127 + 127) / 255 = 124.
    for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((src[c] * a + kBackground[c] * (255 - a) + 127) / 255);
  }
  image.pixels = {};

  // Covers callers that skipped validation: quality 0 becomes 1.
  const int quality = std::clamp<int>(config.quality, 1, 100);
  DOVIZE_TRY_ASSIGN(auto bytes, write_jpeg(rgb, image.width, image.height, quality));
  log::debug("JPEG size: {} KB", bytes.size() / 1024);
  return bytes;
}

Task<Result<std::vector<uint8_t>>> encode_screenshot_jpeg_async(std::shared_ptr<BlockingPool> pool, RgbaImage image,
                                                                ScreenshotConfig config) {
  // `mutable` lets the job move the captured pixels on instead of copying them, so it can run only
  // once.
  auto job = [image = std::move(image), config]() mutable { return encode_screenshot_jpeg(std::move(image), config); };
  auto out = co_await run_blocking(*pool, std::move(job));
  if (!out) co_return err("Failed to join screenshot encoding task: the worker ended without a result");
  co_return std::move(*out);
}

std::string encode_screenshot_base64(std::span<const uint8_t> bytes) { return base64_encode(bytes); }

Result<std::string> save_agent_screenshot(const std::filesystem::path& data_dir, std::string_view base64) {
  const std::string uuid = new_uuid_v4();
  // The piece of the UUID before its first dash keeps two screenshots from the same millisecond
  // apart.
  const std::string name = "agent_" + std::to_string(unix_millis_now()) + "_" + uuid.substr(0, uuid.find('-')) + ".jpg";
  const std::filesystem::path dir = data_dir / "screenshots";
  std::error_code ec;
  create_private_dir(dir, ec);
  // Runs for an existing folder too, replacing whatever mode it had. It is skipped after a failed
  // creation, so `ec` keeps the first error.
  if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);  // private to the user
  if (ec) return err("Failed to create screenshots directory: " + ec.message());
  const std::filesystem::path full = dir / name;
  log::debug("Saving screenshot to: {}", full.string());

  std::size_t bad_at = 0;
  const auto bytes = base64_decode(base64, &bad_at);
  if (!bytes)
    return err("Failed to decode Base64: the text is not canonical padded Base64 (at byte " + std::to_string(bad_at) +
               ")");

  // The result holds an error when set, so a true value here means failure.
  auto written = replace_file_atomic(full, *bytes);
  if (written) return err("Failed to write screenshot file: " + written->detail);
  log::debug("Screenshot saved, size: {} KB", bytes->size() / 1024);
  // Relative to the data folder, not the full path used for writing.
  return "screenshots/" + name;
}

}  // namespace dovize::platform
