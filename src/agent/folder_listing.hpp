// What a folder holds, as the confinement's walks read it: its links with
// what they read, its folders with their devices and its files that have more than one name
// (hard links). A listing is kept for the folder's path and handed out
// again while the folder's stamp is the one it was read under and that
// stamp had settled (core/file_stamp.hpp): an entry added, removed or
// renamed in the folder, or a link among them replaced, reads it again.
//
// A kept listing's files with more than one name are looked up again each
// time (a name removed elsewhere changes nothing of this folder). A second
// name made later, in another folder, for a file that had one changes
// neither the file's folder nor its stamp: a kept listing does not show it
// until the folder changes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "agent/confinement.hpp"

namespace dovize::agent {

struct FolderListing {
  struct NamedFile {
    std::string name;
    FileId id;
    nlink_t names = 0;
  };
  FileId id;  // the folder's own
  struct Link {
    std::string name;
    std::string target;  // as it reads
  };
  std::vector<Link> links;
  std::vector<std::pair<std::string, dev_t>> folders;
  // The regular files with more than one name.
  std::vector<NamedFile> multi_named;
  std::size_t entries = 0;
};

// The listing of the folder at `dir` (not followed when it is a link);
// nothing when it cannot be opened or read.
std::shared_ptr<const FolderListing> folder_listing(const std::filesystem::path& dir);

}  // namespace dovize::agent
