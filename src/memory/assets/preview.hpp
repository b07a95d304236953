// Inline previews of image attachments as data URLs.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace dovize::memory {

struct ImageDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Width and height from the image header through gdk-pixbuf's png, jpeg,
// gif, webp and bmp loaders, fed 8 KiB at a time until the size is known;
// no pixels are kept. Errors: "Failed to detect image preview format: …",
// "Failed to read image preview dimensions: …", "Failed to open image preview: …".
Result<ImageDimensions> read_image_dimensions(const std::filesystem::path& path);

struct PreviewData {
  std::string data_url;
  std::string media_type;
  std::uint64_t size_bytes = 0;
};

// "data:{type};base64,{bytes}" for an image attachment of at most 10 MiB and
// 40,000,000 pixels.
Result<PreviewData> preview_attachment_data_url(const std::filesystem::path& data, std::string_view ref);

}  // namespace dovize::memory
