/*
 * Turns an image attachment into a data URL after checking its kind, byte size, media type and
 * pixel count, in that order. The file is read in full and encoded after these checks pass.
 * read_image_dimensions feeds the file to a gdk-pixbuf loader slice by slice, and the loader
 * reports the size through a callback that fills a probe on the caller's stack. The loop stops as
 * soon as that probe is set or an error is recorded.
 */
#include "memory/assets/preview.hpp"

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/os_error.hpp"
#include "memory/assets/attachments.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace dovize::memory {

namespace {

constexpr std::uint64_t kMaxPreviewBytes = 10485760;
constexpr std::uint64_t kMaxPreviewPixels = 40000000;
constexpr std::size_t kSlice = 8192;

// Carries the result from the signal handler back to the read loop. prepared separates a size not
// yet reported from one reported as zero.
struct SizeProbe {
  bool prepared = false;
  int width = 0;
  int height = 0;
};

// Runs inside gdk_pixbuf_loader_write or gdk_pixbuf_loader_close, on the caller's thread, so the
// probe needs no lock.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* probe = static_cast<SizeProbe*>(data);
  probe->prepared = true;
  probe->width = width;
  probe->height = height;
  // Ask for the smallest picture: loaders that can scale skip the pixels.
  gdk_pixbuf_loader_set_size(loader, 1, 1);
}

bool counted_format(GdkPixbufLoader* loader) {
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
  // The loader has no format until it has seen enough bytes. The caller tests for that case
  // separately, since false here also means a format outside the list.
  if (!format) return false;
  // The name is a fresh copy owned by the caller, hence the g_free.
  gchar* name = gdk_pixbuf_format_get_name(format);
  const std::string n = name ? name : "";
  g_free(name);
  return n == "png" || n == "jpeg" || n == "gif" || n == "webp" || n == "bmp";
}

std::string loader_error_text(const GError* e) {
  const std::string message = e && e->message ? e->message : "unknown error";
  if (e && e->domain == GDK_PIXBUF_ERROR && e->code == GDK_PIXBUF_ERROR_UNKNOWN_TYPE)
    return "Failed to detect image preview format: " + message;
  return "Failed to read image preview dimensions: " + message;
}

}  // namespace

Result<ImageDimensions> read_image_dimensions(const std::filesystem::path& path) {
  auto opened = open_stored_file(path);
  if (!opened) return err("Failed to open image preview: " + opened.error());
  const int fd = *opened;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  SizeProbe probe;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &probe);
  std::optional<std::string> failure;
  std::array<guchar, kSlice> buf{};
  while (!probe.prepared && !failure) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "Failed to read image preview dimensions: " + last_os_error_text();
      break;
    }
    GError* e = nullptr;
    if (n == 0) {
      // Closing makes the loader work through what it has buffered, so a very small file may
      // report its size just here. An error matters only while the size is unknown.
      if (!gdk_pixbuf_loader_close(loader, &e) && !probe.prepared)
        failure = loader_error_text(e);
      else if (!probe.prepared)
        failure = "Failed to read image preview dimensions: no image size in the file";
      if (e) g_error_free(e);
      break;
    }
    if (!gdk_pixbuf_loader_write(loader, buf.data(), static_cast<gsize>(n), &e) && !probe.prepared)
      failure = loader_error_text(e);
    if (e) g_error_free(e);
    // A known but unlisted format fails even if its size has already arrived; with no format yet,
    // reading goes on.
    if (!failure && !counted_format(loader) && gdk_pixbuf_loader_get_format(loader))
      failure = "Failed to detect image preview format: the image format is not one of png, jpeg, gif, webp, bmp";
  }
  ::close(fd);
  // Stop the load; what the loader says about the unread rest does not matter.
  GError* ignored = nullptr;
  // gdk-pixbuf wants a loader closed before its last reference is dropped.
  gdk_pixbuf_loader_close(loader, &ignored);
  if (ignored) g_error_free(ignored);
  g_object_unref(loader);
  if (failure) return err(*failure);
  // Ruling out zero and negative values here keeps the casts to unsigned below exact.
  if (probe.width <= 0 || probe.height <= 0) return err("Failed to read image preview dimensions: invalid image size");
  return ImageDimensions{static_cast<std::uint32_t>(probe.width), static_cast<std::uint32_t>(probe.height)};
}

Result<PreviewData> preview_attachment_data_url(const std::filesystem::path& data, std::string_view ref) {
  DOVIZE_TRY_ASSIGN(auto inspected, inspect_knowledge_attachment(data, ref));
  const KnowledgeAsset& a = inspected.asset;
  if (a.kind != AttachmentKind::image) return err("Only image attachments can be previewed as data URLs");
  // The limit counts raw bytes. Base64 adds a third, so a file at the limit becomes 13981016
  // characters plus the prefix.
  if (a.size_bytes > kMaxPreviewBytes) return err("Image preview exceeds the 10485760 byte limit");
  if (a.mime_type != "image/png" && a.mime_type != "image/jpeg" && a.mime_type != "image/gif" &&
      a.mime_type != "image/webp" && a.mime_type != "image/bmp")
    return err("This image type cannot be rendered inline");
  DOVIZE_TRY_ASSIGN(auto dims, read_image_dimensions(inspected.path));
  // The cast widens the product to 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass. An
  // image of 8000 by 5000 is exactly at the limit and is allowed.
  if (static_cast<std::uint64_t>(dims.width) * dims.height > kMaxPreviewPixels)
    return err("Image preview dimensions exceed the safety limit");
  auto bytes = read_file(inspected.path);
  if (!bytes.ok()) return err("Failed to read image preview: " + bytes.error());
  return PreviewData{"data:" + a.mime_type + ";base64," + base64_encode(*bytes), a.mime_type, bytes->size()};
}

}  // namespace dovize::memory
