// What a folder holds, as the confinement's walks read it: its links with
// what they read, its folders, and the names of its regular files counted
// where names count (hard links). The types come from the folder itself
// (d_type): a file is looked at on its own only where its names are
// counted, or where the file system does not give the type.
//
// A listing is kept for the folder's path and handed out again while the
// folder's stamp is the one it was read under and that stamp had settled
// (core/file_stamp.hpp): an entry added, removed or renamed in the folder,
// or a link among them replaced, reads it again. A kept listing's counted
// files are looked up again each time it is handed out (a second name made
// in another folder changes neither the file's folder nor its stamp), and
// the folder is read again when one of them changed.
//
// A survey is one set-up's view: each folder looked up or listed once, and
// what each lookup in a folder depended on, so that a result drawn from
// them can be kept while those folders stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "agent/confinement.hpp"
#include "core/file_stamp.hpp"

namespace dovize::agent {

// Which regular files of a folder have their names counted.
enum class NameCount { none, hidden, all };

struct FolderListing {
  struct CountedFile {
    std::string name;
    FileId id;
    nlink_t names = 0;
  };
  struct Link {
    std::string name;
    std::string target;  // as it reads
  };
  FileId id;        // the folder's own
  FileStamp stamp;  // the folder's when it was read
  NameCount counted = NameCount::none;
  // Each sorted by name.
  std::vector<Link> links;
  std::vector<std::string> folders;
  std::vector<CountedFile> files;
  std::size_t entries = 0;

  // What the entry `name` is, as far as the listing tells: a link (with
  // its target), a folder, or another kind of entry or none.
  enum class Kind { link, folder, other };
  Kind kind_of(std::string_view name, const std::string** target = nullptr) const;
  // The counted regular file `name`, if it is one.
  const CountedFile* counted_file(std::string_view name) const;
};

// The listing of the folder at `dir` (not followed when it is a link), its
// files' names counted as `count` says (a listing kept with more counted
// serves); nothing when it cannot be opened or read.
std::shared_ptr<const FolderListing> folder_listing(const std::filesystem::path& dir,
                                                    NameCount count = NameCount::none);

// One set-up's view of the folders.
class FolderSurvey {
 public:
  // The listing of `dir`, read or taken again once in this survey.
  std::shared_ptr<const FolderListing> listing(const std::filesystem::path& dir, NameCount count);
  // The listings of `dirs` read ahead, several at once where they are many
  // (a first call pays for reading them, not for waiting on each).
  void read_ahead(const std::vector<std::pair<std::filesystem::path, NameCount>>& dirs);
  // The listing of `dir` when this survey has read it already.
  const FolderListing* listed(const std::string& dir) const;
  // The stamp of the folder `dir` (not followed), taken once in this
  // survey; nothing when it is missing.
  std::optional<FileStamp> stamp(const std::string& dir);
  // Whether the folders of `stamps` stand as they were.
  bool standing(const std::vector<std::pair<std::string, FileStamp>>& stamps);

  // What an entry is (not followed): its identity, kind and change time
  // (an inode used again is another entry), or nothing when it is missing;
  // looked up once in this survey.
  struct Entry {
    FileId id;
    mode_t kind = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const Entry&) const = default;
  };
  std::optional<Entry> entry(const std::string& path);
  bool standing(const std::vector<std::pair<std::string, std::optional<Entry>>>& entries);

 private:
  std::unordered_map<std::string, std::shared_ptr<const FolderListing>> listings_;
  std::unordered_map<std::string, std::optional<FileStamp>> stamps_;
  std::unordered_map<std::string, std::optional<Entry>> entries_;
};

}  // namespace dovize::agent
