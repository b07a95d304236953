// File helpers of the output history (internal): statuses read with and
// without following links, opening without following a final link, removal
// that ignores errors, canonical containment.
#pragma once

#include "core/result.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace dovize::history::output_fs {

namespace fs = std::filesystem;

// The own status (lstat); the error is the system error text.
Result<struct stat> own_status(const fs::path& path);
// Whether the status can be read following links (stat succeeds).
bool status_readable(const fs::path& path);
// A "real directory": its own status says directory (never a link to one).
inline bool is_real_dir(const struct stat& st) { return S_ISDIR(st.st_mode); }
inline bool is_link(const struct stat& st) { return S_ISLNK(st.st_mode); }

// open(2) read-only without following a final link; -1 and errno on failure.
int open_nofollow(const fs::path& path);

// Reads the whole of an open file; the system error text on failure.
Result<std::string> read_all(int fd, std::size_t reserve);

// Removes a tree (or a single entry) and ignores every error.
void remove_tree_quietly(const fs::path& path);

// Canonical path, or the system error text.
Result<fs::path> canonical_path(const fs::path& path);

// Whether `inner` lies strictly inside `outer`, component by component
// (both canonical).
bool lies_inside(const fs::path& outer, const fs::path& inner);

}  // namespace dovize::history::output_fs
