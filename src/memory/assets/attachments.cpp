/*
 * Turns a note's attachment reference into a checked file and a describing record, and builds
 * references and Markdown links in the other direction. A reference is parsed to one bare file
 * name, resolved against the managed folders, then inspected for size and media type; each stage
 * calls the one before it, so a caller of inspection gets the earlier checks too. Encoding and
 * parsing must stay in step, since a link built here is later read back by the parser. No state is
 * kept between calls, so each call looks at the disk afresh.
 */
#include "memory/assets/attachments.hpp"

#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "memory/storage.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace dovize::memory {

namespace {

// 512 MiB, inclusive: inspection accepts a file of exactly this size and rejects one that is a
// byte larger.
constexpr std::uint64_t kMaxAttachmentBytes = 536870912;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed is_hex. Setting bit 0x20 folds upper case to lower, so 'F' becomes
// 'f' and gives 15.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// ENOTDIR counts as absence too: when a parent component is not a directory, nothing can exist
// below it.
bool not_found(int e) { return e == ENOENT || e == ENOTDIR; }

bool has_control(std::string_view s) {
  bool found = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) found = true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) found = true;
  }
  return found;
}

}  // namespace

// The result of realpath depends on the disk, so the path must exist; a missing one is an error,
// unlike with weakly_canonical.
Result<fs::path> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return err(last_os_error_text());
  return fs::path(buf);
}

fs::path knowledge_dir(const fs::path& data) { return data / "memory" / "knowledge"; }
fs::path knowledge_assets_dir(const fs::path& data) { return knowledge_dir(data) / "assets"; }
fs::path legacy_knowledge_assets_dir(const fs::path& data) { return knowledge_dir(data) / ".assets"; }

const json::Enum<AttachmentKind>& describe_json(json::Tag<AttachmentKind>) {
  static const json::Enum<AttachmentKind> e("AttachmentKind", {{AttachmentKind::image, "image"},
                                                               {AttachmentKind::video, "video"},
                                                               {AttachmentKind::audio, "audio"},
                                                               {AttachmentKind::document, "document"},
                                                               {AttachmentKind::file, "file"}});
  return e;
}

// The quoted names are the JSON keys that readers of the record depend on; renaming a member is
// harmless, renaming a key is not.
const json::Record<KnowledgeAsset>& describe_json(json::Tag<KnowledgeAsset>) {
  using S = KnowledgeAsset;
  static const json::Record<S> record{"KnowledgeAsset",
                                      json::field("displayName", &S::display_name),
                                      json::field("relativePath", &S::relative_path),
                                      json::field("kind", &S::kind),
                                      json::field("mimeType", &S::mime_type),
                                      json::field("sizeBytes", &S::size_bytes),
                                      json::field("markdown", &S::markdown)};
  return record;
}

std::string serialize_attachment_kind(AttachmentKind kind) { return json::to_text(kind); }

// The bound i + 2 < size keeps both digit reads inside the text, and texts shorter than three
// characters give false.
bool has_percent_escape(std::string_view t) {
  for (std::size_t i = 0; i + 2 < t.size(); ++i)
    if (t[i] == '%' && is_hex(t[i + 1]) && is_hex(t[i + 2])) return true;
  return false;
}

// Accepts a prefix, then exactly one file name, which is decoded once and checked again.
// "./assets/photo%20one.png" gives "photo one.png", because %20 is 2 * 16 + 0 = 32, a space.
Result<ParsedAttachmentRef> parse_attachment_ref(std::string_view ref) {
  // These tests see the raw text, so a '?' or '#' that belongs to the file name has to arrive
  // encoded, as %3F or %23.
  if (ref.empty() || ref.front() == '/' || ref.front() == '\\' || ref.find("file:") != std::string_view::npos ||
      ref.find("://") != std::string_view::npos || ref.find('?') != std::string_view::npos ||
      ref.find('#') != std::string_view::npos)
    return err("Attachment path must be a local relative assets path");
  ParsedAttachmentRef out;
  std::string_view rest;
  if (ref.starts_with("./assets/"))
    rest = ref.substr(9);
  else if (ref.starts_with("./.assets/")) {
    rest = ref.substr(10);
    out.legacy = true;
  } else
    return err("Attachment path must begin with ./assets/");
  if (rest.empty() || rest.find('/') != std::string_view::npos || rest.find('\\') != std::string_view::npos)
    return err("Attachment path must name exactly one file");
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    // Both digits must be present: in "a%2" the '%' is at 1 and 1 + 2 reaches the size 3, so it is
    // malformed.
    if (i + 2 >= rest.size() || !is_hex(rest[i + 1]) || !is_hex(rest[i + 2]))
      return err("Attachment path contains malformed percent encoding");
    decoded += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
    i += 2;
  }
  if (!unicode::is_valid_utf8(decoded)) return err("Attachment path is not valid UTF-8");
  // Separators are tested again because decoding can create them: "%2F" passes the raw test and
  // becomes '/' only here. The UTF-8 check comes first, as has_control relies on well-formed
  // sequences.
  if (decoded.empty() || decoded == "." || decoded == ".." || decoded.find('/') != std::string::npos ||
      decoded.find('\\') != std::string::npos || has_control(decoded))
    return err("Attachment path contains an unsafe filename");
  // "%2520" decodes to "%20" and is refused, so no later decoding step can turn an accepted name
  // into a different one.
  if (has_percent_escape(decoded)) return err("Attachment path contains a double-encoded sequence");
  out.file_name = std::move(decoded);
  return out;
}

// There are three outcomes: a file, an empty optional when nothing is found, and an error when
// something is there but fails a check. Callers must not treat the last two alike.
Result<std::optional<ResolvedAttachment>> resolve_knowledge_attachment(const fs::path& data, std::string_view ref) {
  DOVIZE_TRY_ASSIGN(auto parsed, parse_attachment_ref(ref));
  std::vector<std::pair<fs::path, bool>> candidates;
  // An old-style reference tries .assets first and then assets, so it still works once the file
  // has been moved. A new-style reference does not look in .assets.
  if (parsed.legacy) candidates.emplace_back(legacy_knowledge_assets_dir(data), true);
  candidates.emplace_back(knowledge_assets_dir(data), false);
  for (const auto& [folder, legacy] : candidates) {
    struct stat st {};
    // lstat does not follow links, so a folder that is itself a symbolic link fails the directory
    // test below instead of being entered.
    if (::lstat(folder.c_str(), &st) != 0) {
      if (not_found(errno)) continue;
      return err("Knowledge attachment directory cannot be inspected");
    }
    if (!S_ISDIR(st.st_mode)) return err("Knowledge attachment directory is not a real directory");
    const fs::path file = folder / parsed.file_name;
    if (::lstat(file.c_str(), &st) != 0) {
      if (not_found(errno)) continue;
      return err("Knowledge attachment cannot be inspected");
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return err("Knowledge attachment is not a regular file");
    auto real_folder = real_path(folder);
    if (!real_folder.ok()) return err("Failed to resolve knowledge attachment directory");
    auto real_file = real_path(file);
    if (!real_file.ok()) return err("Failed to resolve knowledge attachment");
    // Both sides are fully resolved before the comparison, so links higher up in the data path do
    // not matter, while a file whose real parent is another folder is refused.
    if (!paths_equal(real_file->parent_path(), *real_folder))
      return err("Knowledge attachment resolves outside assets");
    return std::optional<ResolvedAttachment>(ResolvedAttachment{std::move(*real_file), parsed.file_name, legacy});
  }
  return std::optional<ResolvedAttachment>();
}

// Here a missing file is an error, unlike in resolve_knowledge_attachment. Empty files are refused
// as well.
Result<InspectedAttachment> inspect_knowledge_attachment(const fs::path& data, std::string_view ref) {
  DOVIZE_TRY_ASSIGN(auto resolved, resolve_knowledge_attachment(data, ref));
  if (!resolved) return err("Knowledge attachment does not exist");
  struct stat st {};
  if (::stat(resolved->path.c_str(), &st) != 0) return err("Knowledge attachment cannot be inspected");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 1 || size > kMaxAttachmentBytes) return err("Knowledge attachment has an unsupported size");
  // The display name comes from the resolved path, not from the text of the reference.
  const std::string display = resolved->path.filename().string();
  if (!unicode::is_valid_utf8(display)) return err("Knowledge attachment filename is not valid UTF-8");
  if (::lstat(resolved->path.c_str(), &st) != 0)
    return err("Failed to inspect knowledge attachment: " + last_os_error_text());
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return err("Knowledge attachment is not a regular file");
  DOVIZE_TRY_ASSIGN(auto media_type, detect_attachment_media_type(resolved->path, display));
  const AttachmentKind kind = attachment_kind_of(media_type);
  KnowledgeAsset asset = build_knowledge_asset(display, media_type, kind, size, false);
  // build_knowledge_asset writes "./assets/" references, so for a file found in .assets both the
  // path and the link that contains it must be replaced together.
  if (resolved->in_legacy_folder) {
    asset.relative_path = legacy_attachment_ref(resolved->file_name);
    asset.markdown = markdown_attachment_link(display, asset.relative_path, kind == AttachmentKind::image);
  }
  return InspectedAttachment{std::move(resolved->path), std::move(asset)};
}

KnowledgeAsset build_knowledge_asset(std::string_view name, std::string_view media_type, AttachmentKind kind,
                                     std::uint64_t size, bool embed_images) {
  KnowledgeAsset a;
  a.display_name = std::string(name);
  a.relative_path = "./assets/" + percent_encode_file_name(name);
  a.kind = kind;
  a.mime_type = std::string(media_type);
  a.size_bytes = size;
  a.markdown = markdown_attachment_link(name, a.relative_path, embed_images && kind == AttachmentKind::image);
  return a;
}

// Works on bytes, so a two-byte character such as C3 A9 becomes "%C3%A9". Spaces and parentheses
// are encoded too, which keeps the result from ending a Markdown destination early.
std::string percent_encode_file_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
    // The unsigned copy matters: where char is signed, bytes from 0x80 up would give a negative
    // index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string legacy_attachment_ref(std::string_view name) { return "./.assets/" + percent_encode_file_name(name); }

// Brackets in the label are escaped so they cannot close it: "a[1].png" is written as
// "a\[1\].png". The target is copied unchanged and must already be encoded.
std::string markdown_attachment_link(std::string_view label, std::string_view target, bool embed) {
  std::string out = embed ? "![" : "[";
  for (const char c : label) {
    if (c == '[' || c == ']') out += '\\';
    out += c;
  }
  out += "](";
  out.append(target);
  out += ')';
  return out;
}

// Identity means the canonical path. If a file selected in .assets has since moved to assets, its
// old reference still resolves, but to another path, and the call fails. A changed size is no
// error; the fresh value is returned.
Result<SelectedAttachment> check_attachment_identity(const fs::path& data, const SelectedAttachment& selected) {
  DOVIZE_TRY_ASSIGN(auto fresh, inspect_knowledge_attachment(data, selected.reference));
  if (!paths_equal(fresh.path, selected.canonical_path))
    return err("Knowledge attachment identity changed after it was selected");
  SelectedAttachment out;
  // Only these two fields are carried over; the rest comes from the new inspection.
  out.run_ref = selected.run_ref;
  out.source_ref = selected.source_ref;
  out.reference = fresh.asset.relative_path;
  out.canonical_path = fresh.path;
  out.display_name = fresh.asset.display_name;
  out.media_type = fresh.asset.mime_type;
  out.kind = std::string(attachment_kind_name(fresh.asset.kind));
  out.size_bytes = fresh.asset.size_bytes;
  return out;
}

bool is_managed_attachment_path(const fs::path& data, const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return false;
  // weakly_canonical accepts a path whose tail does not exist yet, so a file about to be created
  // can be tested as well.
  const fs::path real = fs::weakly_canonical(absolute, ec);
  if (ec) return false;
  for (const fs::path& folder : {knowledge_assets_dir(data), legacy_knowledge_assets_dir(data)}) {
    std::error_code fec;
    const fs::path real_folder = fs::weakly_canonical(fs::absolute(folder, fec), fec);
    if (fec) continue;
    if (path_lies_within(real, real_folder)) return true;
    // The second test compares the spelling without following links, so a link placed inside a
    // managed folder still counts as managed when it points elsewhere.
    if (path_lies_within(absolute.lexically_normal(), folder.lexically_normal())) return true;
  }
  return false;
}

}  // namespace dovize::memory
