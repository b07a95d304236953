// The output history store: staging, publishing, rolling back, reading,
// deleting, clearing and pruning record folders under history_outputs.
#include "config/outgoing_records.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"
#include "history/transcription_output.hpp"
#include "history/transcription_output_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>

namespace dovize::history {

namespace {

using namespace output_fs;

fs::path root_dir(const fs::path& data_dir) { return data_dir / std::string(kOutputHistoryDirName); }

// Writes straight to the final name, so a failure can leave a partial file. That is tolerable
// because the file lies in a staging folder, which the staged value removes on error.
Status write_manifest_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err("Failed to create output history manifest: " + last_os_error_text());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may overwrite errno.
      const std::string e = last_os_error_text();
      ::close(fd);
      return err("Failed to write output history manifest: " + e);
    }
    done += static_cast<std::size_t>(n);
  }
  // The manifest is flushed before write_output_history returns, and so before publishing can
  // rename its folder into place.
  if (::fsync(fd) != 0) {
    const std::string e = last_os_error_text();
    ::close(fd);
    return err("Failed to sync output history manifest: " + e);
  }
  ::close(fd);
  return {};
}

// Creates `dir` and its missing parents, new folders 0700.
Status make_private_dirs(const fs::path& dir) {
  // Grows the path one component at a time: /d/h/s tries "/", "/d", "/d/h" and "/d/h/s". Folders
  // that already exist keep their permissions.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return err(last_os_error_text());
  }
  struct stat st {};
  // EEXIST is also what mkdir reports for a plain file, so the last component is checked to be a
  // directory.
  if (::stat(dir.c_str(), &st) != 0) return err(last_os_error_text());
  if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
  return {};
}

// The folder of an existing entry whose own status was read: checks it is a
// real directory. `what` words the inspection failure.
Status require_real_dir(const fs::path& dir) {
  auto st = own_status(dir);
  if (!st.ok()) return err("Failed to inspect output history: " + st.error());
  if (!is_real_dir(*st)) return err("Output history path is not a real directory");
  return {};
}

// Shared by roll-back and delete. Deleting also removes the temporary sources of the generated
// images, while rolling back leaves them in the managed folder. A record without a folder is a
// success, so repeating the call is harmless.
Status remove_record_dir(const fs::path& data_dir, std::string_view record_id, bool is_delete) {
  DOVIZE_TRY_ASSIGN(const fs::path dir, output_history_dir(data_dir, record_id));
  if (!status_readable(dir)) return {};
  DOVIZE_TRY(require_real_dir(dir));
  std::optional<StoredOutputManifest> manifest;
  // The manifest lies inside the folder, so it must be read before the removal. An unreadable one
  // does not stop the deletion; the image sources are then simply not looked for.
  if (is_delete) {
    auto read = inspect_output_history(data_dir, record_id);
    if (read.ok()) manifest = std::move(*read);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec)
    return err(std::string(is_delete ? "Failed to delete output history: " : "Failed to roll back output history: ") +
               os_error_text(ec));
  // Runs after the folder is gone, so a failed deletion leaves the sources in place.
  if (manifest) remove_generated_sources(data_dir, manifest->attachments);
  return {};
}

// Checks the root `history_outputs` for clear and prune: false when it does
// not exist at all.
Result<bool> check_root(const fs::path& root) {
  if (!status_readable(root)) return false;
  auto st = own_status(root);
  if (!st.ok()) return err("Failed to inspect output history directory: " + st.error());
  if (!is_real_dir(*st)) return err("Output history root is not a real directory");
  return true;
}

// Lossy UTF-8 conversion of a file name: each ill-formed byte becomes U+FFFD.
std::string lossy_name(std::string_view raw) {
  if (unicode::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t len = unicode::utf8_lead_step(static_cast<unsigned char>(raw[i]));
    // The length test comes first, so a character cut off at the end of the name counts as
    // ill-formed.
    if (i + len <= raw.size() && unicode::is_valid_utf8(raw.substr(i, len))) {
      out.append(raw.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advances by a single byte, so good characters after a bad one survive: the bytes 61 FF 62
      // become a, U+FFFD, b.
      ++i;
    }
  }
  return out;
}

}  // namespace

// ---- the staged value ---------------------------------------------------------------

StagedOutputHistory::StagedOutputHistory(fs::path dir, config::TranscriptionOutputSummary summary,
                                         DataFolderHold folder)
    : dir_(std::move(dir)),
      summary_(std::make_unique<config::TranscriptionOutputSummary>(std::move(summary))),
      folder_(std::move(folder)) {}

// A moved-from path has no guaranteed value, so it is cleared explicitly. An empty dir_ means that
// nothing is owned; without this the destructor of `other` could delete the folder now owned here.
StagedOutputHistory::StagedOutputHistory(StagedOutputHistory&& other) noexcept
    : dir_(std::move(other.dir_)), summary_(std::move(other.summary_)), folder_(std::move(other.folder_)) {
  other.dir_.clear();
}

StagedOutputHistory& StagedOutputHistory::operator=(StagedOutputHistory&& other) noexcept {
  if (this != &other) {
    // The old folder is removed while the old folder_ is still in place. The self-assignment test
    // above keeps this from deleting the folder being assigned.
    discard();
    dir_ = std::move(other.dir_);
    summary_ = std::move(other.summary_);
    folder_ = std::move(other.folder_);
    other.dir_.clear();
  }
  return *this;
}

// Dropping the value removes its staging folder. After a successful publish the folder has been
// renamed away, so the removal finds nothing at the old path.
StagedOutputHistory::~StagedOutputHistory() { discard(); }

// Must not be called on a moved-from value, whose summary_ is null.
const config::TranscriptionOutputSummary& StagedOutputHistory::summary() const { return *summary_; }

// Clearing dir_ makes a second call do nothing.
void StagedOutputHistory::discard() {
  if (!dir_.empty()) remove_tree_quietly(dir_);
  dir_.clear();
}

// The value is taken over by the parameter, whose destructor removes the folder; the empty body is
// intended.
void discard_staged_output_history(StagedOutputHistory staged) { (void)staged; }

// ---- summaries --------------------------------------------------------------------------

config::TranscriptionOutputSummary build_output_summary(const OutputHistoryInput& input,
                                                        std::string_view detail_state) {
  config::TranscriptionOutputSummary s;
  s.schema_version = 1;
  const auto max = std::numeric_limits<std::uint32_t>::max();
  // Clamped, so a larger count becomes the maximum instead of wrapping around to a small number.
  s.attachment_count = input.attachments.size() > max ? max : static_cast<std::uint32_t>(input.attachments.size());
  s.text_delivery = input.text_delivery;
  s.attachment_delivery = input.attachment_delivery;
  s.send_verification = input.send_verification;
  // prune_output_history keeps a record's folder only if this state is "available".
  s.detail_state = std::string(detail_state);
  return s;
}

// For replies that have no folder in the store: the state "summary_only" gives
// prune_output_history nothing to keep. Blank text is "not_applicable" whatever the status; other
// text is "not_attempted" for "success" and "failed" for the rest.
config::TranscriptionOutputSummary text_only_output_summary(std::string_view text, std::string_view status) {
  config::TranscriptionOutputSummary s;
  s.schema_version = 1;
  s.attachment_count = 0;
  if (unicode::is_blank(text))
    s.text_delivery = "not_applicable";
  else
    s.text_delivery = status == "success" ? "not_attempted" : "failed";
  s.attachment_delivery = "not_applicable";
  s.send_verification = "unknown";
  s.detail_state = "summary_only";
  return s;
}

// ---- the operations -------------------------------------------------------------------

Result<fs::path> output_history_dir(const fs::path& data_dir, std::string_view record_id) {
  // Reading, publishing and removing get the record folder from here, so an id refused by this
  // test never becomes part of a path. Whether the folder exists is left to the caller.
  if (!is_valid_output_id(record_id)) return err("Invalid record id");
  return root_dir(data_dir) / std::string(record_id);
}

// Distinguishes three outcomes: an empty optional when the record has no folder, an error when the
// folder or its manifest is unusable, and otherwise the manifest.
Result<std::optional<StoredOutputManifest>> inspect_output_history(const fs::path& data_dir,
                                                                   std::string_view record_id) {
  DOVIZE_TRY_ASSIGN(const fs::path dir, output_history_dir(data_dir, record_id));
  if (!status_readable(dir)) return std::optional<StoredOutputManifest>();
  DOVIZE_TRY(require_real_dir(dir));
  const fs::path file = dir / std::string(kManifestFileName);
  auto st = own_status(file);
  if (!st.ok()) return err("Output history manifest is missing");
  if (!S_ISREG(st->st_mode) || st->st_size <= 0 || static_cast<std::uint64_t>(st->st_size) > kMaxManifestBytes)
    return err("Output history manifest is invalid");
  const int fd = open_nofollow(file);
  if (fd < 0) {
    // ELOOP means the last component was a link when it was opened, although the status read just
    // before showed a regular file.
    if (errno == ELOOP) return err("Output history manifest is invalid");
    return err("Failed to read output history manifest: " + last_os_error_text());
  }
  // Read at most one byte beyond the limit: a file grown since its status
  // was read is refused like a large one.
  struct stat now {};
  // The same limits are applied again to the open file, because the path may by now name another
  // file than the one inspected above.
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_size <= 0 ||
      static_cast<std::uint64_t>(now.st_size) > kMaxManifestBytes) {
    ::close(fd);
    return err("Output history manifest is invalid");
  }
  auto text = read_all(fd, static_cast<std::size_t>(now.st_size));
  ::close(fd);
  if (!text.ok()) return err("Failed to read output history manifest: " + text.error());
  // read_all takes the size as a hint only, so the length actually read is checked once more
  // before parsing.
  if (text->empty() || text->size() > kMaxManifestBytes) return err("Output history manifest is invalid");
  auto manifest = parse_manifest(*text);
  if (!manifest.ok()) return err("Failed to parse output history manifest: " + manifest.error());
  // The manifest names its own record, so a folder renamed or copied to another record id is
  // refused.
  if (manifest->schema_version != 1 || manifest->record_id != record_id)
    return err("Output history manifest does not belong to this record");
  if (manifest->attachments.size() > kMaxOutputAttachments) return err("Output history contains too many attachments");
  return std::optional<StoredOutputManifest>(std::move(*manifest));
}

// Builds the complete folder under the staging root, where it is not yet visible as a record. The
// caller publishes the returned value; dropping it instead removes everything written here.
Result<StagedOutputHistory> write_output_history(const fs::path& data_dir, std::string_view record_id,
                                                 const OutputHistoryInput& input) {
  if (!is_valid_output_id(record_id)) return err("Invalid record id");
  if (input.attachments.size() > kMaxOutputAttachments) return err("Output history contains too many attachments");
  DOVIZE_TRY_ASSIGN(auto folder, hold_data_folder(data_dir));
  const fs::path staging_root = root_dir(data_dir) / std::string(kStagingDirName);
  if (auto st = make_private_dirs(staging_root); !st)
    return err("Failed to create output history directory: " + st.error());
  // mkdir fails on an existing folder, so two writers can never share one staging folder.
  const fs::path dir = staging_root / new_asset_id();
  if (::mkdir(dir.c_str(), 0700) != 0) return err("Failed to create output history directory: " + last_os_error_text());
  // From here on the staged value owns the folder: an early return removes it.
  StagedOutputHistory staged(dir, build_output_summary(input, "available"), std::move(folder));

  StoredOutputManifest manifest;
  manifest.schema_version = 1;
  manifest.record_id = std::string(record_id);
  manifest.generated_text = input.generated_text;
  manifest.output_mode = input.output_mode;
  manifest.text_delivery = input.text_delivery;
  manifest.attachment_delivery = input.attachment_delivery;
  manifest.send_verification = input.send_verification;
  manifest.user_notice = input.user_notice;
  const std::vector<OutputAttachmentInput> attachments = input.attachments;
  // Must run before the manifest text is built, since classifying decides the storage, digest and
  // file name of each entry. Copies land beside the manifest, so one rename later moves them
  // together.
  for (const auto& a : attachments) manifest.attachments.push_back(classify_output_attachment(data_dir, dir, a));

  const std::string text = manifest_text(manifest);
  // inspect_output_history applies the same limit, so a larger manifest could be written but never
  // read back. Returning here drops the staged folder with its copies.
  if (text.empty() || text.size() > kMaxManifestBytes) return err("Output history manifest exceeds the safety limit");
  DOVIZE_TRY(write_manifest_file(dir / std::string(kManifestFileName), text));
  return staged;
}

// Staging and record folders share one root, so a rename suffices and readers see either no record
// or a complete one. On failure the staged value still owns its folder and the caller may drop it.
Status publish_output_history(const fs::path& data_dir, std::string_view record_id, const StagedOutputHistory& staged) {
  DOVIZE_TRY_ASSIGN(const fs::path dir, output_history_dir(data_dir, record_id));
  if (status_readable(dir)) return err("Output history already exists for this record");
  // The rename refuses an existing target, so nothing that appeared since the
  // check is ever replaced.
  int rc = ::renameat2(AT_FDCWD, staged.dir().c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) rc = ::rename(staged.dir().c_str(), dir.c_str());  // no such flag here
  if (rc != 0) {
    // renameat2 reports EEXIST for an existing target, while a plain rename onto a filled folder
    // may report ENOTEMPTY, so both get the same message.
    if (errno == EEXIST || errno == ENOTEMPTY) return err("Output history already exists for this record");
    return err("Failed to publish output history: " + last_os_error_text());
  }
  return {};
}

Status roll_back_output_history(const fs::path& data_dir, std::string_view record_id) {
  return remove_record_dir(data_dir, record_id, false);
}

Status delete_output_history(const fs::path& data_dir, std::string_view record_id) {
  return remove_record_dir(data_dir, record_id, true);
}

// The records go first: if that fails, the generated images stay. A missing root is no error, and
// the image folder is still cleared.
Status clear_output_history(const fs::path& data_dir) {
  const fs::path root = root_dir(data_dir);
  DOVIZE_TRY_ASSIGN(const bool exists, check_root(root));
  if (exists) {
    std::error_code ec;
    fs::remove_all(root, ec);
    if (ec) return err("Failed to clear output history: " + os_error_text(ec));
  }
  return manage_generated_image_dir(data_dir);
}

Result<std::size_t> prune_output_history(const fs::path& data_dir,
                                         const std::deque<config::TranscriptionRecord>& records) {
  // A record protects its folder only through an "available" summary. With A "available", B
  // "summary_only" and C without a summary, just A is kept and any folders of B and C are removed.
  OutputHistoryOwners keep;
  for (const auto& r : records)
    if (r.output_summary && r.output_summary->detail_state == "available") keep.insert(r.id);
  return prune_output_history_keeping(data_dir, keep);
}

// Returns names in the order the system lists them, without sorting and without checking that each
// is a folder. Names that are not valid UTF-8 come back altered and may not match the entry on
// disk.
Result<std::vector<std::string>> output_history_names(const fs::path& data_dir) {
  const fs::path root = root_dir(data_dir);
  DOVIZE_TRY_ASSIGN(const bool exists, check_root(root));
  std::vector<std::string> names;
  if (!exists) return names;
  DIR* listing = ::opendir(root.c_str());
  if (!listing) return err("Failed to read output history directory: " + last_os_error_text());
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // reset before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      // Saved first, because closedir may change errno.
      const int error = errno;
      ::closedir(listing);
      if (error != 0) return err("Failed to read output history entry: " + os_error_text(error));
      return names;
    }
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == ".." || raw == kStagingDirName) continue;
    names.push_back(lossy_name(raw));
  }
}

// Removes everything under the root that `keep` does not name, then the generated image folder.
// The staging folder goes too, so a value staged but not yet published loses its files. The result
// counts removed entries, staging included.
Result<std::size_t> prune_output_history_keeping(const fs::path& data_dir, const OutputHistoryOwners& keep) {
  const fs::path root = root_dir(data_dir);
  DOVIZE_TRY_ASSIGN(const bool exists, check_root(root));
  if (!exists) {
    // Leftover generated images are cleared even when no record was ever stored.
    DOVIZE_TRY(manage_generated_image_dir(data_dir));
    return std::size_t{0};
  }

  DIR* listing = ::opendir(root.c_str());
  if (!listing) return err("Failed to read output history directory: " + last_os_error_text());
  std::size_t removed = 0;
  Status failure;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) failure = err("Failed to read output history entry: " + last_os_error_text());
      break;
    }
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    // The readable form is used for comparing with `keep` and for the manifest, the raw bytes for
    // the path. An entry whose name is not valid UTF-8 can thus still be removed.
    const std::string name = lossy_name(raw);
    const fs::path path = root / std::string(raw);
    auto st = own_status(path);
    if (!st.ok()) {
      failure = err("Failed to inspect output history entry: " + st.error());
      break;
    }
    // The staging folder is removed even if `keep` happens to contain its name.
    if (name != kStagingDirName && keep.count(name)) continue;
    std::optional<StoredOutputManifest> manifest;
    if (name != kStagingDirName) {
      auto read = inspect_output_history(data_dir, name);
      // Read before the folder is removed. If this fails, the entry is still removed and only the
      // clean-up of its image sources is skipped.
      if (read.ok()) manifest = std::move(*read);
    }
    // A link or plain file is unlinked by itself, so the target of a link stays untouched; only
    // real directories are removed with their contents.
    if (!is_real_dir(*st)) {
      if (::unlink(path.c_str()) != 0) {
        failure = err("Failed to remove unsafe output history entry: " + last_os_error_text());
        // Leaves the loop instead of returning, so that the listing is closed below.
        break;
      }
    } else {
      std::error_code ec;
      fs::remove_all(path, ec);
      if (ec) {
        failure = err("Failed to remove orphaned output history: " + os_error_text(ec));
        break;
      }
    }
    if (manifest) remove_generated_sources(data_dir, manifest->attachments);
    ++removed;
  }
  ::closedir(listing);
  // A failure ends the pruning early: entries already removed stay removed, their count is not
  // returned, and the generated image folder is left as it is.
  DOVIZE_TRY(failure);
  DOVIZE_TRY(manage_generated_image_dir(data_dir));
  return removed;
}

}  // namespace dovize::history
