// The note list: the core documents the list shows (style, dictionary) and
// the notes of the knowledge folder, newest first, and the list command's
// answer text.
//
// What the list shows of a file is kept while the file's stamp holds, and
// the folder's names while the folder's own stamp holds: an unchanged list
// costs one look at the folder and at each listed file, and its answer is
// the text kept from the last list. What is listed is kept on disk as well
// (memory/note_list_file.hpp), written a while after an answer of the list
// command that changed, and a process's first list of a memory folder starts
// from it.
#pragma once

#include "memory/document.hpp"

#include <memory>
#include <string>
#include <vector>

namespace dovize::memory {

Result<std::vector<NoteSummary>> list_memory_notes();

// The compact text of list_memory_notes' summaries in a list, each as
// note_summary_json writes it: the list command's answer.
Result<std::shared_ptr<const std::string>> note_list_answer_text();

// A summary's compact text, byte for byte the dump of note_summary_json.
std::string note_summary_text(const NoteSummary& summary);

// Writes the kept list now when its write is waiting (at the end of a run).
void keep_note_list_now();

}  // namespace dovize::memory
