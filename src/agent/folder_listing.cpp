#include "agent/folder_listing.hpp"

#include <algorithm>
#include <dirent.h>
#include <climits>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_stamp.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {

namespace {

struct Kept {
  FileStamp stamp;
  std::shared_ptr<const FolderListing> listed;
};

std::mutex& kept_mutex() {
  static std::mutex m;
  return m;
}
std::map<fs::path, Kept>& kept() {
  static auto* k = new std::map<fs::path, Kept>();
  return *k;
}

}  // namespace

std::shared_ptr<const FolderListing> folder_listing(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat here {};
  if (::fstat(fd, &here) != 0) {
    ::close(fd);
    return nullptr;
  }
  const FileStamp stamp = file_stamp_of(here);
  std::shared_ptr<const FolderListing> before;
  {
    std::lock_guard lock(kept_mutex());
    if (auto it = kept().find(dir); it != kept().end() && it->second.stamp == stamp) before = it->second.listed;
  }
  // A kept listing stands while its files with more than one name still
  // have as many (a name removed elsewhere changes no stamp here).
  if (before && std::all_of(before->multi_named.begin(), before->multi_named.end(), [fd](const auto& file) {
        struct stat st {};
        return ::fstatat(fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               FileId{st.st_dev, st.st_ino} == file.id && st.st_nlink == file.names;
      })) {
    ::close(fd);
    return before;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return nullptr;
  }
  auto listed = std::make_shared<FolderListing>();
  listed->id = FileId{here.st_dev, here.st_ino};
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++listed->entries;
    unsigned char type = e->d_type;
    if (type != DT_LNK && type != DT_DIR && type != DT_REG && type != DT_UNKNOWN) continue;
    // A link's target is read with it: a link is replaced, never changed,
    // and a replaced one changes the folder.
    const auto add_link = [&] {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(fd, e->d_name, target, sizeof target);
      if (n > 0 && static_cast<std::size_t>(n) < sizeof target)
        listed->links.push_back({std::string(name), std::string(target, static_cast<std::size_t>(n))});
    };
    if (type == DT_LNK) {
      add_link();
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode))
      add_link();
    else if (S_ISDIR(st.st_mode))
      listed->folders.emplace_back(std::string(name), st.st_dev);
    else if (S_ISREG(st.st_mode) && st.st_nlink > 1)
      listed->multi_named.push_back({std::string(name), FileId{st.st_dev, st.st_ino}, st.st_nlink});
  }
  ::closedir(d);
  if (file_stamp_settled(stamp)) {
    std::lock_guard lock(kept_mutex());
    kept()[dir] = Kept{stamp, listed};
  }
  return listed;
}

}  // namespace dovize::agent
