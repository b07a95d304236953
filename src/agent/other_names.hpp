// The other names (hard links) of files: looked for where a command could
// write them, so that each can be kept read-only with the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <sys/types.h>
#include <vector>

#include "agent/confinement.hpp"

namespace dovize::agent {

struct FileNames {
  nlink_t names = 0;                      // how many the file has
  std::set<std::filesystem::path> known;  // those found so far
};

struct FileIdLess {
  bool operator()(const FileId& a, const FileId& b) const { return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino; }
};
using NamesByFile = std::map<FileId, FileNames, FileIdLess>;

// Adds to `files` the names found below `places` (folders walked at every
// depth on their own device but for those of `not_entered`, files taken as they
// are), until every file's names are known or the search has read `budget`
// entries. The names found by an earlier search are taken again while each
// still names its file and the file's count of names is the same.
void find_other_names(NamesByFile& files, const std::vector<std::filesystem::path>& places,
                      const std::vector<std::filesystem::path>& not_entered, std::size_t budget);

}  // namespace dovize::agent
