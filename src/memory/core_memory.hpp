// The core memory documents with fixed names (dictionary.md, style.md and the
// retired user.md, preference.md) and the readers that prompts and
// recognition use.
#pragma once

#include "memory/document.hpp"

namespace dovize::memory {

// <memory>/<file of the type>; "Memory type Note does not have a fixed filename" for note.
Result<fs::path> fixed_memory_file_name(MemoryType type);
NoteMeta default_memory_meta(MemoryType type);
// The document; an empty file is created on first use.
Result<NoteDocument> get_core_memory_document(MemoryType type);
// Replaces the whole content; the document as read back.
Result<NoteDocument> save_core_memory_document(MemoryType type, std::string_view content);
// style.md or dictionary.md directly inside <data folder>/memory.
bool is_inlined_core_memory_file(const fs::path& path, const fs::path& data_folder);

// The dictionary's terms; empty on any error.
std::vector<std::string> load_dictionary_terms();
// The dictionary document's text; empty on any error.
std::string dictionary_text();
// The trimmed style text; none when unreadable or blank.
std::optional<std::string> style_preference_text();

}  // namespace dovize::memory
