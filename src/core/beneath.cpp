/*
 * Works on files and folders below a root without following a symbolic link on the way down from
 * it. A path is first reduced lexically to its part below the root, then the root is opened and
 * the folders beneath are opened relative to that descriptor, so a folder swapped for a link
 * meanwhile cannot redirect the operation. The final step is a system call on the parent's
 * descriptor and a bare name. Functions that yield a descriptor return a negative errno on
 * failure; the operations return 0 or a positive errno.
 */
#include "core/beneath.hpp"

#include "core/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace dovize {
namespace {

// Process-wide switch that makes open_dir_beneath skip openat2 and take its component walk.
std::atomic<bool> g_walk_only{false};

// Bounds the recursion of empty_folder, which keeps one descriptor open per level.
constexpr int kMaxTreeDepth = 256;

// Drops the trailing slash that lexically_normal keeps, so "a/b/" and "a/b" compare equal; "/"
// stays as it is.
fs::path normal_form(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// The path below the root, lexically; empty when it is not below it (or is
// the root itself).
fs::path relative_below(const fs::path& root, const fs::path& path) {
  // With root "/data", "/data/x/../b/" gives "b", while "/data/../etc" becomes "../etc" and is
  // refused. Nothing on disk is consulted, so links are left to the opening step.
  const fs::path r = normal_form(root);
  const fs::path p = normal_form(path);
  if (r.empty() || p.empty() || r.is_absolute() != p.is_absolute()) return {};
  fs::path rel = p.lexically_relative(r);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return {};
  return rel;
}

int open_root(const fs::path& root) {
  const int fd = ::open(normal_form(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

std::string random_part() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The bounds are inclusive: 0 to 61 covers the 62 characters and leaves out the array's
  // terminating NUL.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out(6, 'x');
  for (char& c : out) c = kChars[pick(rng)];
  return out;
}

// Empties the open folder `dir` (links removed, never followed) without
// closing it.
int empty_folder(int dir, int depth) {
  if (depth > kMaxTreeDepth) return ELOOP;
  // A second descriptor, because fdopendir takes ownership of the one it gets and closedir closes
  // it, while `dir` is still needed for the removals.
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return errno;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    const int e = errno;
    ::close(listing);
    return e;
  }
  // The names are collected before anything is removed, so the deletions cannot disturb the
  // listing, and the listing is closed before the recursion goes deeper.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing counts as removed. Any other error stops the
      // work, with the entries before it already gone.
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      OwnedFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) return errno;
      if (const int e = empty_folder(sub.get(), depth + 1)) return e;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

void set_open_beneath_walk_only(bool walk_only) { g_walk_only.store(walk_only); }

// The caller owns the returned descriptor. An empty `rel` opens `base` anew, which is how a file
// directly in the root gets its parent.
int open_dir_beneath(int base, const fs::path& rel) {
  const std::string& text = rel.native();
  if (text.empty() || text == ".") {
    int fd = ::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }
  if (!g_walk_only.load()) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, base, text.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Kernels before 5.6, and sandboxes whose filters refuse the call.
    if (errno != ENOSYS && errno != EPERM) return -errno;
  }
  // The fallback opens one component at a time with O_NOFOLLOW. Assigning to `cur` closes the
  // previous folder, so at most two are open at once.
  OwnedFd cur(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return -errno;
  for (const fs::path& part : rel) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == ".." || name == "/") return -EXDEV;
    int next = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      struct stat st {};
      // O_DIRECTORY with O_NOFOLLOW reports a link as ENOTDIR; it is turned into ELOOP, the answer
      // openat2 gives for a link.
      if (e == ENOTDIR && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        e = ELOOP;
      return -e;
    }
    cur = OwnedFd(next);
  }
  return cur.release();
}

bool lies_beneath(const fs::path& root, const fs::path& path) { return !relative_below(root, path).empty(); }

// For root "/data" and path "/data/a/b.txt", `out` gets a descriptor of "a" and the name "b.txt".
// The last name is not looked up, so it may be missing or a link. On failure `out` is left
// unchanged.
int open_parent_beneath(const fs::path& root, const fs::path& path, BeneathParent& out) {
  const fs::path rel = relative_below(root, path);
  if (rel.empty()) return EXDEV;
  const std::string name = rel.filename().native();
  if (name.empty() || name == "." || name == "..") return EXDEV;
  OwnedFd base(open_root(root));
  if (base.get() < 0) return -base.get();
  const int dir = open_dir_beneath(base.get(), rel.parent_path());
  if (dir < 0) return -dir;
  out.dir = OwnedFd(dir);
  out.name = name;
  return 0;
}

int unlink_beneath(const fs::path& root, const fs::path& path) {
  BeneathParent p;
  if (const int e = open_parent_beneath(root, path, p)) return e;
  // Without AT_REMOVEDIR a folder is refused, and a link is removed itself rather than its target.
  return ::unlinkat(p.dir.get(), p.name.c_str(), 0) == 0 ? 0 : errno;
}

int rename_beneath(const fs::path& root, const fs::path& from, const fs::path& to, unsigned flags) {
  BeneathParent a, b;
  if (const int e = open_parent_beneath(root, from, a)) return e;
  if (const int e = open_parent_beneath(root, to, b)) return e;
  // Only this exact flag value has a fallback; with others the kernel's answer is returned as it
  // is.
  if (flags == RENAME_NOREPLACE) return rename_no_replace_at(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str());
  return ::renameat2(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str(), flags) == 0 ? 0 : errno;
}

int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  // These two errors mean that the file system or kernel lacks the flag. Others, such as EEXIST,
  // are the real answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  // Looking at the source first means a missing one fails before a placeholder is made.
  if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // The placeholder is of the kind rename(2) replaces with `from`.
  const bool folder = S_ISDIR(st.st_mode);
  // Both ways of creating the placeholder fail with EEXIST when the name is taken, which keeps the
  // no-replace promise. rename(2) puts a folder only onto an empty folder, and a file only onto a
  // non-folder.
  if (folder) {
    if (::mkdirat(to_dir, to, 0700) != 0) return errno;
  } else {
    const int held = ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (held < 0) return errno;
    ::close(held);
  }
  if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
  const int e = errno;
  ::unlinkat(to_dir, to, folder ? AT_REMOVEDIR : 0);
  return e;
}

int remove_tree_beneath(const fs::path& root, const fs::path& path) {
  BeneathParent p;
  // A tree that is already missing counts as removed. The root itself gives EXDEV, so it cannot be
  // deleted this way.
  if (const int e = open_parent_beneath(root, path, p)) return e == ENOENT ? 0 : e;
  struct stat st {};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  // A link lands here too: it is unlinked and the tree it points to stays untouched.
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(p.dir.get(), p.name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  OwnedFd folder(::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return errno;
  if (const int e = empty_folder(folder.get(), 0)) return e;
  return ::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

int make_dirs_beneath(const fs::path& root, const fs::path& path, mode_t mode) {
  const fs::path r = normal_form(root);
  const fs::path p = normal_form(path);
  fs::path rel;
  // A path equal to the root leaves `rel` empty, so the loop does nothing and just the root is
  // ensured.
  if (p != r) {
    rel = relative_below(r, p);
    if (rel.empty()) return EXDEV;
  }
  OwnedFd cur(open_root(r));
  if (cur.get() == -ENOENT) {
    // The root is trusted by its path; only what lies below it is walked.
    std::error_code ec;
    create_private_dir(r, ec);
    if (ec) return ec.value();
    cur = OwnedFd(open_root(r));
  }
  if (cur.get() < 0) return -cur.get();
  for (const fs::path& part : rel) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return EXDEV;
    int next = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means another process made the name first; the open that follows still checks that
      // it is a folder and not a link. `mode` is narrowed by the umask and does not touch folders
      // that already exist.
      if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) return errno;
      next = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int e = errno;
      struct stat st {};
      if (e == ENOTDIR && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        e = ELOOP;
      return e;
    }
    cur = OwnedFd(next);
  }
  return 0;
}

int make_temp_dir_beneath(const fs::path& root, const fs::path& folder, const std::string& prefix, fs::path& made) {
  fs::path rel;
  if (normal_form(folder) != normal_form(root)) {
    rel = relative_below(root, folder);
    if (rel.empty()) return EXDEV;
  }
  OwnedFd base(open_root(root));
  if (base.get() < 0) return -base.get();
  OwnedFd dir(open_dir_beneath(base.get(), rel));
  if (dir.get() < 0) return -dir.get();
  // mkdirat is itself the test for a free name, so two callers cannot get the same folder. Only a
  // collision draws a new name; `made` is set on success alone.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = prefix + random_part();
    if (::mkdirat(dir.get(), name.c_str(), 0700) == 0) {
      made = normal_form(folder) / name;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int symlink_beneath(const fs::path& target, const fs::path& root, const fs::path& path) {
  BeneathParent p;
  if (const int e = open_parent_beneath(root, path, p)) return e;
  // The target text is stored as given, without a check that it lies below the root; only the
  // link's own place is confined.
  return ::symlinkat(target.c_str(), p.dir.get(), p.name.c_str()) == 0 ? 0 : errno;
}

}  // namespace dovize
