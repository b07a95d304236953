// Knowledge attachments: the managed folder memory/knowledge/assets shared by
// all knowledge notes, references such as "./assets/photo%20one.png", their
// resolution with every link and containment check, and the attachment
// record pages and tools see. Nothing here changes the disk.
#pragma once

#include "core/json/record.hpp"
#include "core/result.hpp"
#include "memory/assets/media_type.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovize::memory {

namespace fs = std::filesystem;

// The operating system's final path (links resolved); the error is its text.
Result<fs::path> real_path(const fs::path& path);

fs::path knowledge_dir(const fs::path& data);
fs::path knowledge_assets_dir(const fs::path& data);
fs::path legacy_knowledge_assets_dir(const fs::path& data);

struct ParsedAttachmentRef {
  std::string file_name;  // decoded
  bool legacy = false;    // "./.assets/"
};

struct ResolvedAttachment {
  fs::path path;  // canonical
  std::string file_name;
  bool in_legacy_folder = false;
};

struct KnowledgeAsset {
  std::string display_name;
  std::string relative_path;
  AttachmentKind kind = AttachmentKind::file;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string markdown;
  bool operator==(const KnowledgeAsset&) const = default;
};

struct InspectedAttachment {
  fs::path path;  // canonical
  KnowledgeAsset asset;
};

const json::Enum<AttachmentKind>& describe_json(json::Tag<AttachmentKind>);
const json::Record<KnowledgeAsset>& describe_json(json::Tag<KnowledgeAsset>);
// The kind as a JSON string: "\"image\"" ...
std::string serialize_attachment_kind(AttachmentKind kind);

Result<ParsedAttachmentRef> parse_attachment_ref(std::string_view ref);
// Nothing when no candidate folder holds the file.
Result<std::optional<ResolvedAttachment>> resolve_knowledge_attachment(const fs::path& data, std::string_view ref);
Result<InspectedAttachment> inspect_knowledge_attachment(const fs::path& data, std::string_view ref);
KnowledgeAsset build_knowledge_asset(std::string_view name, std::string_view media_type, AttachmentKind kind,
                                     std::uint64_t size, bool embed_images);
std::string percent_encode_file_name(std::string_view name);
std::string legacy_attachment_ref(std::string_view name);
std::string markdown_attachment_link(std::string_view label, std::string_view target, bool embed);
bool has_percent_escape(std::string_view text);

// An attachment the agent found in a note, kept until it delivers it.
struct SelectedAttachment {
  std::string run_ref;      // opaque to this code
  std::string source_ref;   // opaque to this code
  std::string reference;    // as written in the note
  fs::path canonical_path;  // when selected
  std::string display_name;
  std::string media_type;
  std::string kind;
  std::uint64_t size_bytes = 0;
};

// Re-inspects the reference; "Knowledge attachment identity changed after it
// was selected" when it now resolves to another file.
Result<SelectedAttachment> check_attachment_identity(const fs::path& data, const SelectedAttachment& selected);
// Whether the path lies in assets or .assets, comparing real locations: the
// existing part resolved (links followed) and ".." folded, relative paths
// taken from the working folder.
bool is_managed_attachment_path(const fs::path& data, const fs::path& path);

}  // namespace dovize::memory
