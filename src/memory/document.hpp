// Memory documents: Markdown with an optional YAML front matter that holds
// only `description`; their kinds, metadata, revision and JSON forms, and the
// dictionary's term list.
#pragma once

#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovize::memory {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class MemoryType { dictionary, style, user, preference, note };

std::string_view memory_type_text(MemoryType t);        // "dictionary" ...
std::string_view memory_type_debug_name(MemoryType t);  // "Dictionary" ...
std::string_view memory_type_title(MemoryType t);       // "About Me" for user ...
std::optional<MemoryType> memory_type_from_text(std::string_view text);
// "style"/"Style"/"style.md" and the same for dictionary, after trimming.
std::optional<MemoryType> memory_type_of_id(std::string_view id);

struct NoteMeta {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  Timestamp created_at{};
  Timestamp updated_at{};
  MemoryType type = MemoryType::note;
};

struct NoteDocument {
  NoteMeta meta;
  std::string content;
  std::string revision;
};

struct NoteSummary {
  std::string id;
  std::string title;
  std::string body_preview;
  std::vector<std::string> heading_titles;
  std::optional<std::string> description;
  std::optional<std::string> always_load_role;
  Timestamp updated_at{};
  MemoryType type = MemoryType::note;
};

// RFC 3339 UTC with the shortest of 0, 3, 6 or 9 fraction digits.
std::string rfc3339(Timestamp t);
Timestamp now_utc();

struct FrontMatterSplit {
  std::optional<std::string> description;
  std::string body;
};
// A note's description and body. A block that is not one YAML mapping, or
// whose description is a list or a map, stays part of the body.
FrontMatterSplit split_note_front_matter(std::string_view text);
std::string render_note_front_matter(const std::optional<std::string>& description, std::string_view body);

// The file text of a document: a note's description as front matter, then
// the body with one line end.
std::string memory_file_text(const NoteDocument& document);
// Writes a note's file (atomic_write_file) with the note's creation time
// kept in an attribute of the file, which goes into place with it: that of
// the file it replaces (kept, or the file system's, or its last change
// where there is none), else `created` (the note read under another name),
// else now.
Status write_note_file_text(const fs::path& path, std::string_view text, const fs::path& data_folder = {},
                            std::optional<Timestamp> created = std::nullopt);
// write_note_file_text of the document's file text.
Status write_memory_file(const fs::path& path, const NoteDocument& document);
// The same, creating the file only when the name is free (EEXIST otherwise),
// its creation time the document's, or now.
Status create_memory_file(const fs::path& path, const NoteDocument& document);
Result<NoteDocument> read_note(const fs::path& path, MemoryType type);
NoteMeta note_meta_from_path(const fs::path& path, MemoryType type);
std::string note_revision_sha256(std::string_view bytes);
NoteSummary note_summary_from_meta(const NoteMeta& meta);

Json note_meta_json(const NoteMeta& meta);
Json note_metadata_json(const NoteDocument& document);
Json note_summary_json(const NoteSummary& summary);

// Terms for recognisers: single terms and the right side of replacement rules.
std::vector<std::string> dictionary_terms_from_text(std::string_view text);
std::optional<std::pair<std::string, std::string>> split_replacement_rule(std::string_view line);

// The dictionary as a uniform bullet list: one "- " item a line, headings,
// comments and blank lines dropped.
std::string normalize_bullet_list(std::string_view text);
std::optional<std::string> bullet_item_from_line(std::string_view line);
// The same function under the name the prompt sections use.
inline std::string dictionary_bullet_lines(std::string_view text) { return normalize_bullet_list(text); }

}  // namespace dovize::memory
