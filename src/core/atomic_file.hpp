// Whole-file writes that either fully replace a file or leave it untouched.
//
// write_file_atomic(path, bytes): creates a temporary file beside `path`
// (".<stem>.XXXXXX.tmp", exclusive creation, mode 0600 unless told), writes
// every byte, flushes it to disk, renames it onto `path` and flushes the
// folder. On every failure the temporary file is removed and `path` keeps its
// previous content. In the no-replace mode the flushed temporary file is
// linked to `path` instead (link(2)), which fails when the name exists, so a
// create-exclusive write never exposes a partly written file either; on a
// file system without hard links (vfat, exFAT) it is renamed with
// RENAME_NOREPLACE, and where that is not supported either, an empty file
// made with O_EXCL holds the name until the rename replaces it.
//
// append_line_to_file(path, line): one write of the line and "\n" at the
// file's end (O_APPEND, created 0600), after a "\n" when the file does not end
// in one, so concurrent appenders never interleave inside a line.
//
// The writer holds an exclusive flock on its temporary file from its creation
// until the rename (or link), so a temporary file nobody has locked was left
// by a writer that died in mid-save: remove_orphaned_temp_files clears those.
#pragma once

#include "core/result.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovize {

enum class AtomicWriteStep {
  no_parent,    // the path names no file in a folder
  create_temp,  // the temporary file could not be created
  write,        // writing the temporary file failed
  sync,         // flushing the temporary file to disk failed
  rename,       // replacing the target failed
};

struct AtomicWriteError {
  AtomicWriteStep step;
  // The cause: a system error text ("<message> (os error N)"); for `write`
  // followed by " at path \"<temporary path>\"".
  std::string detail;
  // The temporary file of the failed write (empty for no_parent).
  std::filesystem::path temp_path;

  // The generic text of this failure, e.g. "Failed to sync temporary file: <detail>".
  std::string text() const;
};

struct AtomicWriteOptions {
  // Access rights of the new file.
  mode_t mode = 0600;
  // Temporary name: prefix + 6 random characters of A-Z, a-z, 0-9 + suffix.
  // An empty prefix means "." + the target's stem + ".".
  std::string temp_prefix;
  std::string temp_suffix = ".tmp";
  // Temporary name "." + a random version 4 UUID (lower case) + temp_suffix
  // instead of the prefix and random characters.
  bool uuid_temp_name = false;
  // Fail at the rename step with EEXIST when `path` exists; never replace it.
  bool no_replace = false;
  // When set, the temporary file's exact name instead (a leftover of that
  // name is replaced).
  std::string temp_name;
  // The rename step; tests put a failing one here.
  int (*rename_file)(const char* from, const char* to) = nullptr;
  // Called with the temporary file once its content is written, before it
  // is flushed and takes the name: what the file carries beside its bytes
  // (an extended attribute) goes with it into place.
  std::function<void(int fd)> before_move;
  // When set, gets the new file's status taken through its own descriptor
  // once it holds the name: the stamp of the file written, whatever the
  // name holds by the time the caller looks.
  struct stat* placed = nullptr;
};

// A random version 4 UUID, lower case, hyphenated (36 characters).
std::string random_uuid_v4();

// The detailed form, for callers that word each step themselves.
std::optional<AtomicWriteError> replace_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                    const AtomicWriteOptions& options = {});

// The generic form: the failure's text() as the error.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// Appends `line` + "\n" in one write; "\n" first when the file is not empty
// and does not end in one. The error is the system error text.
Status append_line_to_file(const std::filesystem::path& path, std::string_view line);
// The same, telling an open failure from a write failure.
struct AppendLineError {
  bool opening = false;  // the file could not be opened or created
  std::string detail;    // the system error text
};
std::optional<AppendLineError> append_line(const std::filesystem::path& path, std::string_view line);

// Removes, from `folder` itself (not its subfolders), the regular files named
// like the writer's temporaries (is_atomic_temp_name) that no running writer
// holds locked: the leftovers of interrupted saves. Returns how many went.
std::size_t remove_orphaned_temp_files(const std::filesystem::path& folder);

// The same for every folder beneath `root` too (links not followed).
std::size_t remove_orphaned_temp_files_in_tree(const std::filesystem::path& root);

// Whether `name` has one of the forms of the writer's temporary file names:
// ".<stem>.XXXXXX.tmp" or ".<uuid>.tmp".
bool is_atomic_temp_name(std::string_view name);

// What a stored file that is not a regular file (a named pipe, a device, a
// socket) reads as; a folder reads as the system's "Is a directory" text.
inline constexpr std::string_view kNotRegularFileText = "Not a regular file";

// Opens a stored file for reading: without blocking, then checked to be a
// regular file (a folder, named pipe, device or socket in its place is the
// error, never a wait). The descriptor, close-on-exec, reads blocking as
// usual; the caller closes it. The error is the system error text or
// kNotRegularFileText.
Result<int> open_stored_file(const std::filesystem::path& path);

// The whole content of a stored file, opened as open_stored_file does; the
// error is the system error text or kNotRegularFileText.
Result<std::string> read_file(const std::filesystem::path& path);

// The same, for text that must be UTF-8: a file that is not valid UTF-8 fails
// with "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace dovize
