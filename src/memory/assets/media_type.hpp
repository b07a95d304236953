// Media types of attachments, decided from the first 512 bytes of the file
// and, where the bytes leave it open, the name's extension; and the coarse
// kind that follows from the media type.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace dovize::memory {

enum class AttachmentKind { image, video, audio, document, file };

// Reads the head of `path` once (at most 512 bytes); `name` supplies the
// extension. "Failed to inspect attachment: {error}".
Result<std::string> detect_attachment_media_type(const std::filesystem::path& path, std::string_view name);
// The same rules on a head already read.
std::string media_type_of_head(std::string_view head, std::string_view name);
std::string media_type_for_extension(std::string_view name);
// The ASCII lower-case text after the last "." that is neither first nor last.
std::string file_extension_lower(std::string_view name);
bool looks_like_svg(std::string_view text);
AttachmentKind attachment_kind_of(std::string_view media_type);
std::string_view attachment_kind_name(AttachmentKind kind);

}  // namespace dovize::memory
