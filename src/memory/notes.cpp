/*
 * Stores notes as Markdown files and carries out the operations on them. An id is first tried as a
 * core document and otherwise resolved to a file by find_note_file. Content and front matter
 * updates share change_note_file, which reads, changes, writes and reads back under one lock;
 * save_note_snapshot takes the same lock itself because it may also move the file. Answers are
 * read again from disk, so a caller gets the revision and id of what was stored.
 */
#include "memory/notes.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "memory/core_memory.hpp"
#include "memory/learning_history.hpp"
#include "memory/storage.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace dovize::memory {

namespace {

// Every change of a stored note holds this lock from its read to its write:
// two saves of one revision give one success and one conflict, and a body
// save never runs between a rename's read and its move.
std::mutex& note_write_lock() {
  // Not recursive: code that already holds it, such as a change passed to change_note_file, must
  // not call another function that takes it, or the thread would wait for itself.
  static std::mutex m;
  return m;
}

// A missing and a blank description are the same thing to the store: both become nullopt, which
// clears the stored one.
std::optional<std::string> clean_description(const std::optional<std::string>& d) {
  if (!d) return std::nullopt;
  const std::string_view t = unicode::trim(*d);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Shared by both create functions; line is the log text put before the path. The title is not set
// on the document, it only shapes the file name, and the closing read_note supplies the metadata
// of the answer.
Result<NoteDocument> create_with(std::string_view title, std::string_view content, const char* line) {
  DOVIZE_TRY_ASSIGN(auto folder, ensure_knowledge_dir());
  const std::string stem = note_title_to_file_stem(title);
  NoteDocument doc;
  doc.meta.type = MemoryType::note;
  doc.content = std::string(content);
  // The file is created only under a free name: a note created at the same
  // moment under the same name makes this one take the next name.
  fs::path path;
  for (int attempt = 0;; ++attempt) {
    DOVIZE_TRY_ASSIGN(auto name, unique_markdown_file_name(folder, stem, std::nullopt));
    path = folder / name;
    auto created = create_memory_file(path, doc);
    if (created.ok()) break;
    // Another try makes sense only if the name was taken in the meantime, that is, if something
    // now exists at the path. Other failures are returned at once, and a taken name ends the loop
    // after 21 tries, attempts 0 to 20.
    if (attempt >= 20 || !exists_no_follow(path)) return std::move(created).take_error();
  }
  DOVIZE_TRY_ASSIGN(auto saved, read_note(path, MemoryType::note));
  log::info("[Memory] {}{}", line, path.string());
  return saved;
}

}  // namespace

// Accepts a title, a file name or a path, as only the stem is compared: "FAQ", "FAQ.md" and
// "knowledge/FAQ.md" all give business_faq. The comparison respects case, so "faq" gives nothing.
std::optional<std::string> builtin_knowledge_role(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  std::string name(t);
  const fs::path p(name);
  if (p.has_stem()) {
    const std::string stem = p.stem().string();
    if (unicode::is_valid_utf8(stem)) name = stem;
  }
  if (name == "About Me") return "about_me";
  if (name == "FAQ") return "business_faq";
  return std::nullopt;
}

std::vector<std::string> note_heading_titles(std::string_view body) {
  std::vector<std::string> out;
  bool fenced = false;
  std::size_t start = 0;
  // The last line sets start to size + 1, which ends the loop. The <= lets an empty body, or an
  // empty line after a final newline, pass through once as a harmless blank line.
  while (start <= body.size() && out.size() < 24) {
    auto end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? body.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim_start(line);
    if (line.starts_with("```") || line.starts_with("~~~")) {
      fenced = !fenced;
      continue;
    }
    if (fenced || line.empty()) continue;
    // A line of nothing but hashes gives npos, which min turns into the line's size, so the next
    // test rejects it before line[hashes] is read. "#tag" fails for want of a space, and seven
    // hashes are too many.
    const std::size_t hashes = std::min(line.find_first_not_of('#'), line.size());
    if (hashes < 1 || hashes > 6 || hashes >= line.size() || line[hashes] != ' ') continue;
    // Drops a closing run of hashes as well: "## Plan ##" first leaves "Plan ##", then "Plan "
    // and, after the last trim, "Plan".
    std::string_view text = unicode::trim(line.substr(hashes + 1));
    while (text.ends_with('#')) text.remove_suffix(1);
    text = unicode::trim_end(text);
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

// Core ids are tried first, so a core document is found without a search among the note files.
Result<NoteDocument> get_note_by_id(std::string_view id) {
  if (auto core = memory_type_of_id(id)) return get_core_memory_document(*core);
  DOVIZE_TRY_ASSIGN(auto path, find_note_file(id));
  return read_note(path, MemoryType::note);
}

Result<NoteDocument> create_note_file(std::string_view title) { return create_with(title, "", "Created new note: "); }

Result<NoteDocument> create_note_with_content(std::string_view title, std::string_view content) {
  return create_with(title, content, "Created new note with content: ");
}

// Looks in the knowledge folder and in the memory folder itself, without going into subfolders. A
// folder that cannot be read is passed over and an unknown data folder answers false, so false
// means that no such title was seen, not that the name is free; create_with makes its own check.
bool note_title_exists(std::string_view title) {
  auto data = config_dir_path();
  if (!data.ok()) return false;
  const fs::path root = *data / "memory";
  for (const fs::path& folder : {root / "knowledge", root}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (is_note_file(it->path()) && note_meta_from_path(it->path(), MemoryType::note).title == title) return true;
    }
  }
  return false;
}

Status delete_note_file(std::string_view id) {
  // Both refusals come before the file lookup, so core and built-in ids get their own message
  // whether or not a file exists.
  if (memory_type_of_id(id)) return err("Cannot delete core memory file (" + std::string(id) + ")");
  if (builtin_knowledge_role(id)) return err("Built-in knowledge cannot be deleted; clear its body instead");
  DOVIZE_TRY_ASSIGN(auto path, find_note_file(id));
  if (!remove_file_in_store(path)) return err("Failed to delete note: " + last_os_error_text());
  log::info("[Memory] Deleted note: {}", path.string());
  return ok_status();
}

// Takes no lock; change_note_file calls it with the lock held. A core document goes to the fixed
// file of its type. A note found by its id stays in its present folder, and one not found goes to
// the knowledge folder.
Status write_note_document(const NoteDocument& document) {
  if (document.meta.type != MemoryType::note) {
    DOVIZE_TRY_ASSIGN(auto path, fixed_memory_file_name(document.meta.type));
    return write_memory_file(path, document);
  }
  DOVIZE_TRY_ASSIGN(auto knowledge, ensure_knowledge_dir());
  const std::string stem = note_title_to_file_stem(document.meta.title);
  fs::path folder = knowledge;
  std::optional<fs::path> same;
  if (auto current = find_note_file(document.meta.id); current.ok()) {
    folder = current->parent_path();
    // Handing over the note's present file lets its own name count as free; otherwise an unchanged
    // title would look taken.
    same = *current;
  }
  DOVIZE_TRY_ASSIGN(auto name, unique_markdown_file_name(folder, stem, same));
  return write_memory_file(folder / name, document);
}

namespace {

// A change of a stored note, under the note lock from the read to the write
// (so no rename runs between them): the change is written to the file that
// was read (beside it when the title maps to another name), never to a file
// made anew from a title that is gone, and the answer is the file as
// written. A note gone by then answers its "not found".
template <class Change>
Result<NoteDocument> change_note_file(std::string_view id, Change change) {
  std::lock_guard lock(note_write_lock());
  // Core documents are written by type and not by title, so they skip the file name search below.
  if (memory_type_of_id(id)) {
    DOVIZE_TRY_ASSIGN(auto doc, get_note_by_id(id));
    DOVIZE_TRY(change(doc));
    DOVIZE_TRY(write_note_document(doc));
    return get_note_by_id(doc.meta.id);
  }
  DOVIZE_TRY_ASSIGN(auto path, find_note_file(id));
  DOVIZE_TRY_ASSIGN(auto doc, read_note(path, MemoryType::note));
  // An error from the change returns here, before anything is written. The revision check of
  // set_note_front_matter relies on this.
  DOVIZE_TRY(change(doc));
  // The file read keeps its name unless the title maps to another one.
  DOVIZE_TRY_ASSIGN(auto name,
                    unique_markdown_file_name(path.parent_path(), note_title_to_file_stem(doc.meta.title), path));
  const fs::path target = path.parent_path() / name;
  DOVIZE_TRY(write_memory_file(target, doc));
  return read_note(target, MemoryType::note);
}

}  // namespace

// Checks no revision, so the last save wins. The description stays as it was read.
Result<NoteDocument> note_content_update(std::string_view id, std::string_view content) {
  return change_note_file(id, [&](NoteDocument& doc) -> Status {
    doc.content = std::string(content);
    return {};
  });
}

Result<NoteDocument> set_note_front_matter(std::string_view id, std::string_view content,
                                           const std::optional<std::string>& description,
                                           const std::optional<std::string>& expected_revision) {
  if (memory_type_of_id(id)) return err("Cannot set frontmatter on core memory slot (" + std::string(id) + ")");
  // A missing or blank revision turns the check off here, whereas save_note_snapshot answers a
  // blank one with a conflict.
  const bool checked = expected_revision && !unicode::is_blank(*expected_revision);
  return change_note_file(id, [&](NoteDocument& doc) -> Status {
    // Compared inside the change, and so under the lock: a check made earlier could pass and then
    // overwrite a save that came in between.
    if (checked && unicode::trim(*expected_revision) != doc.revision) return err("MEMORY_REVISION_CONFLICT");
    doc.content = std::string(content);
    doc.meta.description = clean_description(description);
    return {};
  });
}

Result<NoteDocument> save_note_snapshot(std::string_view id, std::string_view title, std::string_view content,
                                        const std::optional<std::string>& description,
                                        std::string_view expected_revision) {
  const std::string_view expected = unicode::trim(expected_revision);
  if (expected.empty()) return err("MEMORY_REVISION_CONFLICT");
  if (memory_type_of_id(id))
    return err("Cannot save knowledge snapshot for core memory slot (" + std::string(id) + ")");
  // A built-in note is recognized by its name, so a rename would end its role. Its content can
  // still be saved under the same title.
  if (auto role = builtin_knowledge_role(id)) {
    const std::string_view name = *role == "about_me" ? "About Me" : "FAQ";
    if (unicode::trim(title) != name) return err("Built-in knowledge names cannot be changed");
  }
  std::lock_guard lock(note_write_lock());
  DOVIZE_TRY_ASSIGN(auto doc, get_note_by_id(id));
  if (expected != doc.revision) return err("MEMORY_REVISION_CONFLICT");
  doc.content = std::string(content);
  doc.meta.description = clean_description(description);
  const std::string old_id = doc.meta.id;
  // From here to the write, each step can fail without having touched the note: the title, the
  // folder and the new name are all settled first.
  DOVIZE_TRY_ASSIGN(auto old_path, find_note_file(id));
  const std::string_view new_title = unicode::trim(title);
  if (new_title.empty()) return err("Note title cannot be empty");
  DOVIZE_TRY_ASSIGN(auto knowledge, ensure_knowledge_dir());
  const fs::path folder = old_path.has_parent_path() ? old_path.parent_path() : knowledge;
  DOVIZE_TRY_ASSIGN(auto name, unique_markdown_file_name(folder, note_title_to_file_stem(new_title), old_path));
  const fs::path new_path = folder / name;
  // Written to the old file before the move, so a failed move leaves one note with the new content
  // under its old name instead of two files.
  DOVIZE_TRY(write_memory_file(old_path, doc));
  // The new name was free a moment ago; a file that appeared since is never replaced.
  if (!paths_equal(new_path, old_path) && !rename_in_store(old_path, new_path, RENAME_NOREPLACE))
    return err("Failed to rename note: " + last_os_error_text());
  DOVIZE_TRY_ASSIGN(auto saved, read_note(new_path, MemoryType::note));
  // The learning history is filed by note id, so it has to follow when the move changes the id.
  // The note is already saved by then, so a failure is logged and the save still succeeds.
  if (old_id != saved.meta.id) {
    if (auto data = config_dir(); data.ok()) {
      if (!move_knowledge_learning_history(*data, old_id, saved.meta.id).ok())
        log::warn("[Storage] Failed to migrate knowledge learning history during rename");
    }
  }
  return saved;
}

}  // namespace dovize::memory
