// The image half of the knowledge tools: whether a knowledge attachment's
// bytes are a raster image the model may look at, and its safe read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dovize::agent {

inline constexpr std::uint64_t kMaxInspectImageBytes = 10485760;
inline constexpr std::uint64_t kMaxInspectImagePixels = 40000000;

// The format found in the bytes (PNG, JPEG, GIF or WebP; other raster
// formats are recognised and refused) must be `expected_media_type` and its
// header must give at most kMaxInspectImagePixels pixels. Returns the
// verified media type or the refusal.
Result<std::string> verify_inspectable_image(std::string_view bytes, std::string_view expected_media_type);

struct KnowledgeImage {
  std::string bytes;
  std::string media_type;
  std::uint64_t size = 0;
};

// Blocking. Inspects the attachment afresh, opens it without following a
// link and with the size cap, reads it whole and verifies the bytes against
// the media type the inspection found.
Result<KnowledgeImage> read_knowledge_image(const std::filesystem::path& data_dir, std::string_view relative_path);

}  // namespace dovize::agent
