// The note list kept between runs: "notes.list.cache" in the memory folder,
// a derived file (core/derived_file.hpp) that holds what the list showed of
// each file, so that a launch's first list reads one file and looks at the
// knowledge folder and each listed file instead of reading every note.
//
// Each entry stands only while its own file keeps the stamp it was read
// under, and the folder's names only while the folder keeps its stamp: a
// file changed, added or removed by any program is read itself, the rest is
// taken from here. The file names no sources of its own for that reason.
#pragma once

#include "core/derived_file.hpp"
#include "core/file_stamp.hpp"
#include "memory/document.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::memory {

// One listed file: a core document by its path, a note by its name in the
// knowledge folder; the stamp it was read under (settled), and of its
// summary the id and time (what the list is ordered by) and its compact
// text, the list's answer for it.
struct KeptListedFile {
  std::string name;
  FileStamp stamp;
  std::string id;
  Timestamp updated_at{};
  std::string_view text;  // in `body` of a list read, else the writer's
};

struct KeptNoteList {
  std::string folder;  // the knowledge folder
  // The folder's stamp when `names` were read from it; none: read it again.
  std::optional<FileStamp> folder_stamp;
  std::array<std::optional<KeptListedFile>, 2> core;  // style.md, dictionary.md
  // The folder's note names, in its order.
  std::vector<std::string> names;
  // The plain files among them that were listed, in the same order.
  std::vector<KeptListedFile> notes;
  // Of a list read: the file's body, which the texts lie in.
  std::shared_ptr<const std::string> body;
};

inline constexpr std::string_view kNoteListFileName = "notes.list.cache";

// The file's body, and the list a body holds (none when it is not one).
std::string note_list_body(const KeptNoteList& list);
std::optional<KeptNoteList> note_list_of_body(std::string_view body);

// Writes a body note_list_body gave.
Status write_note_list_file(const std::filesystem::path& path, const derived::Form& form, std::string_view body);
// The list of the file at `path` when it is whole and of `form`; none
// otherwise. Whether each entry still stands is the caller's to look up.
std::optional<KeptNoteList> read_note_list_file(const std::filesystem::path& path, const derived::Form& form);

}  // namespace dovize::memory
