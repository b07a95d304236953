/*
 * Reads a folder through one open descriptor into sorted lists and keeps the result for the whole
 * process under the folder's path. A kept listing is handed out again only when the folder's stamp
 * matches, it counted enough files and those files still check out; otherwise the folder is read
 * anew. The kept map is shared between threads under one mutex, and listings leave here as
 * pointers to const, so holders can share them. FolderSurvey adds its own memory on top, in which
 * a failed lookup is remembered like a successful one.
 */
#include "agent/folder_listing.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
// Never deleted, so the map is still there for code that runs while the process exits. Hold
// kept_mutex() for every use of it.
std::unordered_map<std::string, Kept>& kept() {
  static auto* k = new std::unordered_map<std::string, Kept>();
  return *k;
}

bool counts(NameCount count, std::string_view name) {
  // With `hidden`, ".profile" counts while "profile", "." and ".." do not.
  return count == NameCount::all || (count == NameCount::hidden && name.size() > 1 && name[0] == '.' && name != "..");
}

// Whether the kept listing's counted files are still the files they were,
// with as many names.
bool files_stand(int fd, const FolderListing& listed) {
  // The link count is compared because a further name made elsewhere changes only the file itself.
  // A listing that counted nothing has no files here and stands without a single lookup.
  return std::all_of(listed.files.begin(), listed.files.end(), [fd](const FolderListing::CountedFile& file) {
    struct stat st {};
    return ::fstatat(fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           FileId{st.st_dev, st.st_ino} == file.id && st.st_nlink == file.names;
  });
}

// The entries of the folder open at `fd`, read in large steps.
template <class Each>
bool read_entries(int fd, Each&& each) {
  constexpr std::size_t kBuffer = 64 * 1024;
  // One buffer per thread, since read_ahead lists folders on several threads at once. The names
  // passed to `each` point into it and last only until the next read, and `each` must not start
  // another read_entries on its thread.
  thread_local std::vector<char> space(kBuffer);
  char* const buffer = space.data();
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, kBuffer);
    // An error after some entries were delivered still fails the whole read.
    if (n < 0) return false;
    if (n == 0) return true;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Records vary in length, so each one tells where the next begins.
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") each(name, e->d_type);
    }
  }
}

std::shared_ptr<FolderListing> read_listing(int fd, const struct stat& here, NameCount count) {
  auto listed = std::make_shared<FolderListing>();
  listed->id = FileId{here.st_dev, here.st_ino};
  listed->stamp = file_stamp_of(here);
  listed->counted = count;
  char target[PATH_MAX];
  std::string name_z;
  const bool read = read_entries(fd, [&](std::string_view name, unsigned char type) {
    // Counted before any lookup, so an entry that vanishes in the meantime is still in the total.
    ++listed->entries;
    name_z.assign(name);
    struct stat st {};
    // The lookup that finds the type also fills `st`, which the regular-file case below uses;
    // without it a counted file would be stored with a zero identity.
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, name_z.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    } else if (type == DT_REG && counts(count, name)) {
      // The entry may have been removed or replaced since the folder was read; then it alone is
      // left out and the read goes on.
      if (::fstatat(fd, name_z.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    }
    switch (type) {
      case DT_LNK: {
        // A link's target is read with it: a link is replaced, never
        // changed, and a replaced one changes the folder.
        const ssize_t n = ::readlinkat(fd, name_z.c_str(), target, sizeof target);
        // readlinkat adds no terminating zero and cuts long targets silently, so the length comes
        // from its result, and a target that fills the buffer is not listed.
        if (n > 0 && static_cast<std::size_t>(n) < sizeof target)
          listed->links.push_back({name_z, std::string(target, static_cast<std::size_t>(n))});
        break;
      }
      case DT_DIR:
        listed->folders.push_back(name_z);
        break;
      case DT_REG:
        if (counts(count, name)) listed->files.push_back({name_z, FileId{st.st_dev, st.st_ino}, st.st_nlink});
        break;
      default:
        break;
    }
  });
  // A partly read folder gives no listing, so callers cannot take a missing name for an absent
  // one.
  if (!read) return nullptr;
  // kind_of and counted_file search by halves and rely on this byte order.
  const auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
  std::sort(listed->links.begin(), listed->links.end(), by_name);
  std::sort(listed->files.begin(), listed->files.end(), by_name);
  std::sort(listed->folders.begin(), listed->folders.end());
  return listed;
}

}  // namespace

FolderListing::Kind FolderListing::kind_of(std::string_view name, const std::string** target) const {
  const auto link =
      std::lower_bound(links.begin(), links.end(), name, [](const Link& l, std::string_view n) { return l.name < n; });
  if (link != links.end() && link->name == name) {
    // The pointer leads into this listing and lasts as long as it does; `target` is left untouched
    // for the other kinds.
    if (target) *target = &link->target;
    return Kind::link;
  }
  if (std::binary_search(folders.begin(), folders.end(), name,
                         [](const auto& a, const auto& b) { return std::string_view(a) < std::string_view(b); }))
    return Kind::folder;
  return Kind::other;
}

const FolderListing::CountedFile* FolderListing::counted_file(std::string_view name) const {
  const auto file = std::lower_bound(files.begin(), files.end(), name,
                                     [](const CountedFile& f, std::string_view n) { return f.name < n; });
  // Null also for a regular file whose names were not counted, not only for a missing one.
  return file != files.end() && file->name == name ? &*file : nullptr;
}

std::shared_ptr<const FolderListing> folder_listing(const fs::path& dir, NameCount count) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat here {};
  if (::fstat(fd, &here) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Taken before the entries are read, so a change during the read is not hidden behind a newer
  // stamp.
  const FileStamp stamp = file_stamp_of(here);
  std::shared_ptr<const FolderListing> before;
  {
    std::lock_guard lock(kept_mutex());
    if (auto it = kept().find(dir.native()); it != kept().end() && it->second.stamp == stamp)
      before = it->second.listed;
  }
  // Relies on the order none, hidden, all: a listing kept with `hidden` serves `none` and
  // `hidden`, but not `all`. The lookups run outside the lock, and `before` keeps the listing
  // alive if another thread replaces it.
  if (before && before->counted >= count && files_stand(fd, *before)) {
    ::close(fd);
    return before;
  }
  // Read again with at least as much counted as the kept one had.
  auto listed = read_listing(fd, here, before ? std::max(before->counted, count) : count);
  ::close(fd);
  // A listing whose stamp has not settled is returned but not kept.
  if (listed && file_stamp_settled(stamp)) {
    std::lock_guard lock(kept_mutex());
    kept()[dir.native()] = Kept{stamp, listed};
  }
  return listed;
}

std::shared_ptr<const FolderListing> FolderSurvey::listing(const fs::path& dir, NameCount count) {
  auto [it, added] = listings_.try_emplace(dir.native());
  // A folder that could not be read stays null and is not tried again in this survey; one read
  // with too little counted is.
  if (added || (it->second && it->second->counted < count)) it->second = folder_listing(dir, count);
  return it->second;
}

void FolderSurvey::read_ahead(const std::vector<std::pair<fs::path, NameCount>>& dirs) {
  std::vector<const std::pair<fs::path, NameCount>*> wanted;
  for (const auto& dir : dirs)
    if (auto it = listings_.find(dir.first.native());
        it == listings_.end() || (it->second && it->second->counted < dir.second))
      wanted.push_back(&dir);
  constexpr std::size_t kPerThread = 16;
  constexpr std::size_t kThreads = 4;
  // Fewer than 32 folders are left for listing() to read one by one.
  if (wanted.size() < 2 * kPerThread) return;
  std::vector<std::shared_ptr<const FolderListing>> read(wanted.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // Each index goes to exactly one thread, so the slots of `read` need no lock. The survey's own
    // maps are touched only by the caller, before the threads start and after they are joined.
    for (std::size_t i; (i = next.fetch_add(1)) < wanted.size();)
      read[i] = folder_listing(wanted[i]->first, wanted[i]->second);
  };
  std::vector<std::thread> threads;
  // The caller works too, hence the start at 1: 32 folders give one extra thread, 64 or more give
  // three.
  for (std::size_t t = 1; t < std::min(kThreads, wanted.size() / kPerThread); ++t) threads.emplace_back(work);
  work();
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < wanted.size(); ++i) listings_[wanted[i]->first.native()] = std::move(read[i]);
}

const FolderListing* FolderSurvey::listed(const std::string& dir) const {
  const auto it = listings_.find(dir);
  // Null both for a folder not asked for and for one that could not be read. The survey owns the
  // listing, and a later call that counts more may replace it.
  return it == listings_.end() ? nullptr : it->second.get();
}

std::optional<FileStamp> FolderSurvey::stamp(const std::string& dir) {
  auto [it, added] = stamps_.try_emplace(dir);
  if (added) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) it->second = file_stamp_of(st);
  }
  return it->second;
}

bool FolderSurvey::standing(const std::vector<std::pair<std::string, FileStamp>>& stamps) {
  // A folder that is missing now has no stamp and so equals none of the given ones.
  return std::all_of(stamps.begin(), stamps.end(), [this](const auto& s) { return stamp(s.first) == s.second; });
}

}  // namespace dovize::agent

namespace dovize::agent {

std::optional<FolderSurvey::Entry> FolderSurvey::entry(const std::string& path) {
  auto [it, added] = entries_.try_emplace(path);
  if (added) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
      it->second = Entry{FileId{st.st_dev, st.st_ino}, st.st_mode & S_IFMT, file_stamp_of(st).ctime_ns};
  }
  return it->second;
}

bool FolderSurvey::standing(const std::vector<std::pair<std::string, std::optional<Entry>>>& entries) {
  // Unlike the stamps above, an entry recorded as missing stands as long as it is still missing.
  return std::all_of(entries.begin(), entries.end(), [this](const auto& e) { return entry(e.first) == e.second; });
}

}  // namespace dovize::agent
