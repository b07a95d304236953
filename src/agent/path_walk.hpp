// Where a path leads, for the confinement's set-up: the walk of a path's
// parts with every link on the way followed, noting what it looked at so
// that a kept answer can be checked later, and the small file helpers that
// walk and the mount table share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/confinement.hpp"
#include "agent/folder_listing.hpp"

namespace dovize::agent::path_walk {

std::optional<FileId> file_id(const std::filesystem::path& path);
// `path` below `folder`, as a relative path ("." for the folder itself).
std::filesystem::path below(const std::filesystem::path& path, const std::filesystem::path& folder);

// What a resolution looked at, so that it can be kept while that stands:
// the folders it looked names up in, with the stamps they had then, and
// where a folder's stamp had not settled (a /tmp in use), the entries it
// met there themselves. The folders the set-up listed already answer
// without a look of their own.
struct Looked {
  std::vector<std::pair<std::string, FileStamp>> folders;
  std::vector<std::pair<std::string, std::optional<FolderSurvey::Entry>>> entries;

  bool standing(FolderSurvey& survey) const { return survey.standing(folders) && survey.standing(entries); }
};
struct Trail {
  explicit Trail(FolderSurvey& s) : survey(s) {}
  FolderSurvey& survey;
  Looked looked;

  std::unordered_set<std::string> noted_folders, noted_entries;

  // Notes the look-up of `next` in the folder `at`, of the stamp given.
  void looked_up(const std::string& at, std::optional<FileStamp> stamp, const std::string& next) {
    if (stamp && file_stamp_settled(*stamp)) {
      if (noted_folders.insert(at).second) looked.folders.emplace_back(at, *stamp);
    } else if (noted_entries.insert(next).second) {
      looked.entries.emplace_back(next, survey.entry(next));
    }
  }
};

// Pushes the parts of `text` onto `rest`, the last first, so that the first
// is taken next.
void push_parts(std::vector<std::string>& rest, std::string_view text);
// The walk of `rest` from `at` (a real folder) on, links followed, on the
// spellings: it runs for every link below the settings. With a trail, what
// it looked at is noted there, and a folder listed in the set-up already
// answers from its listing.
Resolution resolve_from(std::string at, std::vector<std::string> rest, Resolution r, RealFolders& folders,
                        Trail* trail);

}  // namespace dovize::agent::path_walk
