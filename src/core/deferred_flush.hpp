// Writes whose flush to disk comes later, off the caller's road: the new
// content is in place for every reader at once, and outlives the writer's
// own crash (it is in the system's cache), but not yet the machine's; the
// caller flushes the file and its folder when it must count on that.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace dovize {

// What a write flushes to disk before it returns: the file and its folder
// (`now`), or nothing (`by_caller`).
enum class AtomicFlush { now, by_caller };

// write_file_atomic's whole-file replace (a 0600 temporary file renamed into
// place, removed on every failure) without its two flushes.
Status write_file_atomic_unflushed(const std::filesystem::path& path, std::string_view bytes);

// Flushes a file written earlier (without following a link, never waiting
// on a named pipe) and a folder to disk. A file no longer there has nothing
// left to keep and is no failure. The error is the system error text.
Status flush_to_disk(const std::filesystem::path& file);
Status flush_folder_to_disk(const std::filesystem::path& folder);

}  // namespace dovize
