// Prompt sections made from the user's memory files: the style text, the
// user dictionary, the index of knowledge notes that are not inlined, and the
// list of knowledge targets a learning run may write to. Also the listing of
// a note's attachments and the XML escaping the prompt builders share.
//
// Every builder takes the data folder and returns no text when the section
// has nothing to say; unreadable files and folders count as absent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::agent {

namespace fs = std::filesystem;

struct NoteAttachment {
  std::string kind;  // "image", "video", "audio", "document" or "file"
  std::string label;
  bool operator==(const NoteAttachment&) const = default;
};

struct NoteIndexEntry {
  std::string name;
  std::optional<std::string> description;
  std::string location;
  std::string reader;
  fs::file_time_type modified{};
  std::vector<NoteAttachment> attachments;
};

std::optional<std::string> build_style_prompt(const fs::path& data_dir);
std::optional<std::string> build_dictionary_prompt(const fs::path& data_dir);
std::optional<std::string> build_knowledge_index_prompt(const fs::path& data_dir);
std::optional<std::string> build_learning_knowledge_index(const fs::path& data_dir);

// Appends the index entries of the notes in `folder`, in listing order.
void knowledge_index_entries(std::vector<NoteIndexEntry>& entries, const fs::path& folder,
                             std::string_view location_prefix, std::string_view reader);

// The managed attachments a note body links to, first appearance first, at most 32.
std::vector<NoteAttachment> note_attachments(std::string_view body);
// The decoded file name of a "./assets/..." (or "./.assets/...") link, else none.
std::optional<std::string> attachment_link_target(std::string_view destination);
std::string attachment_kind(std::string_view file_name);
std::string attachment_label(std::string_view text, std::string_view fallback_name);

// "&", "<", ">" escaped.
std::string escape_xml_text(std::string_view text);
// The same, then the double quote and the apostrophe.
std::string escape_xml_attr(std::string_view text);

// The whole file as UTF-8 text; none when it is a folder, cannot be read or
// is not UTF-8.
std::optional<std::string> read_note_text(const fs::path& path);

// "about_me" for the note titled "About Me", "business_faq" for "FAQ"
// (title trimmed, compared exactly), else none.
std::optional<std::string> builtin_note_role(std::string_view title);

}  // namespace dovize::agent
