/*
 * Finds further hard links of given files by walking folders breadth first and matching each
 * entry's device and inode. What a search learned goes into a process-wide map, and the next
 * search starts from it after checking that those names still hold. One mutex guards that map; it
 * is held while the map is read and while it is written, but not during the walk.
 */
#include "agent/other_names.hpp"

#include <algorithm>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace dovize::agent {

namespace {

// Uses lstat, so a symlink never passes for the file it points to; only regular files get an id.
std::optional<FileId> id_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// What earlier searches found, by file.
struct Found {
  nlink_t names = 0;
  std::set<fs::path> known;
};
std::mutex& found_mutex() {
  static std::mutex m;
  return m;
}
std::map<FileId, Found, FileIdLess>& found_before() {
  // Allocated once and never freed, so no destructor runs on it at process exit.
  static auto* f = new std::map<FileId, Found, FileIdLess>();
  return *f;
}

bool complete(const FileNames& f) { return f.known.size() >= f.names; }

}  // namespace

void find_other_names(NamesByFile& files, const std::vector<fs::path>& places, const std::vector<fs::path>& not_entered,
                      std::size_t budget) {
  std::set<dev_t> devices;
  // Keyed by inode alone because readdir gives no device; files that share an inode number on
  // different devices sit in one vector.
  std::map<ino_t, std::vector<FileId>> wanted;
  {
    std::lock_guard lock(found_mutex());
    for (auto& [id, f] : files) {
      if (complete(f)) continue;
      if (auto it = found_before().find(id); it != found_before().end() && it->second.names == f.names) {
        // All or nothing: one remembered name that is gone or now names another file discards the
        // whole remembered set.
        bool same = true;
        for (const auto& name : it->second.known) same = same && id_of(name) == id;
        if (same) f.known.insert(it->second.known.begin(), it->second.known.end());
      }
      if (complete(f)) continue;
      devices.insert(id.dev);
      wanted[id.ino].push_back(id);
    }
  }
  if (wanted.empty()) return;
  std::size_t left = wanted.size();
  const auto note = [&](const fs::path& path, const struct stat& st) {
    auto it = wanted.find(st.st_ino);
    if (it == wanted.end()) return;
    for (const FileId& id : it->second) {
      if (id.dev != st.st_dev) continue;
      FileNames& f = files[id];
      const bool was_complete = complete(f);
      f.known.insert(path);
      // Counts only the step from incomplete to complete, so a further name for a finished file
      // cannot lower the unsigned counter again.
      if (!was_complete && complete(f)) --left;
    }
  };
  std::deque<fs::path> folders;
  for (const auto& place : places) {
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0 || !devices.contains(st.st_dev)) continue;
    if (S_ISREG(st.st_mode))
      note(place, st);
    else if (S_ISDIR(st.st_mode))
      folders.push_back(place);
  }
  std::size_t read = 0;
  // The budget is tested between folders, so a folder once opened is read to its end and the count
  // may pass the budget.
  while (left > 0 && !folders.empty() && read < budget) {
    const fs::path dir = std::move(folders.front());
    folders.pop_front();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // On success the stream owns the descriptor and closedir closes it; only the failure branch
    // closes it directly.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ++read;
      // Some file systems report no entry type; such entries count as both possibilities and
      // fstatat decides.
      const bool maybe_file = e->d_type == DT_REG || e->d_type == DT_UNKNOWN;
      const bool maybe_folder = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
      if (!(maybe_file && wanted.contains(e->d_ino)) && !maybe_folder) continue;
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode))
        note(dir / name, st);
      else if (S_ISDIR(st.st_mode) && devices.contains(st.st_dev)) {
        fs::path folder = dir / name;
        if (std::find(not_entered.begin(), not_entered.end(), folder) == not_entered.end())
          folders.push_back(std::move(folder));
      }
    }
    ::closedir(d);
  }
  std::lock_guard lock(found_mutex());
  for (const auto& [ino, ids] : wanted)
    for (const FileId& id : ids) {
      const FileNames& f = files[id];
      found_before()[id] = Found{f.names, f.known};
    }
}

}  // namespace dovize::agent
