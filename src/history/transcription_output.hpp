// The output history of assistant replies: what a voice-assistant reply
// delivered (its text, the delivery outcomes and the kept attachments) is
// stored beside its history record in `history_outputs/<record id>` of the
// data folder, so the history can show it after the temporary sources are gone.
//
// Layout, relative to the data folder:
//   history_outputs/<record id>/manifest.json   the record's StoredOutputManifest
//   history_outputs/<record id>/<asset id>.<ext> one kept copy per generated image
//   history_outputs/.staging/<uuid>             an output being written
//   tmp/codex-generated-images                  the managed generated-image folder
//
// An output is staged into `.staging/<uuid>`, published by one rename that
// refuses an existing target, rolled back when its record cannot be saved,
// deleted with its record, cleared with the history, and pruned at start-up
// when no record whose summary says "available" claims it.
//
// Every operation is synchronous blocking file work; callers on the runtime
// run them on a worker thread. Paths that were checked without following
// links are then opened with O_NOFOLLOW, so a link swapped in between the
// check and the use is refused rather than followed.
#pragma once

#include "core/data_folder_lock.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovize::config {
struct TranscriptionOutputSummary;
struct TranscriptionRecord;
}  // namespace dovize::config

namespace dovize::history {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxOutputAttachments = 10;
inline constexpr std::uint64_t kMaxManifestBytes = 1'048'576;
inline constexpr std::uint64_t kMaxGeneratedImageBytes = 26'214'400;
inline constexpr std::uint64_t kMaxKnowledgeHashBytes = 10'485'760;
inline constexpr std::string_view kOutputHistoryDirName = "history_outputs";
inline constexpr std::string_view kStagingDirName = ".staging";
inline constexpr std::string_view kManifestFileName = "manifest.json";

// ---- the manifest -------------------------------------------------------------
struct KnowledgeReference {
  std::string relative_path;
  std::optional<std::string> sha256;  // absent above 10 MiB or when hashing failed
  bool operator==(const KnowledgeReference&) const = default;
};
struct GeneratedCopy {
  std::string file_name;
  std::string sha256;
  std::optional<std::string> source_temp_path;  // relative to the managed image folder
  bool operator==(const GeneratedCopy&) const = default;
};
struct MetadataOnly {
  // "source_unavailable", "unsupported_generated_type", "copy_failed", "source_changed"
  std::string reason;
  bool operator==(const MetadataOnly&) const = default;
};
// Written as an object whose "type" comes first: "knowledge_reference",
// "generated_copy" or "metadata_only", then the variant's own keys.
using StoredOutputStorage = std::variant<KnowledgeReference, GeneratedCopy, MetadataOnly>;

struct StoredOutputAttachment {
  std::string asset_id;
  std::string display_name;
  std::string media_type;
  std::string kind;
  std::uint64_t size_bytes = 0;
  StoredOutputStorage storage;
  bool operator==(const StoredOutputAttachment&) const = default;
};

struct StoredOutputManifest {
  std::uint8_t schema_version = 1;
  std::string record_id;
  std::string generated_text;
  std::string output_mode;
  std::string text_delivery;
  std::string attachment_delivery;
  std::string send_verification;
  std::optional<std::string> user_notice;  // the key is left out when there is none
  std::vector<StoredOutputAttachment> attachments;
  bool operator==(const StoredOutputManifest&) const = default;
};

// Pretty two-space JSON, keys in declared order, no trailing newline.
std::string manifest_text(const StoredOutputManifest& manifest);
// One whole JSON value (trailing white space allowed); the engine's error text.
Result<StoredOutputManifest> parse_manifest(std::string_view text);

// 1 to 128 characters, each an ASCII letter, digit, "_" or "-".
bool is_valid_output_id(std::string_view id);
// A random UUID version 4, hyphenated, lower case.
std::string new_asset_id();

// ---- what the pipeline hands over -----------------------------------------------
struct KnowledgeAsset {
  std::string relative_path;  // relative to the knowledge attachment folder
};
struct GeneratedFile {
  fs::path path;  // absolute, inside the managed generated-image folder
};
using OutputAttachmentSource = std::variant<KnowledgeAsset, GeneratedFile>;

struct OutputAttachmentInput {
  std::string display_name;
  std::string media_type;
  std::string kind;
  OutputAttachmentSource source;
  std::uint64_t size_bytes = 0;  // as the reply declares it
};

struct OutputHistoryInput {
  std::string generated_text;
  std::string output_mode;
  std::string text_delivery;
  std::string attachment_delivery;
  std::string send_verification;
  std::vector<OutputAttachmentInput> attachments;
  std::optional<std::string> user_notice;
};

// ---- knowledge attachments ----------------------------------------------------
// What the notes subsystem reports of one knowledge-note attachment.
enum class KnowledgeAttachmentKind { image, video, audio, document, file };
std::string_view knowledge_kind_name(KnowledgeAttachmentKind kind);

struct KnowledgeAttachmentInfo {
  fs::path path;  // absolute
  std::uint64_t size_bytes = 0;
  std::string media_type;
  KnowledgeAttachmentKind kind = KnowledgeAttachmentKind::file;
};

inline constexpr std::string_view kKnowledgeAttachmentMissing = "Knowledge attachment does not exist";

// (data folder, path relative to the knowledge attachment folder) -> the
// attachment, or an error text (kKnowledgeAttachmentMissing when absent).
using KnowledgeInspector =
    std::function<Result<KnowledgeAttachmentInfo>(const fs::path& data_dir, const std::string& relative_path)>;

// The process-wide inspector; until the notes subsystem installs its own,
// every path answers kKnowledgeAttachmentMissing. An empty function puts the
// stand-in back.
void set_knowledge_attachment_inspector(KnowledgeInspector inspector);
Result<KnowledgeAttachmentInfo> inspect_knowledge_attachment(const fs::path& data_dir,
                                                             const std::string& relative_path);

// ---- retention and verification -------------------------------------------------
// `data_dir`/tmp/codex-generated-images
fs::path managed_image_dir(const fs::path& data_dir);

// Keeps one attachment (copies generated images into `staging_dir`); never fails.
StoredOutputAttachment classify_output_attachment(const fs::path& data_dir, const fs::path& staging_dir,
                                                  const OutputAttachmentInput& input);
// SHA-256 as 64 lower-case hex digits, read in 64 KiB blocks.
Result<std::string> hash_output_attachment(const fs::path& path);
std::string hash_output_bytes(std::string_view bytes);
// The canonical path of a stored copy inside history_outputs/<record id>.
Result<fs::path> resolve_stored_output_file(const fs::path& data_dir, std::string_view record_id,
                                            std::string_view asset_id, std::string_view file_name);
// "available", "available_unverified", "changed", "missing", "unavailable", "not_retained".
std::string attachment_availability(const fs::path& data_dir, std::string_view record_id,
                                    const StoredOutputAttachment& attachment);
// The verified path of the attachment's file.
Result<fs::path> resolve_output_attachment_path(const fs::path& data_dir, std::string_view record_id,
                                                const StoredOutputAttachment& attachment);
Result<std::string> validate_managed_image_path(std::string_view relative);
void remove_generated_sources(const fs::path& data_dir, const std::vector<StoredOutputAttachment>& attachments);
// Removes the whole managed generated-image folder.
Status manage_generated_image_dir(const fs::path& data_dir);

// ---- the store ------------------------------------------------------------------
// Owns its staging folder: discarding the value removes the folder tree
// (errors ignored); after a publish the folder is gone from that path. It
// holds the data folder's write lock from the staging until it is let go, so
// that the start-up prune of another process on the folder, which removes
// every staging folder, never takes it before its publish.
class StagedOutputHistory {
 public:
  StagedOutputHistory(fs::path dir, config::TranscriptionOutputSummary summary, DataFolderHold folder);
  StagedOutputHistory(StagedOutputHistory&& other) noexcept;
  StagedOutputHistory& operator=(StagedOutputHistory&& other) noexcept;
  StagedOutputHistory(const StagedOutputHistory&) = delete;
  StagedOutputHistory& operator=(const StagedOutputHistory&) = delete;
  ~StagedOutputHistory();

  const fs::path& dir() const { return dir_; }
  // Its detail state is "available".
  const config::TranscriptionOutputSummary& summary() const;

 private:
  void discard();
  fs::path dir_;
  std::unique_ptr<config::TranscriptionOutputSummary> summary_;
  // Let go after the folder is discarded.
  DataFolderHold folder_;
};

// Removes a staging folder recursively, ignoring every error.
void discard_staged_output_history(StagedOutputHistory staged);

// history_outputs/<record id>, or "Invalid record id".
Result<fs::path> output_history_dir(const fs::path& data_dir, std::string_view record_id);
// None when the record has no folder; else the validated manifest or an error.
Result<std::optional<StoredOutputManifest>> inspect_output_history(const fs::path& data_dir,
                                                                   std::string_view record_id);
Result<StagedOutputHistory> write_output_history(const fs::path& data_dir, std::string_view record_id,
                                                 const OutputHistoryInput& input);
Status publish_output_history(const fs::path& data_dir, std::string_view record_id, const StagedOutputHistory& staged);
Status roll_back_output_history(const fs::path& data_dir, std::string_view record_id);
Status delete_output_history(const fs::path& data_dir, std::string_view record_id);
Status clear_output_history(const fs::path& data_dir);
// Start-up: removes every entry of history_outputs that no record whose
// summary says "available" claims; the number of entries removed.
Result<std::size_t> prune_output_history(const fs::path& data_dir,
                                         const std::deque<config::TranscriptionRecord>& records);
// The same with the ids of those records.
using OutputHistoryOwners = std::set<std::string, std::less<>>;
Result<std::size_t> prune_output_history_keeping(const fs::path& data_dir, const OutputHistoryOwners& owners);
// The names of the entries of history_outputs, its staging folder left out.
Result<std::vector<std::string>> output_history_names(const fs::path& data_dir);

// Schema 1, the attachment count (saturating), the three delivery texts, `detail_state`.
config::TranscriptionOutputSummary build_output_summary(const OutputHistoryInput& input, std::string_view detail_state);
// The summary of an assistant record without kept output: "summary_only".
config::TranscriptionOutputSummary text_only_output_summary(std::string_view text, std::string_view status);

}  // namespace dovize::history
