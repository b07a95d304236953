// Keeping the attachments of an assistant reply (knowledge references,
// verified copies of generated images, metadata only) and verifying them later.
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "history/transcription_output.hpp"
#include "history/transcription_output_fs.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

namespace dovize::history {

namespace output_fs {

// lstat reports a symbolic link as the link itself and not as its target. The callers depend on
// that to refuse links with is_real_dir and is_link.
Result<struct stat> own_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err(last_os_error_text());
  return st;
}

// Follows links, unlike own_status, so a link whose target is gone gives false just like a missing
// entry.
bool status_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// O_NOFOLLOW covers the last path component: a link there fails with ELOOP, while links in parent
// folders are still followed. The caller must close the descriptor.
int open_nofollow(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

// Reads from the current position to the end and leaves the descriptor open for the caller to
// close. `reserve` is a size hint and not a limit, so a longer file is still read whole.
Result<std::string> read_all(int fd, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  std::array<char, 65536> block{};
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      // A signal that interrupts the call before data arrived is no failure; the read is tried
      // again.
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    if (n == 0) break;
    out.append(block.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// Best-effort cleanup: the error is dropped, and a path that does not exist is no error, so this
// may be called for a copy that was never created.
void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Resolves links and dot parts, which needs the path to exist; a missing file is an error here.
Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return err(os_error_text(ec));
  return out;
}

// Compares whole components, so /a/bc is not inside /a/b. Equal paths give false, because `inner`
// must have a component left over. The test is purely lexical: pass canonical paths, or links and
// ".." parts make the answer meaningless.
bool lies_inside(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return i != inner.end();
}

}  // namespace output_fs

namespace {

using namespace output_fs;

constexpr std::size_t kHashBlock = 65536;
constexpr std::size_t kMaxManagedPathBytes = 1024;

// Closes the descriptor at the end of the scope, which covers the early returns in the copy and
// hash loops. A negative value from a failed open is not closed. Copying is deleted because two
// owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Collects data piece by piece through update(). hex() finalizes the context, so call it once,
// after the last update().
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
  std::string hex() {
    // The buffer fits the largest digest OpenSSL supports; for SHA-256 `len` becomes 32, which
    // gives 64 characters of text.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      // High half first: the byte 0xA7 becomes "a7". Digests are compared as strings, so the
      // lower-case form must not change.
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xF];
    }
    return out;
  }
};

// Built on first use, so it exists even for a caller that runs during static initialization. Hold
// inspector_mutex() while touching it.
KnowledgeInspector& inspector_slot() {
  static KnowledgeInspector slot;
  return slot;
}
std::mutex& inspector_mutex() {
  static std::mutex m;
  return m;
}

// Matches the exact media type: "image/jpeg" gives "jpg", while "image/jpg" gives nothing and
// makes keep_generated store metadata only.
std::optional<std::string_view> copy_extension(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/webp") return "webp";
  return std::nullopt;
}

// Copy, reference and metadata-only entries all pass through here, so they carry the same
// descriptive fields and differ just in `storage`.
StoredOutputAttachment kept(const OutputAttachmentInput& input, std::string asset_id, StoredOutputStorage storage) {
  return StoredOutputAttachment{std::move(asset_id), input.display_name, input.media_type,
                                input.kind,          input.size_bytes,   std::move(storage)};
}

// A generated image that may be copied: its canonical path and its path
// relative to the managed folder. The error texts are never reported.
struct ManagedSource {
  // The copy is read from this resolved path, the one that was found inside the managed folder.
  fs::path canonical;
  // Goes into the GeneratedCopy so that remove_generated_sources can find the source again under
  // the managed folder.
  std::string relative;
};

// Looks at the entries themselves first, then at their canonical paths. The first step refuses a
// link as the last component, the second catches links in the folders above it.
Result<ManagedSource> check_generated_source(const fs::path& data_dir, const fs::path& source) {
  const fs::path managed = managed_image_dir(data_dir);
  auto dir_st = own_status(managed);
  if (!dir_st.ok()) return err("Generated image directory does not exist");
  if (!is_real_dir(*dir_st)) return err("Generated image directory is not a real directory");
  auto src_st = own_status(source);
  if (!src_st.ok()) return err("Generated image does not exist");
  // Turns away directories and links; copy_file_nofollow additionally requires a regular file once
  // it is open.
  if (S_ISDIR(src_st->st_mode) || is_link(*src_st)) return err("Generated image is not a regular file");
  const auto size = static_cast<std::uint64_t>(src_st->st_size);
  // An empty file is refused like an oversized one; a file of exactly the maximum size passes.
  if (size < 1 || size > kMaxGeneratedImageBytes) return err("Generated image has an unsupported size");
  auto managed_c = canonical_path(managed);
  if (!managed_c.ok()) return err("Failed to resolve generated image directory: " + managed_c.error());
  auto source_c = canonical_path(source);
  if (!source_c.ok()) return err("Failed to resolve generated image: " + source_c.error());
  // If the managed folder holds `sub`, a link to /other, then sub/x.png resolves to /other/x.png
  // and is refused here.
  if (!lies_inside(*managed_c, *source_c)) return err("Generated image is outside the managed directory");
  // Both paths are canonical and one lies inside the other, so the result has no ".." parts: /m
  // and /m/a/x.png give a/x.png.
  const std::string relative = source_c->lexically_relative(*managed_c).string();
  if (!unicode::is_valid_utf8(relative)) return err("Generated image path is not valid UTF-8");
  // remove_generated_sources repeats this test on the stored path, so a path accepted here is
  // accepted there too.
  DOVIZE_TRY(validate_managed_image_path(relative));
  return ManagedSource{std::move(*source_c), relative};
}

// Copies `from` (opened without following a final link, a regular file) to
// the new file `to`; false on any failure.
bool copy_file_nofollow(const fs::path& from, const fs::path& to) {
  Fd in(open_nofollow(from));
  if (in.fd < 0) return false;
  struct stat st {};
  // The type is taken from the open descriptor and not from the path, so it belongs to the very
  // file that is read below.
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_EXCL turns an existing target into a failure instead of overwriting it, and 0600 limits
  // access to the owner.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return false;
  std::array<char, kHashBlock> block{};
  for (;;) {
    const ssize_t n = ::read(in.fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    std::size_t done = 0;
    // write may take fewer bytes than offered. If 65536 bytes were read and 40000 written, the
    // next call offers the remaining 25536 from offset 40000.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.fd, block.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  // Some write errors surface only when the data is flushed, so success is reported after fsync
  // and not before.
  return ::fsync(out.fd) == 0;
}

// Problems with the image do not become errors: each turns into a MetadataOnly entry with a
// reason, so one bad image does not cost the rest of the record. Failed copies are removed from
// the staging folder before returning.
StoredOutputAttachment keep_generated(const fs::path& data_dir, const fs::path& staging_dir,
                                      const OutputAttachmentInput& input, const fs::path& source,
                                      std::string asset_id) {
  auto metadata = [&](std::string reason) { return kept(input, asset_id, MetadataOnly{std::move(reason)}); };
  const auto ext = copy_extension(input.media_type);
  if (!ext) return metadata("unsupported_generated_type");
  auto checked = check_generated_source(data_dir, source);
  if (!checked.ok()) return metadata("source_unavailable");
  // resolve_stored_output_file accepts just this form, the asset id followed by a dot, so both
  // places must change together.
  const std::string file_name = asset_id + "." + std::string(*ext);
  const fs::path copy = staging_dir / file_name;
  if (!copy_file_nofollow(checked->canonical, copy)) {
    remove_tree_quietly(copy);
    return metadata("copy_failed");
  }
  auto copy_st = own_status(copy);
  const std::uint64_t copied = copy_st.ok() ? static_cast<std::uint64_t>(copy_st->st_size) : 0;
  // Measures the copy and not the source, which catches an image that changed length after its
  // size was taken. With 5000 bytes declared and 4096 copied, the copy is dropped as
  // source_changed.
  if (copied != input.size_bytes) {
    remove_tree_quietly(copy);
    return metadata("source_changed");
  }
  // The digest is taken from the copy because attachment_availability later hashes that same file.
  auto digest = hash_output_attachment(copy);
  if (!digest.ok()) {
    remove_tree_quietly(copy);
    return metadata("copy_failed");
  }
  return kept(input, asset_id, GeneratedCopy{file_name, std::move(*digest), checked->relative});
}

// Copies nothing; the entry points to the knowledge file by relative path. Size, type and kind
// must agree with the input now, since later checks compare the file with these stored values.
StoredOutputAttachment keep_knowledge(const fs::path& data_dir, const OutputAttachmentInput& input,
                                      const std::string& relative_path, std::string asset_id) {
  auto info = inspect_knowledge_attachment(data_dir, relative_path);
  if (!info.ok() || info->size_bytes != input.size_bytes || info->media_type != input.media_type ||
      knowledge_kind_name(info->kind) != input.kind)
    return kept(input, asset_id, MetadataOnly{"source_unavailable"});
  std::optional<std::string> digest;
  // A file above the limit, or one that cannot be hashed, is still referenced but without a
  // digest. attachment_availability can then report no better than "available_unverified".
  if (info->size_bytes <= kMaxKnowledgeHashBytes) {
    auto h = hash_output_attachment(info->path);
    if (h.ok()) digest = std::move(*h);
  }
  return kept(input, asset_id, KnowledgeReference{relative_path, std::move(digest)});
}

// Needs no file contents, so callers run it before hashing and skip the read when the metadata
// already differs.
bool knowledge_matches(const KnowledgeAttachmentInfo& info, const StoredOutputAttachment& a) {
  return info.size_bytes == a.size_bytes && info.media_type == a.media_type && knowledge_kind_name(info.kind) == a.kind;
}

// Whether a stored file name may name a file in a record folder.
bool valid_stored_file_name(std::string_view name) {
  // The limit of 255 counts bytes and not characters; "." and ".." are refused because they name
  // folders.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The cast to unsigned matters: as a signed char, each byte of a non-ASCII character would be
    // below 32 and refused. NUL is refused too, as it would cut the name short in system calls.
    if (c == '/' || c == '\\' || c < 32 || c == 127) return false;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

// These words are compared with the `kind` stored in manifests. Changing one makes existing
// knowledge entries read as "changed".
std::string_view knowledge_kind_name(KnowledgeAttachmentKind kind) {
  switch (kind) {
    case KnowledgeAttachmentKind::image:
      return "image";
    case KnowledgeAttachmentKind::video:
      return "video";
    case KnowledgeAttachmentKind::audio:
      return "audio";
    case KnowledgeAttachmentKind::document:
      return "document";
    // Shares the return below the switch, so a value outside the enumeration also yields "file".
    case KnowledgeAttachmentKind::file:
      break;
  }
  return "file";
}

// Affects later inspections; one already running goes on with its own copy. Setting an empty
// inspector makes knowledge attachments read as missing.
void set_knowledge_attachment_inspector(KnowledgeInspector inspector) {
  std::lock_guard lock(inspector_mutex());
  inspector_slot() = std::move(inspector);
}

Result<KnowledgeAttachmentInfo> inspect_knowledge_attachment(const fs::path& data_dir,
                                                             const std::string& relative_path) {
  // The inspector is copied under the lock and called after its release. A slow one therefore does
  // not block other threads, and one that calls the setter does not deadlock. It may run on
  // several threads at once.
  KnowledgeInspector current;
  {
    std::lock_guard lock(inspector_mutex());
    current = inspector_slot();
  }
  // Uses the same error text as a missing file, so attachment_availability reports "missing" when
  // no inspector is set.
  if (!current) return err(std::string(kKnowledgeAttachmentMissing));
  return current(data_dir, relative_path);
}

fs::path managed_image_dir(const fs::path& data_dir) { return data_dir / "tmp" / "codex-generated-images"; }

// Draws a new asset id on each call, so classifying the same input twice gives separate entries.
// `staging_dir` matters only for generated images.
StoredOutputAttachment classify_output_attachment(const fs::path& data_dir, const fs::path& staging_dir,
                                                  const OutputAttachmentInput& input) {
  std::string asset_id = new_asset_id();
  if (const auto* k = std::get_if<KnowledgeAsset>(&input.source))
    return keep_knowledge(data_dir, input, k->relative_path, std::move(asset_id));
  return keep_generated(data_dir, staging_dir, input, std::get<GeneratedFile>(input.source).path, std::move(asset_id));
}

// Reads in blocks, so memory use does not grow with the file. A link as the last component makes
// the open fail.
Result<std::string> hash_output_attachment(const fs::path& path) {
  Fd fd(open_nofollow(path));
  if (fd.fd < 0) return err("Failed to open output attachment: " + last_os_error_text());
  Sha256 sha;
  std::array<char, kHashBlock> block{};
  for (;;) {
    const ssize_t n = ::read(fd.fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("Failed to hash output attachment: " + last_os_error_text());
    }
    if (n == 0) break;
    sha.update(block.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

std::string hash_output_bytes(std::string_view bytes) {
  Sha256 sha;
  // 150000 bytes are fed as 65536, 65536 and 18928. The split does not affect the digest, so it
  // equals that of a file with the same bytes; empty input gives the digest of zero bytes.
  for (std::size_t at = 0; at < bytes.size(); at += kHashBlock)
    sha.update(bytes.data() + at, std::min(kHashBlock, bytes.size() - at));
  return sha.hex();
}

// The names can come from a manifest on disk, so their form is checked before they are joined to a
// path. The canonical path is compared afterwards.
Result<fs::path> resolve_stored_output_file(const fs::path& data_dir, std::string_view record_id,
                                            std::string_view asset_id, std::string_view file_name) {
  if (!is_valid_output_id(asset_id)) return err("Invalid asset id");
  if (!valid_stored_file_name(file_name)) return err("Invalid stored output file name");
  // The length test comes first so that the index of the dot is in range. For the asset id X,
  // "X.png" passes while "X" and "Xa.png" do not.
  if (file_name.size() <= asset_id.size() || file_name.substr(0, asset_id.size()) != asset_id ||
      file_name[asset_id.size()] != '.')
    return err("Stored output file does not match its asset id");
  DOVIZE_TRY_ASSIGN(const fs::path dir, output_history_dir(data_dir, record_id));
  const fs::path file = dir / std::string(file_name);
  auto st = own_status(file);
  // attachment_availability compares this text literally to tell "missing" from "unavailable";
  // change both together.
  if (!st.ok()) return err("Stored output file is missing");
  if (S_ISDIR(st->st_mode) || is_link(*st)) return err("Stored output file is not a regular file");
  auto dir_c = canonical_path(dir);
  if (!dir_c.ok()) return err("Failed to resolve output history directory: " + dir_c.error());
  auto file_c = canonical_path(file);
  if (!file_c.ok()) return err("Failed to resolve stored output file: " + file_c.error());
  // The parent must equal the record folder, so a file in a subfolder is refused as well.
  if (file_c->parent_path() != *dir_c) return err("Stored output file resolves outside its record");
  return std::move(*file_c);
}

// Turns the stored entry into a state word, checking existence and metadata before the costly
// hash. resolve_output_attachment_path makes the same decisions, so keep the two in step.
std::string attachment_availability(const fs::path& data_dir, std::string_view record_id,
                                    const StoredOutputAttachment& a) {
  if (std::holds_alternative<MetadataOnly>(a.storage)) return "not_retained";
  if (const auto* g = std::get_if<GeneratedCopy>(&a.storage)) {
    auto path = resolve_stored_output_file(data_dir, record_id, a.asset_id, g->file_name);
    if (!path.ok()) return path.error() == "Stored output file is missing" ? "missing" : "unavailable";
    auto digest = hash_output_attachment(*path);
    if (!digest.ok()) return "unavailable";
    return *digest == g->sha256 ? "available" : "changed";
  }
  const auto& k = std::get<KnowledgeReference>(a.storage);
  auto info = inspect_knowledge_attachment(data_dir, k.relative_path);
  if (!info.ok()) return info.error() == kKnowledgeAttachmentMissing ? "missing" : "unavailable";
  if (!knowledge_matches(*info, a)) return "changed";
  // Without a stored digest, equal size, type and kind are all that can be confirmed.
  if (!k.sha256) return "available_unverified";
  auto digest = hash_output_attachment(info->path);
  if (!digest.ok()) return "unavailable";
  return *digest == *k.sha256 ? "available" : "changed";
}

// Hashes the file anew on each call where a digest is stored, so a path is returned only if the
// contents still match at that moment.
Result<fs::path> resolve_output_attachment_path(const fs::path& data_dir, std::string_view record_id,
                                                const StoredOutputAttachment& a) {
  if (std::holds_alternative<MetadataOnly>(a.storage)) return err("The original output attachment was not retained");
  if (const auto* k = std::get_if<KnowledgeReference>(&a.storage)) {
    DOVIZE_TRY_ASSIGN(auto info, inspect_knowledge_attachment(data_dir, k->relative_path));
    if (!knowledge_matches(info, a)) return err("The original output attachment has changed");
    if (!k->sha256) return info.path;
    auto digest = hash_output_attachment(info.path);
    if (!digest.ok()) return err("The output attachment is unavailable");
    if (*digest != *k->sha256) return err("The original output attachment has changed");
    return info.path;
  }
  const auto& g = std::get<GeneratedCopy>(a.storage);
  DOVIZE_TRY_ASSIGN(auto path, resolve_stored_output_file(data_dir, record_id, a.asset_id, g.file_name));
  auto digest = hash_output_attachment(path);
  if (!digest.ok()) return err("The output attachment is unavailable");
  if (*digest != g.sha256) return err("The stored output attachment has changed");
  return path;
}

// A test of the text alone, with no file access. It refuses absolute paths and dot parts, so
// joining the result to the managed folder cannot climb out by "..".
Result<std::string> validate_managed_image_path(std::string_view relative) {
  const Error invalid = err("Invalid managed generated image path");
  if (relative.empty() || relative.size() > kMaxManagedPathBytes || relative.front() == '/') return invalid;
  std::size_t start = 0;
  // For "a/../b" the first part is "a" and `start` becomes 2; the next part is ".." and the path
  // is refused. After the last part `start` is the size plus one, which ends the loop.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const auto part = relative.substr(start, end - start);
    if (part == "." || part == "..") return invalid;
    start = end + 1;
  }
  return std::string(relative);
}

// Best effort: a failed check skips that attachment and nothing is reported. The stored path is
// checked again for form, links and location, because the folder may have changed since the copy
// was made.
void remove_generated_sources(const fs::path& data_dir, const std::vector<StoredOutputAttachment>& attachments) {
  const fs::path managed = managed_image_dir(data_dir);
  for (const auto& a : attachments) {
    const auto* g = std::get_if<GeneratedCopy>(&a.storage);
    if (!g || !g->source_temp_path) continue;
    if (!validate_managed_image_path(*g->source_temp_path).ok()) continue;
    auto dir_st = own_status(managed);
    if (!dir_st.ok() || !is_real_dir(*dir_st)) continue;
    const fs::path source = managed / *g->source_temp_path;
    auto src_st = own_status(source);
    if (!src_st.ok() || S_ISDIR(src_st->st_mode) || is_link(*src_st)) continue;
    auto managed_c = canonical_path(managed);
    auto source_c = canonical_path(source);
    if (!managed_c.ok() || !source_c.ok() || !lies_inside(*managed_c, *source_c)) continue;
    if (::unlink(source_c->c_str()) != 0) continue;
    // Removes folders left empty, from the file upwards. For a/b/x.png it tries b, then a, and
    // stops before the managed folder. rmdir refuses a folder that still has entries, which ends
    // the walk.
    for (fs::path dir = source_c->parent_path(); dir != *managed_c && lies_inside(*managed_c, dir);
         dir = dir.parent_path()) {
      if (::rmdir(dir.c_str()) != 0) break;
    }
  }
}

// Removes the folder itself along with its contents, whichever record they came from. A missing
// folder counts as success; a link in its place is refused and not followed.
Status manage_generated_image_dir(const fs::path& data_dir) {
  const fs::path managed = managed_image_dir(data_dir);
  if (!status_readable(managed)) return {};
  auto st = own_status(managed);
  if (!st.ok()) return err("Failed to inspect generated image directory: " + st.error());
  if (!is_real_dir(*st)) return err("Generated image directory is not a real directory");
  std::error_code ec;
  fs::remove_all(managed, ec);
  if (ec) return err("Failed to clear generated image directory: " + os_error_text(ec));
  return {};
}

}  // namespace dovize::history
