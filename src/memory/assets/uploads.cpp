/*
 * Receives attachments in base64 chunks and publishes them into the assets folder without
 * overwriting. A session is a pair of staging files named by a UUID: the .json holds the cleaned
 * file name, media type and declared size, and the length of the .part is the progress so far.
 * Begin creates the pair, append adds chunks strictly in order, and commit checks the total, links
 * the data under a free name and drops the pair; abort just drops it. Those four calls share one
 * mutex, and no session state is kept in memory between them.
 */
#include "memory/assets/uploads.hpp"

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"
#include "core/uuid.hpp"
#include "memory/assets/media_type.hpp"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>

namespace dovize::memory {

namespace {

constexpr std::int64_t kStaleSeconds = 86400;

// The mutex is not recursive: begin, append, commit and abort each hold it to the end, so none of
// them may call another.
std::mutex& upload_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

const json::Record<UploadMetadata>& describe_json(json::Tag<UploadMetadata>) {
  using S = UploadMetadata;
  // begin_upload_session writes with this record and read_upload_metadata reads with it, so the
  // keys are the format of the .json files on disk.
  static const json::Record<S> record{"UploadMetadata", json::field("uploadId", &S::upload_id),
                                      json::field("fileName", &S::file_name), json::field("mediaType", &S::media_type),
                                      json::field("totalBytes", &S::total_bytes)};
  return record;
}

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Calls fn(code point, bytes) over UTF-8 text.
template <class Fn>
void each_char(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The minimum of 1 keeps the loop moving past a byte that cannot start a character, and the
    // cut below keeps a truncated character from reaching past the end.
    const std::size_t len = std::max<std::size_t>(1, unicode::utf8_lead_length(b));
    const std::string_view piece = s.substr(i, std::min(len, s.size() - i));
    // The lead byte keeps its payload bits and each following byte adds six. For 0xC3 0xA9 that is
    // 3, then 3 * 64 + 0x29 = 0xE9.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < piece.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(piece[k]) & 0x3f);
    fn(cp, piece);
    i += piece.size();
  }
}

bool has_control_char(std::string_view s) {
  bool found = false;
  each_char(s, [&](char32_t cp, std::string_view) { found = found || is_control(cp); });
  return found;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The type of a file without following links, or the errno.
struct Entry {
  // Also false when lstat fails for a reason other than absence; error then holds the errno.
  bool exists = false;
  bool regular = false;  // neither a directory nor a link
  int error = 0;
  off_t size = 0;
  struct timespec mtime {};
};

Entry entry_of(const fs::path& p) {
  struct stat st {};
  Entry e;
  if (::lstat(p.c_str(), &st) != 0) {
    e.error = errno;
    return e;
  }
  e.exists = true;
  e.regular = !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
  e.size = st.st_size;
  e.mtime = st.st_mtim;
  return e;
}

// Creates a file exclusively (0600); EEXIST is reported as such.
int create_exclusive(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }

Status write_all(int fd, std::string_view bytes) {
  // write may accept only part of the data, so the loop drops what was taken and carries on with
  // the rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  // Seconds and milliseconds come from one count, so they cannot straddle a tick. Fixed-width
  // fields make the stamps sort by time.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d-%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Strict standard base64: padding required, no white space, zero unused bits.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  // Padded base64 comes in groups of four characters: "TWE" stops here, "TWE=" goes on to the
  // decoder.
  if (text.size() % 4 != 0) return std::nullopt;
  return base64_decode(text);
}

}  // namespace

fs::path upload_staging_dir(const fs::path& data) { return data / "memory" / ".system" / "knowledge-asset-imports"; }

Status validate_upload_id(std::string_view id) {
  boost::uuids::uuid u;
  try {
    // The generator accepts several spellings of a UUID, such as upper case or braces, and throws
    // on anything else.
    u = boost::uuids::string_generator()(id.begin(), id.end());
  } catch (const std::exception&) {
    return err("Invalid attachment upload id");
  }
  // Comparing with the printed form leaves one spelling per id. The id can then serve as a file
  // name, as it holds nothing but lower-case hex digits and hyphens.
  if (boost::uuids::to_string(u) != id) return err("Attachment upload id is not canonical");
  return {};
}

Result<UploadSessionPaths> upload_session_paths(const fs::path& data, std::string_view id) {
  DOVIZE_TRY(validate_upload_id(id));
  const fs::path staging = upload_staging_dir(data);
  return UploadSessionPaths{staging / (std::string(id) + ".part"), staging / (std::string(id) + ".json")};
}

Status ensure_managed_assets_dir(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    // New folders are private; existing parents keep their rights.
    fs::path missing = folder;
    // Collected from the deepest folder upwards and created in reverse. If only /d exists, /d/a/b
    // gathers b then a, and makes a before b.
    std::vector<fs::path> created;
    while (!missing.empty() && !fs::exists(missing, ec)) {
      created.push_back(missing);
      missing = missing.parent_path();
    }
    // EEXIST is accepted because another process may have made the folder in the meantime; the
    // check below still looks at what is there.
    for (auto it = created.rbegin(); it != created.rend(); ++it)
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
        return err("Failed to create managed attachment directory: " + last_os_error_text());
  }
  struct stat st {};
  // lstat looks at the last path component itself, so a link to a directory is refused.
  if (::lstat(folder.c_str(), &st) != 0)
    return err("Failed to inspect managed attachment directory: " + last_os_error_text());
  if (!S_ISDIR(st.st_mode)) return err("Managed attachment path is not a real directory");
  return {};
}

// True if at least one file was removed. A file already gone is no error, and other failures are
// logged rather than returned, so clean-up does not hide the caller's own error.
bool remove_upload_session_files(const UploadSessionPaths& paths) {
  bool removed = false;
  for (const fs::path& p : {paths.part, paths.meta}) {
    if (::unlink(p.c_str()) == 0)
      removed = true;
    else if (errno != ENOENT)
      log::warn("[KnowledgeAsset] Failed to remove a private upload temp file");
  }
  return removed;
}

// Removes session files that have not been modified for a day. Each file is judged by its own
// modification time.
Status clean_stale_upload_sessions(const fs::path& staging, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return err("Failed to scan stale attachment uploads: " + os_error_text(ec));
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!unicode::is_valid_utf8(name)) continue;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext != "part" && ext != "json") continue;
    // Anything in the folder whose name is not a canonical id plus one of the two extensions is
    // left alone.
    if (!validate_upload_id(std::string_view(name).substr(0, dot))) continue;
    const Entry e = entry_of(it->path());
    if (!e.exists || !e.regular) continue;
    // A modification time in the future gives no usable age, so the file stays.
    if (e.mtime.tv_sec > now_s) continue;
    // A file aged 86399 seconds stays; at 86400 it goes.
    if (now_s - e.mtime.tv_sec < kStaleSeconds) continue;
    ::unlink(it->path().c_str());
  }
  return {};
}

std::string image_extension_for_media_type(const std::optional<std::string>& media_type) {
  if (!media_type) return "png";
  // Parameters after a semicolon are cut off, so "image/jpeg; q=1" still gives "jpg". Without a
  // semicolon, find returns npos and the whole text is kept.
  const std::string_view t = unicode::trim(std::string_view(*media_type).substr(0, media_type->find(';')));
  if (t == "image/jpeg") return "jpg";
  if (t == "image/gif") return "gif";
  if (t == "image/webp") return "webp";
  if (t == "image/bmp") return "bmp";
  return "png";
}

std::pair<std::string, std::optional<std::string>> split_file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // The same dot rule as file_extension_lower, but the case is kept because callers put the parts
  // back together.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
  return std::string(unicode::utf8_prefix(text, max_bytes));
}

// The number goes before the extension: "plan.pdf" with 2 gives "plan (2).pdf", and "README" gives
// "README (2)".
std::string knowledge_asset_file_name(std::string_view name, std::uint32_t n) {
  auto [stem, ext] = split_file_extension(name);
  if (ext) return stem + " (" + std::to_string(n) + ")." + *ext;
  return std::string(name) + " (" + std::to_string(n) + ")";
}

// Turns a declared name into one that can be stored. The steps depend on their order: characters
// are replaced first, then the ends trimmed, then device names prefixed, and the length is cut
// last so that it counts the added underscore.
std::string upload_file_name(std::string_view declared, const std::optional<std::string>& media_type,
                             std::optional<UploadSource> source, std::chrono::system_clock::time_point now) {
  std::string name(declared);
  // Pasted images tend to arrive under the same few names, so these get a time stamp instead.
  // Other sources keep even a name like "image.png".
  if (source == UploadSource::paste) {
    const std::string generic = unicode::ascii_lower(unicode::trim(declared));
    if (generic.empty() || generic == "image" || generic == "image.png" || generic == "clipboard" ||
        generic == "clipboard.png" || generic == "pasted-image.png")
      name = "image-" + utc_stamp(now) + "." + image_extension_for_media_type(media_type);
  }
  std::string cleaned;
  each_char(unicode::trim(name), [&](char32_t cp, std::string_view piece) {
    // Path separators, wildcards and control characters become underscores: "a/b:c.png" turns into
    // "a_b_c.png". The test for cp < 0x80 comes before the cast, as U+012F cut to one byte would
    // look like a slash.
    if (is_control(cp) ||
        (cp < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(cp)) != std::string_view::npos))
      cleaned += '_';
    else
      cleaned.append(piece);
  });
  // White space and dots off both ends.
  std::string_view rest = cleaned;
  // Stripping dots can expose white space and the reverse, so both repeat until the length stops
  // changing. ". . a" takes three passes to become "a", and a fourth to notice that nothing
  // changed.
  for (;;) {
    const std::string_view before = rest;
    rest = unicode::trim(rest);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    if (rest.size() == before.size()) break;
  }
  // A name made up of dots and spaces alone ends up empty here.
  name = rest.empty() ? "file" : std::string(rest);
  // Breaks up percent escapes, so "a%2Fb" becomes "a_2Fb" and percent-decoding a link cannot turn
  // the name into a different one.
  for (std::size_t i = 0; i + 2 < name.size(); ++i)
    if (name[i] == '%' && is_hex(name[i + 1]) && is_hex(name[i + 2])) name[i] = '_';
  // Windows reserves these device names whatever extension follows, so the text before the first
  // dot is tested: "con.txt" becomes "_con.txt".
  const std::string device = unicode::ascii_lower(std::string_view(name).substr(0, name.find('.')));
  bool reserved = device == "con" || device == "prn" || device == "aux" || device == "nul";
  if (device.size() == 4 && (device.starts_with("com") || device.starts_with("lpt")) && device[3] >= '1' &&
      device[3] <= '9')
    reserved = true;
  if (reserved) name = "_" + name;
  if (name.size() > 180) {
    auto [stem, ext] = split_file_extension(name);
    if (ext) {
      // The extension survives the cut, up to 32 bytes of it. A 200-byte stem with ".png" leaves
      // room for 176 bytes of stem, 180 in total.
      const std::string suffix = "." + truncate_utf8(*ext, 32);
      const std::size_t room = suffix.size() < 180 ? std::max<std::size_t>(180 - suffix.size(), 1) : 1;
      name = truncate_utf8(stem, room) + suffix;
    } else {
      name = truncate_utf8(name, 180);
    }
  }
  return name;
}

Result<UploadMetadata> read_upload_metadata(const fs::path& meta_path) {
  // Looking at the entry first gives a missing session its own message and refuses a link before
  // anything is read.
  const Entry e = entry_of(meta_path);
  if (!e.exists) return err("Attachment upload does not exist");
  if (!e.regular) return err("Attachment upload metadata is not a regular file");
  auto text = read_file(meta_path);
  if (!text.ok()) return err("Failed to read attachment upload: " + text.error());
  auto m = json::from_text<UploadMetadata>(*text);
  if (!m.ok()) return err("Attachment upload metadata is invalid");
  return std::move(*m);
}

// Opens a session: checks the declared size and type, prepares both folders, and creates an empty
// .part and the .json that describes it.
Result<UploadSession> begin_upload_session(const fs::path& data, std::string_view file_name,
                                           const std::optional<std::string>& media_type, std::uint64_t total_bytes,
                                           std::optional<UploadSource> source) {
  std::lock_guard lock(upload_lock());
  if (total_bytes == 0) return err("Attachment is empty");
  if (total_bytes > kMaxUploadBytes)
    return err("Attachment exceeds the " + std::to_string(kMaxUploadBytes) + " byte limit");
  if (media_type && (media_type->size() > 128 || has_control_char(*media_type)))
    return err("Attachment media type is invalid");
  const fs::path staging = upload_staging_dir(data);
  DOVIZE_TRY(ensure_managed_assets_dir(staging));
  // Old sessions are cleared on the way in, so no separate timer is needed. A failure here is only
  // logged, as it does not stop the new upload.
  if (!clean_stale_upload_sessions(staging, std::chrono::system_clock::now()))
    log::warn("[KnowledgeAsset] Failed to clean stale upload sessions");
  DOVIZE_TRY(ensure_managed_assets_dir(knowledge_assets_dir(data)));
  // The name is cleaned once and stored in the metadata; commit takes it from there as it stands.
  const std::string stored = upload_file_name(file_name, media_type, source);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string id = new_uuid_v4();
    DOVIZE_TRY_ASSIGN(auto paths, upload_session_paths(data, id));
    // Exclusive creation claims the id; if the file already exists, the loop tries another id, up
    // to eight in all.
    const int part = create_exclusive(paths.part);
    if (part < 0) {
      if (errno == EEXIST) continue;
      return err("Failed to begin attachment upload: " + last_os_error_text());
    }
    ::close(part);
    const UploadMetadata meta{id, stored, media_type, total_bytes};
    const std::string text = json::to_text(meta);
    const int fd = create_exclusive(paths.meta);
    if (fd < 0) {
      // The removal calls unlink, which may overwrite errno, so the value is saved for the test
      // and the message below.
      const int e = errno;
      remove_upload_session_files(paths);
      if (e == EEXIST) continue;
      return err("Failed to begin attachment upload: " + os_error_text(e));
    }
    const Status written = write_all(fd, text);
    ::close(fd);
    if (!written) {
      remove_upload_session_files(paths);
      return err("Failed to begin attachment upload: " + written.error());
    }
    // The .part is empty at this point, so the first chunk has to come with offset 0.
    return UploadSession{id, 0, kMaxChunkBytes};
  }
  return err("Failed to allocate a unique attachment upload id");
}

namespace {

// The session's metadata and data size; every failure ends the session.
Result<std::pair<UploadMetadata, std::uint64_t>> open_session(const UploadSessionPaths& paths, std::string_view id) {
  auto meta = read_upload_metadata(paths.meta);
  if (!meta.ok()) return std::move(meta).take_error();
  // The id inside the .json must agree with the file name it was found under.
  if (meta->upload_id != id) return err("Attachment upload metadata does not match the request");
  const Entry part = entry_of(paths.part);
  if (!part.exists) return err("Attachment upload does not exist");
  if (!part.regular) return err("Attachment upload payload is not a regular file");
  return std::pair{std::move(*meta), static_cast<std::uint64_t>(part.size)};
}

}  // namespace

Status append_upload_chunk(const fs::path& data, std::string_view id, std::string_view chunk_base64,
                           std::uint64_t offset) {
  std::lock_guard lock(upload_lock());
  DOVIZE_TRY_ASSIGN(auto paths, upload_session_paths(data, id));
  // Ends the session: both files go, and the client has to begin again.
  auto fail = [&](std::string text) -> Status {
    remove_upload_session_files(paths);
    return err(std::move(text));
  };
  auto session = open_session(paths, id);
  if (!session.ok()) return fail(session.error());
  const auto& [meta, size] = *session;
  // Returns without calling fail, so the session survives a repeated or misplaced chunk. With 4096
  // bytes stored, a chunk sent at offset 0 is refused, the error names 4096, and the client can go
  // on from there.
  if (size != offset)
    return err("Attachment chunk offset mismatch: expected " + std::to_string(size) + ", received " +
               std::to_string(offset));
  // The text length is tested before decoding, so an oversized chunk costs no decoding work or
  // memory.
  if (chunk_base64.size() > kMaxChunkTextBytes) return fail("Attachment chunk exceeds the chunk size limit");
  auto chunk = decode_base64_strict(chunk_base64);
  if (!chunk) return fail("Attachment chunk is not valid base64");
  if (chunk->empty() || chunk->size() > kMaxChunkBytes) return fail("Attachment chunk has an invalid size");
  // Tested by subtraction before the addition, since an unsigned sum would wrap to a small number
  // and pass the limits below.
  if (size > std::numeric_limits<std::uint64_t>::max() - chunk->size()) return fail("Attachment size overflow");
  const std::uint64_t new_size = size + chunk->size();
  if (new_size > meta.total_bytes || new_size > kMaxUploadBytes)
    return fail("Attachment chunks exceed the declared size");
  // O_APPEND puts the bytes at the end of the file, and O_NOFOLLOW makes the open fail if the
  // .part is a link.
  const int fd = ::open(paths.part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("Failed to append attachment chunk: " + last_os_error_text());
  const Status written = write_all(fd, *chunk);
  ::close(fd);
  // A failed write may have left part of the chunk behind, so the stored length no longer marks a
  // chunk boundary and the session ends.
  if (!written) return fail("Failed to append attachment chunk: " + written.error());
  return {};
}

// Publishes a complete upload. Any failure after the id has been accepted removes the session, so
// a commit cannot be retried with the same id.
Result<KnowledgeAsset> commit_upload_session(const fs::path& data, std::string_view id) {
  std::lock_guard lock(upload_lock());
  DOVIZE_TRY_ASSIGN(auto paths, upload_session_paths(data, id));
  auto fail = [&](std::string text) -> Result<KnowledgeAsset> {
    remove_upload_session_files(paths);
    return err(std::move(text));
  };
  auto session = open_session(paths, id);
  if (!session.ok()) return fail(session.error());
  const auto& [meta, size] = *session;
  if (size != meta.total_bytes)
    return fail("Attachment upload is incomplete: expected " + std::to_string(meta.total_bytes) + " bytes, received " +
                std::to_string(size));
  if (size > kMaxUploadBytes) return fail("Attachment exceeds the size limit");
  const int fd = ::open(paths.part.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("Failed to flush attachment upload: " + last_os_error_text());
  // The data is flushed before it gets its public name, so a crash soon after does not leave a
  // published file whose contents never reached the disk.
  if (::fsync(fd) != 0) {
    const std::string e = last_os_error_text();
    ::close(fd);
    return fail("Failed to flush attachment upload: " + e);
  }
  ::close(fd);
  // The type comes from the stored bytes and the file name in the metadata; the media type
  // declared at the start is not consulted.
  auto media_type = detect_attachment_media_type(paths.part, meta.file_name);
  if (!media_type.ok()) return fail(media_type.error());
  const AttachmentKind kind = attachment_kind_of(*media_type);
  const fs::path assets = knowledge_assets_dir(data);
  if (auto st = ensure_managed_assets_dir(assets); !st) return fail(st.error());
  std::string published;
  for (std::uint32_t n = 1;; ++n) {
    const std::string candidate = n == 1 ? meta.file_name : knowledge_asset_file_name(meta.file_name, n);
    // link fails with EEXIST if the name is taken, checking and creating in one step, where rename
    // would replace the existing file. With "a.png" present, the next try is "a (2).png". Hard
    // links need both folders on the same file system.
    if (::link(paths.part.c_str(), (assets / candidate).c_str()) == 0) {
      published = candidate;
      break;
    }
    if (errno != EEXIST) return fail("Failed to publish attachment without overwrite: " + last_os_error_text());
    // Stops before the counter would wrap round to 0.
    if (n == std::numeric_limits<std::uint32_t>::max()) return fail("Too many attachment filename collisions");
  }
  ::unlink(paths.part.c_str());
  ::unlink(paths.meta.c_str());
  // The two unlink calls took away only the staging names; the data lives on under the published
  // one. Their results are not checked, and a file left behind is picked up later by the stale
  // clean-up.
  return build_knowledge_asset(published, *media_type, kind, size, true);
}

Status abort_upload_session(const fs::path& data, std::string_view id) {
  std::lock_guard lock(upload_lock());
  DOVIZE_TRY_ASSIGN(auto paths, upload_session_paths(data, id));
  // Files that are already gone are no error, so aborting twice succeeds; the error returned here
  // is for an invalid id.
  remove_upload_session_files(paths);
  return {};
}

}  // namespace dovize::memory
