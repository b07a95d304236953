/*
 * Reading and judging an image are separate steps: the file is inspected, opened under a size cap
 * and read whole, and then the bytes in memory are checked for format, media type and pixel count.
 * The bytes checked are the very ones returned, so a later change on disk cannot affect the
 * result. Pixels are never decoded here.
 */
#include "agent/tools/knowledge_image.hpp"

#include <unistd.h>

#include <cerrno>

#include "agent/fs_safe.hpp"
#include "core/os_error.hpp"
#include "platform/output_image.hpp"
#include "memory/assets/attachments.hpp"

namespace dovize::agent {

namespace {

namespace oi = platform::output_image;

constexpr std::string_view kNotRaster = "Attachment is not a supported raster image";
constexpr std::string_view kUnsupportedType =
    "This image type cannot be inspected; PNG, JPEG, GIF, and WebP are supported. The attachment can still be sent "
    "as a file.";

// Raster formats the model is not shown, known by their first bytes.
bool other_raster_signature(std::string_view b) {
  // Entries containing NUL bytes give their length explicitly, since a view built from a plain
  // literal would end at the first NUL.
  static constexpr std::string_view kHeads[] = {
      std::string_view("II*\0", 4),     // TIFF, little-endian
      std::string_view("MM\0*", 4),     // TIFF, big-endian
      std::string_view("\0\0\1\0", 4),  // ICO
      std::string_view("\0\0\2\0", 4),  // CUR
      "8BPS",                           // Photoshop
      "qoif",                           // QOI
      std::string_view("\xFF\x0A", 2),  // JPEG XL codestream
      std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12),
      std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12),  // JPEG 2000
  };
  for (std::string_view head : kHeads)
    if (b.starts_with(head)) return true;
  // ISO media files carry "ftyp" at bytes 4 to 7 and the major brand at 8 to 11, hence the minimum
  // of 12 bytes.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    const std::string_view brand = b.substr(8, 4);
    for (std::string_view image_brand : {"avif", "avis", "heic", "heix", "mif1", "msf1"})
      if (brand == image_brand) return true;
  }
  return false;
}

}  // namespace

Result<std::string> verify_inspectable_image(std::string_view bytes, std::string_view expected_media_type) {
  const auto format = oi::recognise(bytes);
  if (!format) return err(std::string(other_raster_signature(bytes) ? kUnsupportedType : kNotRaster));
  // BMP is recognised, but gets the same refusal as the other raster formats.
  if (*format == oi::Format::bmp) return err(std::string(kUnsupportedType));
  const std::string media_type(oi::media_type(*format));
  // PNG bytes recorded as "image/jpeg" are refused here.
  if (media_type != expected_media_type) return err("Attachment image type changed during validation");
  auto size = oi::read_dimensions(*format, bytes);
  if (!size.ok()) return err("Failed to read raster image dimensions");
  // Widened before multiplying, so large dimensions do not wrap in a narrower type. 8000 x 5000 is
  // exactly the limit and passes; 8000 x 5001 is refused.
  if (static_cast<std::uint64_t>(size->width) * size->height > kMaxInspectImagePixels)
    return err("Image dimensions exceed the " + std::to_string(kMaxInspectImagePixels) +
               " pixel inspection limit. The attachment can still be sent as a file.");
  return media_type;
}

Result<KnowledgeImage> read_knowledge_image(const std::filesystem::path& data_dir, std::string_view relative_path) {
  DOVIZE_TRY_ASSIGN(auto inspected, memory::inspect_knowledge_attachment(data_dir, relative_path));
  auto opened = open_file_safe(inspected.path, FsSafeOptions{.cap = true, .max_bytes = kMaxInspectImageBytes});
  if (!opened.ok()) return err("Failed to safely open image: " + opened.error().text());
  const SafeFile& file = opened.value();
  std::string bytes;
  // Only a size hint; the loop reads to the end of the file whatever the size was at opening.
  bytes.reserve(static_cast<std::size_t>(file.meta().st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the read is simply repeated.
      if (errno == EINTR) continue;
      return err("Failed to read image: " + last_os_error_text());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file grew past the cap after it was opened.
    if (bytes.size() > kMaxInspectImageBytes)
      return err("Failed to safely open image: " +
                 FsSafeError{FsSafeError::Kind::TooLarge, {}, bytes.size(), kMaxInspectImageBytes}.text());
  }
  DOVIZE_TRY_ASSIGN(auto media_type, verify_inspectable_image(bytes, inspected.asset.mime_type));
  // Taken before the bytes are moved into the result.
  const std::uint64_t size = bytes.size();
  return KnowledgeImage{std::move(bytes), std::move(media_type), size};
}

}  // namespace dovize::agent
