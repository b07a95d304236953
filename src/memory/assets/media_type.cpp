/*
 * Decides an attachment's media type from the leading bytes of the file and folds that type into a
 * coarse kind. detect_attachment_media_type reads the head and passes it to media_type_of_head,
 * which tries signatures in order and returns at the first match. The name's extension comes in
 * where one signature serves several formats, or where text and SVG have none. attachment_kind_of
 * then works on the resulting string alone, so a new media type may need a look there too.
 */
#include "memory/assets/media_type.hpp"

#include "core/atomic_file.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dovize::memory {

namespace {

constexpr std::size_t kHeadBytes = 512;

bool starts(std::string_view head, std::string_view magic) { return head.starts_with(magic); }

// The form tag sits at bytes 8 to 11, after "RIFF" and a four-byte length, so a head under 12
// bytes cannot match.
bool riff(std::string_view head, std::string_view form) {
  return head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == form;
}

}  // namespace

std::string file_extension_lower(std::string_view name) {
  const auto dot = name.rfind('.');
  // ".png" and "photo." both give an empty extension, while "a.tar.GZ" gives "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return unicode::ascii_lower(name.substr(dot + 1));
}

std::string media_type_for_extension(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"md", "text/plain"},
      {"txt", "text/plain"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
      {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"zip", "application/zip"},
  };
  const std::string ext = file_extension_lower(name);
  for (const auto& [e, type] : kTable)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

bool looks_like_svg(std::string_view text) { return unicode::ascii_lower(text).find("<svg") != std::string::npos; }

std::string media_type_of_head(std::string_view h, std::string_view name) {
  const std::string ext = file_extension_lower(name);
  if (starts(h, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts(h, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(h, "GIF87a") || starts(h, "GIF89a")) return "image/gif";
  if (riff(h, "WEBP")) return "image/webp";
  if (starts(h, "BM")) return "image/bmp";
  if (starts(h, "%PDF-")) return "application/pdf";
  if (riff(h, "WAVE")) return "audio/wav";
  if (riff(h, "AVI ")) return "video/x-msvideo";
  if (starts(h, "OggS")) return "audio/ogg";
  if (starts(h, "ID3")) return "audio/mpeg";
  // An MP3 without an ID3 tag opens with a frame sync of eleven set bits: 0xFF, then a byte of
  // 0xE0 or more. The casts matter because plain char may be signed.
  if (h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xFF && (static_cast<unsigned char>(h[1]) & 0xE0) == 0xE0)
    return "audio/mpeg";
  // The first four bytes are the box length, so the tag starts at byte 4. MP4, MOV and M4A share
  // this layout; the extension picks between them, with video/mp4 as the default.
  if (h.size() >= 12 && h.substr(4, 4) == "ftyp") {
    if (ext == "mov") return "video/quicktime";
    if (ext == "m4a") return "audio/mp4";
    return "video/mp4";
  }
  // Matroska and WebM start with the same header, so the extension has to say it is WebM.
  if (starts(h, "\x1A\x45\xDF\xA3")) return ext == "webm" ? "video/webm" : "application/octet-stream";
  // Word, Excel and PowerPoint's newer formats are ZIP archives, so the name decides through the
  // table.
  if (starts(h, "PK\x03\x04")) return media_type_for_extension(name);
  if (starts(h, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
    if (ext == "doc") return "application/msword";
    if (ext == "xls") return "application/vnd.ms-excel";
    if (ext == "ppt") return "application/vnd.ms-powerpoint";
    return "application/octet-stream";
  }
  // Text has no signature: the extension claims it and the head must bear it out. One NUL byte in
  // the head turns a .txt into application/octet-stream.
  if (ext == "md" || ext == "txt")
    return h.find('\0') == std::string_view::npos && unicode::is_valid_utf8(h) ? "text/plain"
                                                                               : "application/octet-stream";
  if (ext == "svg")
    return unicode::is_valid_utf8(h) && looks_like_svg(h) ? "image/svg+xml" : "application/octet-stream";
  return "application/octet-stream";
}

Result<std::string> detect_attachment_media_type(const std::filesystem::path& path, std::string_view name) {
  auto opened = open_stored_file(path);
  if (!opened) return err("Failed to inspect attachment: " + opened.error());
  const int fd = *opened;
  char buf[kHeadBytes];
  ssize_t n;
  // Zero bytes from an empty file is no error; the empty head just matches no signature.
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  // close may overwrite errno, so it is kept first.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return err("Failed to inspect attachment: " + os_error_text(read_errno));
  return media_type_of_head(std::string_view(buf, static_cast<std::size_t>(n)), name);
}

AttachmentKind attachment_kind_of(std::string_view t) {
  if (t.starts_with("image/")) return AttachmentKind::image;
  if (t.starts_with("video/")) return AttachmentKind::video;
  if (t.starts_with("audio/")) return AttachmentKind::audio;
  // The substring tests cover the Office types of the table; "excel", for instance, matches
  // application/vnd.ms-excel. ZIP and unknown data fall through to file.
  if (t == "application/pdf" || t.find("word") != std::string_view::npos || t.find("excel") != std::string_view::npos ||
      t.find("powerpoint") != std::string_view::npos || t.find("officedocument") != std::string_view::npos ||
      t == "text/plain")
    return AttachmentKind::document;
  return AttachmentKind::file;
}

std::string_view attachment_kind_name(AttachmentKind kind) {
  switch (kind) {
    case AttachmentKind::image:
      return "image";
    case AttachmentKind::video:
      return "video";
    case AttachmentKind::audio:
      return "audio";
    case AttachmentKind::document:
      return "document";
    case AttachmentKind::file:
      return "file";
  }
  return "file";
}

}  // namespace dovize::memory
