/*
 * Follows a path to the real place it leads to, and works out where else the mount table shows the
 * same file or folder. resolve_links and resolve_link only prepare a start folder and a stack of
 * parts; resolve_from does the walk, adds the real folders it meets to a set that several walks
 * can share, and returns the place with the links it recorded. The mount half begins with
 * read_mounts: holder_of turns a path into one inside its file system, and mount_aliases and
 * mounted_parts project that through the other mounts of the same device.
 */
#include "agent/path_walk.hpp"

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/path_utils.hpp"
#include "core/paths.hpp"

namespace dovize::agent {

namespace fs = std::filesystem;

namespace path_walk {

// stat follows a final link, so two spellings of one file give equal ids. Nothing comes back when
// the look-up fails.
std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Works on the spelling alone: /a/b/c below /a gives b/c, and a path outside the folder would come
// back with ".." parts.
fs::path below(const fs::path& path, const fs::path& folder) {
  fs::path rel = path.lexically_relative(folder);
  return rel.empty() ? fs::path(".") : rel;
}

// Only the appended parts are reversed, so those still waiting stay beneath them: [c] with a/b
// becomes [c, b, a], and a is taken next. Leading, doubled and trailing slashes yield no part.
void push_parts(std::vector<std::string>& rest, std::string_view text) {
  const std::size_t before = rest.size();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    if (end > at) rest.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::reverse(rest.begin() + static_cast<std::ptrdiff_t>(before), rest.end());
}

// `at` is kept as a spelling without a trailing slash (bar "/" itself), and a link's target goes
// on top of the parts still waiting. Where b in /x links to ../d and c is left over, the stack
// becomes [c, d, ..] and the walk ends at /d/c.
Resolution resolve_from(std::string at, std::vector<std::string> rest, Resolution r, RealFolders& folders,
                        Trail* trail) {
  // A link the caller has recorded already counts towards the limit of forty.
  int hops = static_cast<int>(r.links.size());
  bool missing = false;
  char target[PATH_MAX];
  while (!rest.empty()) {
    const std::string part = std::move(rest.back());
    rest.pop_back();
    if (part == ".") continue;
    // Links before this part are followed by now, so cutting the last name gives the real parent.
    // For /a the slash is at 0 and one character is kept; the root stays the root.
    if (part == "..") {
      const auto slash = at.find_last_of('/');
      at.resize(slash == 0 ? 1 : slash);
      continue;
    }
    std::string next = at.size() == 1 ? "/" + part : at + "/" + part;
    // Below something that was not found there is nothing to look up: the remaining parts are
    // joined as spelled.
    if (missing) {
      at = std::move(next);
      continue;
    }
    const FolderListing* listed = trail ? trail->survey.listed(at) : nullptr;
    // Noted before the known-folder shortcut below, or an answer helped by `folders` would lack
    // this look-up in its trail.
    if (trail) trail->looked_up(at, listed ? std::optional<FileStamp>(listed->stamp) : trail->survey.stamp(at), next);
    if (folders.contains(next)) {
      at = std::move(next);
      continue;
    }
    std::string_view text;
    if (listed) {
      const std::string* read = nullptr;
      switch (listed->kind_of(part, &read)) {
        case FolderListing::Kind::folder:
          folders.insert(next);
          at = std::move(next);
          continue;
        case FolderListing::Kind::other:
          // A file or nothing: nothing below it is found.
          missing = true;
          at = std::move(next);
          continue;
        case FolderListing::Kind::link:
          // Past the fortieth link the name is kept as an ordinary part, which ends a loop of
          // links.
          if (++hops > 40) {
            at = std::move(next);
            continue;
          }
          r.links.emplace_back(next);
          text = *read;
          break;
      }
    } else {
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        missing = true;
        at = std::move(next);
        continue;
      }
      if (S_ISDIR(st.st_mode)) folders.insert(next);
      if (!S_ISLNK(st.st_mode) || ++hops > 40) {
        at = std::move(next);
        continue;
      }
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      r.links.emplace_back(next);
      // readlink cuts a long target without saying so, so a full buffer counts as unreadable and
      // the link's own name stays in the place.
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
        at = std::move(next);
        continue;
      }
      text = std::string_view(target, static_cast<std::size_t>(n));
    }
    // A relative target goes on from `at`, which is still the folder holding the link.
    if (text.front() == '/') at = "/";
    push_parts(rest, text);
  }
  r.place = fs::path(at).lexically_normal();
  return r;
}

}  // namespace path_walk

using path_walk::below;
using path_walk::file_id;
using path_walk::push_parts;
using path_walk::resolve_from;

namespace {

// The mount table writes special characters as three octal digits: \040 gives 0*64 + 4*8 + 0 = 32,
// a space. A backslash without three such digits after it is copied as it stands.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

Resolution resolve_links(const fs::path& path) {
  RealFolders folders;
  return resolve_links(path, folders);
}

// Normalising removes ".." from the given path by spelling, before a link is followed; a ".." in a
// link's target is left to the walk. The walk starts at "/", so the path has to be absolute.
Resolution resolve_links(const fs::path& path, RealFolders& folders) {
  std::vector<std::string> rest;
  push_parts(rest, path.lexically_normal().native());
  return resolve_from("/", std::move(rest), {}, folders, nullptr);
}

// For a link whose target is already read: a relative target is walked from the link's folder,
// which has to be a real one.
Resolution resolve_link(const fs::path& link, std::string_view target, RealFolders& folders) {
  Resolution r;
  r.links.push_back(link);
  std::vector<std::string> rest;
  push_parts(rest, target);
  return resolve_from(target.starts_with('/') ? "/" : link.parent_path().native(), std::move(rest), std::move(r),
                      folders, nullptr);
}

std::vector<MountEntry> read_mounts() {
  std::vector<MountEntry> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, word;
    if (!(fields >> id >> parent >> device >> root >> point >> options)) continue;
    // The number of optional fields varies, so they are skipped up to the lone "-" before the
    // type.
    while (fields >> word && word != "-") {
    }
    std::string type;
    fields >> type;
    mounts.push_back({device, unescape_mount_field(root), unescape_mount_field(point), type});
  }
  return mounts;
}

namespace {

// The mount `path` (canonical) lies in: the deepest mount point above it,
// the last one listed where several are stacked; and the path within its
// file system.
std::optional<std::pair<const MountEntry*, fs::path>> holder_of(const fs::path& path,
                                                                const std::vector<MountEntry>& mounts) {
  const MountEntry* holder = nullptr;
  for (const auto& m : mounts)
    if (path_lies_within(path, m.mount_point) &&
        (!holder || std::distance(m.mount_point.begin(), m.mount_point.end()) >=
                        std::distance(holder->mount_point.begin(), holder->mount_point.end())))
      holder = &m;
  if (!holder) return std::nullopt;
  // With /sub of a file system mounted at /mnt, /mnt/x becomes /sub/x. The pointer leads into
  // `mounts`, which has to outlive it.
  return std::make_pair(holder, (holder->root / below(path, holder->mount_point)).lexically_normal());
}

}  // namespace

// The path itself comes first, and alone when it cannot be looked up. If /data/a of the same file
// system is also mounted at /mnt, /data/a/b gains the alias /mnt/b.
std::vector<fs::path> mount_aliases(const fs::path& path, const std::vector<MountEntry>& mounts) {
  std::vector<fs::path> out{path};
  const auto self = file_id(path);
  const auto held = self ? holder_of(path, mounts) : std::nullopt;
  if (!held) return out;
  const auto& [holder, in_fs] = *held;
  for (const auto& m : mounts) {
    if (m.device != holder->device || !path_lies_within(in_fs, m.root)) continue;
    const fs::path alias = (m.mount_point / below(in_fs, m.root)).lexically_normal();
    if (std::find(out.begin(), out.end(), alias) != out.end()) continue;
    // The table alone does not prove an alias, since another mount may cover it; the ids must
    // agree.
    if (file_id(alias) == self) out.push_back(alias);
  }
  return out;
}

// The reverse of mount_aliases: mounts that show something below `path` elsewhere. For /data, a
// mount of /data/a at /mnt gives /mnt.
std::vector<fs::path> mounted_parts(const fs::path& path, const std::vector<MountEntry>& mounts) {
  std::vector<fs::path> out;
  const auto held = holder_of(path, mounts);
  if (!held) return out;
  const auto& [holder, in_fs] = *held;
  for (const auto& m : mounts) {
    if (m.device != holder->device || m.root == in_fs || !path_lies_within(m.root, in_fs)) continue;
    // A mount point inside `path` is already covered by `path`.
    if (path_lies_within(m.mount_point, path)) continue;
    const auto part = file_id(path / below(m.root, in_fs));
    if (part && file_id(m.mount_point) == part && std::find(out.begin(), out.end(), m.mount_point) == out.end())
      out.push_back(m.mount_point);
  }
  return out;
}

}  // namespace dovize::agent
