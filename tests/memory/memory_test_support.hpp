// Shared helpers of the memory tests: an isolated data folder and file I/O.
#pragma once

#include <filesystem>
#include <string>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::memory::testing {

namespace fs = std::filesystem;

using dovize::testing::read_file_text;
using dovize::testing::write_file_text;

// XDG_CONFIG_HOME and HOME in a temporary folder; memory() is <data>/memory.
struct MemoryHome {
  dovize::testing::IsolatedHome home;
  fs::path data() const { return home.data_dir(); }
  fs::path memory() const { return data() / "memory"; }
  fs::path knowledge() const { return memory() / "knowledge"; }
  fs::path root_outside() const { return home.root() / "outside"; }
};

// The names below a folder, "/" after folders, sorted, for snapshots.
inline std::string tree_of(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    names.push_back(rel);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

}  // namespace dovize::memory::testing
