// Chunked attachment uploads: a session is two private files in
// memory/.system/knowledge-asset-imports, "{id}.part" (the bytes so far; its
// size is the next offset) and "{id}.json" (the metadata written at begin).
// Every operation re-reads the session from disk under one process-wide
// lock; a commit flushes the data and publishes it into the managed folder
// with a hard link that never replaces an existing attachment.
#pragma once

#include "core/result.hpp"
#include "memory/assets/attachments.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dovize::memory {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxUploadBytes = 536870912;
inline constexpr std::uint64_t kMaxChunkBytes = 4194304;
inline constexpr std::size_t kMaxChunkTextBytes = 5592412;

enum class UploadSource { paste, drop };

struct UploadMetadata {
  std::string upload_id;
  std::string file_name;
  std::optional<std::string> media_type;
  std::uint64_t total_bytes = 0;
};

const json::Record<UploadMetadata>& describe_json(json::Tag<UploadMetadata>);

struct UploadSession {
  std::string upload_id;
  std::uint64_t next_offset = 0;
  std::uint64_t max_chunk_bytes = kMaxChunkBytes;
};

struct UploadSessionPaths {
  fs::path part;
  fs::path meta;
};

// memory/.system/knowledge-asset-imports below the data folder.
fs::path upload_staging_dir(const fs::path& data);
// "Invalid attachment upload id" / "Attachment upload id is not canonical".
Status validate_upload_id(std::string_view id);
Result<UploadSessionPaths> upload_session_paths(const fs::path& data, std::string_view id);

Result<UploadSession> begin_upload_session(const fs::path& data, std::string_view file_name,
                                           const std::optional<std::string>& media_type, std::uint64_t total_bytes,
                                           std::optional<UploadSource> source);
Status append_upload_chunk(const fs::path& data, std::string_view id, std::string_view chunk_base64,
                           std::uint64_t offset);
Result<KnowledgeAsset> commit_upload_session(const fs::path& data, std::string_view id);
Status abort_upload_session(const fs::path& data, std::string_view id);

Result<UploadMetadata> read_upload_metadata(const fs::path& meta_path);
bool remove_upload_session_files(const UploadSessionPaths& paths);
// Creates the folder (0700) with its parents and requires a real directory.
Status ensure_managed_assets_dir(const fs::path& folder);
// Removes session files last modified at least 24 hours before `now`.
Status clean_stale_upload_sessions(const fs::path& staging, std::chrono::system_clock::time_point now);

std::string upload_file_name(std::string_view declared, const std::optional<std::string>& media_type,
                             std::optional<UploadSource> source,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::string image_extension_for_media_type(const std::optional<std::string>& media_type);
// Stem and extension (without the dot); no extension for a dot that is first or last.
std::pair<std::string, std::optional<std::string>> split_file_extension(std::string_view name);
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);
// "{stem} ({n}).{extension}" or "{name} ({n})".
std::string knowledge_asset_file_name(std::string_view name, std::uint32_t n);

}  // namespace dovize::memory
