// The file layer of the memory tree: the memory and knowledge folders, which
// files are notes, note ids to files, titles to file names, and the atomic
// writes every document goes through.
//
// Note ids from outside (pages, agent tools) never reach a file outside the
// memory folder: an absolute id, one with a ".." segment or a NUL finds
// nothing, a candidate counts only when its canonical path lies under the
// canonical folder it was looked up in, and a note file that is a symbolic
// link is never taken.
#pragma once

#include "core/data_folder_lock.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovize::memory {

namespace fs = std::filesystem;

// <data folder>/memory, created (0700) with any missing parent.
// "Failed to create memory directory: {error}".
Result<fs::path> ensure_memory_dir();
// <memory>/knowledge, created when missing. "Failed to create knowledge directory: {error}".
Result<fs::path> ensure_knowledge_dir();

// A safe file stem for a title; never fails.
std::string note_title_to_file_stem(std::string_view title);
// A visible ".md" file that is not a core file name outside a "knowledge" folder.
bool is_note_file(const fs::path& path);
// What is_note_file takes of a file name in the knowledge folder (one name,
// without a slash or a NUL).
bool is_knowledge_note_name(std::string_view name);
// Component-wise equality; repeated separators and "." components do not count.
bool paths_equal(const fs::path& a, const fs::path& b);

// The existing note file an id names, or "Note '{id}' not found".
Result<fs::path> find_note_file(std::string_view id);
// One lookup of find_note_file: <base>/<name>.md, then <base>/<stem>.md.
std::optional<fs::path> resolve_note_candidate(const fs::path& base, std::string_view relative);
// "{stem}.md" when free (or the same file as `same_file`), else "{stem} 2.md"
// .. "{stem} 20.md", else "Cannot find a unique filename for '{stem}' after 20 attempts".
Result<std::string> unique_markdown_file_name(const fs::path& folder, std::string_view stem,
                                              const std::optional<fs::path>& same_file);

// The folder a write of `path` is confined to: the memory folder, the
// skills folder or the data folder, whichever holds it (the first); empty
// for a path outside the data folder. Every writer of the memory tree opens
// its file's folder beneath it, never through a link below it. The data
// folder is `data_folder` where given, else the application's.
fs::path write_root_of(const fs::path& path, const fs::path& data_folder = {});

// The changes of the memory tree beneath write_root_of: false with errno set
// (ELOOP for a link on the way, EXDEV outside the data folder).
// Removes one file or link, never a folder.
bool remove_file_in_store(const fs::path& path, const fs::path& data_folder = {});
// renameat2 with its flags (RENAME_NOREPLACE).
bool rename_in_store(const fs::path& from, const fs::path& to, unsigned flags = 0, const fs::path& data_folder = {});
// create_private_dir for a folder of the store: every missing folder 0700,
// none made through a link. "Failed to create private directory: {error}".
Status create_private_dir_in_store(const fs::path& folder, const fs::path& data_folder = {});

// The write lock of the data folder (core/data_folder_lock.hpp):
// `data_folder` where given, else the application's; nothing is held where
// the application's cannot be found (the write that follows says why).
Result<DataFolderHold> hold_store_data_folder(const fs::path& data_folder = {});

// Replaces the file by `bytes` through a temporary file "." + UUID + ".tmp"
// beside it (flushed, then renamed). Errors: "Invalid path: no parent
// directory", "Failed to create temp file {temp}: {e}", "Failed to write temp
// file {temp}: {e}", "Failed to sync temp file {temp}: {e}", "Failed to rename
// temp file to {path}: {e}". The folder is not created. The file's folder is
// opened beneath write_root_of(path): a folder on the way that is a link is
// "Failed to create temp file {temp}: Too many levels of symbolic links (os error 40)".
// Each write holds the data folder's write lock (core/data_folder_lock.hpp).
// `before_move`, when given, is called with the temporary file once its
// bytes are written, before it takes the name (to give it an attribute).
Status atomic_write_file(const fs::path& path, std::string_view bytes, const fs::path& data_folder = {},
                         const std::function<void(int fd)>& before_move = {});
// The same, but the file is created only when the name is free: the flushed
// temporary file is linked to `path`, failing with the rename text (EEXIST).
Status atomic_create_file(const fs::path& path, std::string_view bytes,
                          const std::function<void(int fd)>& before_move = {});

// The file stem of an episode summary.
std::string episode_file_stem(std::string_view episode_id);
// <data>/memory/.veziz-avovaz/agent/summaries/<stem>.md
fs::path episode_summary_path(const fs::path& data_folder, std::string_view stem);

// True when the text, backslashes read as slashes, has a ".." segment.
bool path_has_parent_segment(std::string_view path);
// The scheme of a link target in lower case, or nothing.
std::optional<std::string> url_scheme_of(std::string_view target);

// A path in double quotes with backslashes, quotes and control characters
// escaped, as log lines of the memory tree write it.
std::string quoted_path(const fs::path& path);
// The same for a plain text.
std::string quoted_text(std::string_view text);

// lstat succeeds (a dangling link counts as present).
bool exists_no_follow(const fs::path& path);
// stat succeeds (links followed; a dangling link counts as absent).
bool exists_follow(const fs::path& path);

}  // namespace dovize::memory
