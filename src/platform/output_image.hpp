// The image codec of the clipboard, the output-history previews, the agent's
// image tools and the activity icons: recognising the format from the
// bytes, reading the dimensions from the header, decoding to RGBA, fitting a
// thumbnail, PNG encoding and Base64. Each step is one of Debian's image
// libraries: libpng, libjpeg-turbo, libwebp, gdk-pixbuf (GIF and BMP),
// libswscale (the Lanczos resize).
#pragma once

#include "core/result.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::platform::output_image {

enum class Format { png, jpeg, gif, webp, bmp };

inline constexpr std::uint64_t kMaxPixels = 40'000'000;
inline constexpr std::uint64_t kDecoderAllocationLimit = 512ull * 1024 * 1024;

std::string_view media_type(Format f);
// None when the bytes start like none of the five formats.
std::optional<Format> recognise(std::string_view bytes);

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// From the header only; nothing is decoded. The error is the library's text.
Result<Dimensions> read_dimensions(Format f, std::string_view bytes);

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};
// Decodes the whole image; refuses to allocate beyond kDecoderAllocationLimit.
Result<Rgba> decode(Format f, std::string_view bytes);

// The size that fits inside max_w x max_h with the aspect ratio kept: both
// sides times the smaller factor, rounded, at least 1 (small images grow).
Dimensions fit_within(Dimensions d, std::uint32_t max_w, std::uint32_t max_h);
Result<Rgba> resize(const Rgba& image, Dimensions to);

// The Lanczos scale of RGBA pixels (4 bytes a pixel, rows packed) into
// `out` (tw * th * 4 bytes) with libswscale, which is loaded on the first
// call rather than at program start; `params` are its filter parameters
// (null for its defaults). A libswscale that does not load cannot scale.
enum class ScaleOutcome { done, cannot_scale, failed };
ScaleOutcome lanczos_scale(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, std::uint8_t* out,
                           std::uint32_t tw, std::uint32_t th, const double* params);
Result<std::string> encode_png(const Rgba& image);

// RFC 4648 standard alphabet with "=" padding.

// How many whole-image decodes have started in this process (tests prove a
// refusal happened before any decode).
std::uint64_t decode_count();

}  // namespace dovize::platform::output_image
