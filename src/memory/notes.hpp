// The note store's operations: list, read, create, delete and save notes,
// with the revision checks of the note editor.
#pragma once

#include "memory/document.hpp"
#include "memory/note_listing.hpp"

namespace dovize::memory {

// "about_me" / "business_faq" for the built-in notes "About Me" and "FAQ".
std::optional<std::string> builtin_knowledge_role(std::string_view title_or_id);

// Up to 24 heading texts of a body, outside fenced blocks.
std::vector<std::string> note_heading_titles(std::string_view body);
Result<NoteDocument> get_note_by_id(std::string_view id);
Result<NoteDocument> create_note_file(std::string_view title);
Result<NoteDocument> create_note_with_content(std::string_view title, std::string_view content);
bool note_title_exists(std::string_view title);
Status delete_note_file(std::string_view id);
Result<NoteDocument> note_content_update(std::string_view id, std::string_view content);
Result<NoteDocument> set_note_front_matter(std::string_view id, std::string_view content,
                                           const std::optional<std::string>& description,
                                           const std::optional<std::string>& expected_revision);
Result<NoteDocument> save_note_snapshot(std::string_view id, std::string_view title, std::string_view content,
                                        const std::optional<std::string>& description,
                                        std::string_view expected_revision);
Status write_note_document(const NoteDocument& document);

}  // namespace dovize::memory
