/*
 * Opens, reads, writes and removes files through a descriptor of their parent folder, so that the
 * checks and the final system call act on the same folder. A call first goes through open_parent,
 * which settles the path, opens the parent beneath the root and refuses sealed folders; later
 * steps use that descriptor plus the bare last name. Writes and removals then ask
 * read_only_reason, while reads and writes compare the entry's identity before and after their
 * work. The state shared between calls is the open hook, kept under a mutex. Failures come back as
 * FsSafeError values.
 */
#include "agent/fs_safe.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include <unicode/utf8.h>

#include "core/beneath.hpp"
#include "core/os_error.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

using K = FsSafeError::Kind;

// Guards the function behind hook(); the setter and open_file_safe both take it before touching
// that function.
std::mutex g_hook_mu;
// Allocated on first use and never freed, so the reference stays valid even while other statics
// are destroyed at exit. Callers must hold g_hook_mu.
std::function<void(const fs::path&)>& hook() {
  static auto* h = new std::function<void(const fs::path&)>();
  return *h;
}

// Leaves size and max at zero; TooLarge errors are built directly instead, because their text
// needs both numbers.
FsSafeError fail(K kind, std::string detail = {}) { return FsSafeError{kind, std::move(detail), 0, 0}; }
// The not-found kinds become NotFound, everything else Io.
FsSafeError os_fail(int e) {
  // ENOTDIR means that a component before the last one is a plain file, as in a.txt/b, so nothing
  // can exist at that path.
  if (e == ENOENT || e == ENOTDIR) return fail(K::NotFound);
  return fail(K::Io, os_error_text(e));
}

// Sole owner of one descriptor, with -1 for none, so every early return closes what it opened.
// Declaring the moves removes the copies; two owners would close the same number twice, perhaps
// after it had been reused.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller, who must close it; the destructor then finds -1 and does
  // nothing.
  int release() { return std::exchange(fd, -1); }
};

// File systems whose "files" are kernel state rather than data.
bool is_kernel_fs(int fd) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0) return false;
  static constexpr std::array<unsigned long, 16> kMagic = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0xcafe4a11,  // bpf
      0x62656570,  // configfs
      0x6165676c,  // pstore
      0xde5e81e4,  // efivarfs
      0x1cd1,      // devpts
      0xf97cff8c,  // selinuxfs
      0x65735543,  // fusectl
      0x42494e4d,  // binfmt_misc
      0x6e736673,  // nsfs
  };
  // f_type is a signed word on common Linux targets; the cast gives it the table's element type
  // before the comparison.
  auto magic = static_cast<unsigned long>(sfs.f_type);
  return std::find(kMagic.begin(), kMagic.end(), magic) != kMagic.end();
}

// Device and inode alone can match after a delete and a reuse of the inode number, so size and
// modification time must agree too. A change of mode or link count alone leaves the identity
// equal.
bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Names a file or folder independently of its path. The inode number is unique only within one
// device, so both parts are needed.
struct DevIno {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DevIno&) const = default;
};
DevIno dev_ino(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Whether the open folder `dir` is one of `folders` or lies inside one, by
// walking ".." up to the root of the file system.
bool inside_any(int dir, const std::vector<DevIno>& folders) {
  if (folders.empty()) return false;
  // Opening "." yields a descriptor of its own, so closing it during the climb leaves the caller's
  // `dir` open. O_PATH is enough for fstat and for the next openat, and needs no read permission
  // on the folder.
  Fd cur(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; cur.fd >= 0 && depth < 4096; ++depth) {
    struct stat here {};
    if (::fstat(cur.fd, &here) != 0) return true;  // unknown counts as inside
    if (std::find(folders.begin(), folders.end(), dev_ino(here)) != folders.end()) return true;
    Fd up(::openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (up.fd < 0 || ::fstat(up.fd, &above) != 0) return true;
    // The parent of the root is the root itself, so two equal identities mark the top. For /a/b
    // the walk compares b, a and / with the list before it returns false.
    if (dev_ino(above) == dev_ino(here)) return false;  // the root
    // The move assignment closes the lower folder, so the climb holds at most two descriptors of
    // its own at a time.
    cur = std::move(up);
  }
  // Reached when an open failed or 4096 levels passed without meeting the root; like the errors
  // above it counts as inside, which makes the callers refuse.
  return true;
}

// Whether a file of the sealed folders (not following links) is `file`.
bool sealed_holds(const std::vector<fs::path>& sealed, const DevIno& file) {
  for (const fs::path& folder : sealed) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      // lstat looks at the entry itself, so a link in a sealed folder that points to an outside
      // file does not make that file sealed.
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && dev_ino(st) == file) return true;
    }
  }
  return false;
}

// paths and ids are filled together, so the same index means the same folder: the paths serve the
// search for hard links, the ids the climb in inside_any.
struct SealedFolders {
  std::vector<fs::path> paths;
  std::vector<DevIno> ids;
  std::vector<DevIno> files;  // sealed files mounted elsewhere
};

// The sealed folders that exist, or SealMissing when the one that must
// exist does not.
std::variant<SealedFolders, FsSafeError> sealed_folders(const FsSafeOptions& options) {
  SealedFolders out;
  struct stat st {};
  if (!options.sealed.empty()) {
    // Without a sealed_id, any folder at the path is accepted; with one, device and inode must
    // match as well.
    if (::stat(options.sealed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (options.sealed_id && (DevIno{options.sealed_id->first, options.sealed_id->second} != dev_ino(st))))
      return fail(K::SealMissing, options.sealed.string());
    out.paths.push_back(options.sealed);
    out.ids.push_back(dev_ino(st));
  }
  for (const fs::path& folder : options.also_sealed)
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.paths.push_back(folder);
      out.ids.push_back(dev_ino(st));
    } else if (S_ISREG(st.st_mode)) {
      out.files.push_back(dev_ino(st));
    }
  return out;
}

// The checked parent folder of a real path, opened.
struct Parent {
  // Stays open as long as the Parent lives; the callers' fstatat, openat, renameat and unlinkat
  // calls all work relative to it.
  Fd dir;
  fs::path real;     // the parent as opened / name
  std::string name;  // the last component
  SealedFolders sealed;
};

// For the opening beneath a root: ELOOP reports a link on the way, and EXDEV is openat2's answer
// when the resolution would leave the starting folder.
FsSafeError open_errno(int e) {
  if (e == ELOOP) return fail(K::SymlinkNotAllowed);
  if (e == EXDEV) return fail(K::IdentityChanged);
  return os_fail(e);
}

// With an empty root the parent is canonicalised and opened beneath "/". With a root the path is
// only normalised as text: for root /work, the path /work/a/../b/f.txt becomes /work/b/f.txt, with
// rel "b" and name "f.txt".
FsResult<Parent> open_parent(const fs::path& path, const FsSafeOptions& options) {
  Parent p;
  fs::path root = "/";
  fs::path rel;
  if (options.root.empty()) {
    auto real = resolve_real_path(path);
    if (!real.ok()) return real.error();
    p.real = real.value();
    rel = p.real.parent_path().lexically_relative(root);
  } else {
    // The caller's resolution stands: no second canonicalisation, which
    // would follow a link swapped in since.
    if (path.empty()) return fail(K::InvalidPath, "empty path");
    if (path == path.root_path() || (!path.has_parent_path() && !path.has_filename()))
      return fail(K::InvalidPath, "no parent directory");
    // Tested before normalising, which would turn /work/a/.. into /work/ and so quietly name
    // another entry.
    if (path.filename() == ".." || path.filename() == ".") return fail(K::InvalidPath, "no file name");
    fs::path normal = path.lexically_normal();
    // A trailing slash leaves an empty file name; the parent path of /work/docs/ is /work/docs,
    // which has one again.
    if (!normal.has_filename()) normal = normal.parent_path();
    const fs::path name = normal.filename();
    if (name.empty() || name == ".." || name == ".") return fail(K::InvalidPath, "no file name");
    root = options.root.lexically_normal();
    if (!root.has_filename() && root != root.root_path()) root = root.parent_path();
    // The root has no parent beneath itself, so it cannot be handled as an entry. It is reported
    // as not a regular file, or with stat's error when it cannot be reached.
    if (normal == root) {
      struct stat st {};
      if (::stat(root.c_str(), &st) != 0) return os_fail(errno);
      return fail(K::NotRegularFile);
    }
    rel = normal.parent_path().lexically_relative(root);
    // A parent of /work/b gives "b" and /work itself gives ".", while /other gives "../other" and
    // is refused. Whole components are compared, so a folder named "..x" is still accepted.
    if (rel.empty() || *rel.begin() == "..") return fail(K::InvalidPath, "outside its folder");
    p.real = normal;
  }
  p.name = p.real.filename().native();
  Fd base(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.fd < 0) return os_fail(errno);
  int dfd = open_dir_beneath(base.fd, rel);
  // open_dir_beneath reports a failure as a negative errno value, hence the sign change.
  if (dfd < 0) return open_errno(-dfd);
  p.dir = Fd(dfd);
  auto sealed = sealed_folders(options);
  if (auto* missing = std::get_if<FsSafeError>(&sealed)) return *missing;
  p.sealed = std::get<SealedFolders>(std::move(sealed));
  // Judged on the folder actually opened, by identity, so a different spelling of its path makes
  // no difference.
  if (inside_any(dfd, p.sealed.ids)) return fail(K::Sealed);
  return p;
}

// The reason a write or removal of the opened parent's entry would change a
// read-only place, or nothing: the parent lies in a read-only folder, or the
// entry is a read-only name (the place's own folder opened, compared by
// identity), or a hidden entry of the folder whose hidden entries are
// read-only (or lies in one).
std::optional<std::string> read_only_reason(const Parent& p, const FsSafeOptions& options) {
  struct stat parent {};
  // The callers test whether the optional is set, not its text, so this refuses even when the
  // reason is empty.
  if (::fstat(p.dir.fd, &parent) != 0) return options.hidden_reason;
  for (const auto& place : options.read_only) {
    struct stat st {};
    if (::stat(place.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && inside_any(p.dir.fd, {dev_ino(st)}))
      return place.reason;
    // Covers places that are files or do not exist yet: for /work/notes.txt, the name must be
    // "notes.txt" and the opened parent must be the same folder as /work. The cheap name
    // comparison comes first.
    if (place.path.filename().native() != p.name) continue;
    if (::stat(place.path.parent_path().c_str(), &st) == 0 && dev_ino(st) == dev_ino(parent)) return place.reason;
  }
  const fs::path& folder = options.hidden_entries_of;
  if (folder.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  // Leaves out "." and ".." but accepts longer names such as ".git" or "...".
  const auto hidden = [](std::string_view name) { return name.size() > 1 && name[0] == '.' && name != ".."; };
  if (dev_ino(st) == dev_ino(parent) && hidden(p.name)) return options.hidden_reason;
  std::vector<DevIno> inside;
  std::error_code ec;
  // Collects the hidden subfolders by identity, then climbs from the opened parent: a write to
  // .git/hooks/x starts at hooks, reaches .git and is refused. stat follows links, so the target
  // folder of a hidden link counts too.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (hidden(it->path().filename().native()) && ::stat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      inside.push_back(dev_ino(st));
  if (inside_any(p.dir.fd, inside)) return options.hidden_reason;
  return std::nullopt;
}

// What the entry itself is, without following a link.
FsSafeError* classify_entry(const struct stat& st, FsSafeError& out) {
  if (S_ISLNK(st.st_mode))
    out = fail(K::SymlinkNotAllowed);
  else if (!S_ISREG(st.st_mode))
    out = fail(K::NotRegularFile);
  else
    return nullptr;
  return &out;
}

// Twelve hex digits from the low 48 bits of one draw, lowest digit first. The generator is per
// thread and needs no lock; O_EXCL in write_file_safe, not this function, is what rules out a
// clash.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  auto v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s.push_back(kHex[v & 15]);
  return s;
}

}  // namespace

// For Protected and SealMissing the text is fixed and leaves the detail out; a caller that wants
// the place's reason or the folder reads `detail` itself.
std::string FsSafeError::text() const {
  switch (kind) {
    case K::InvalidPath:
      return "invalid path: " + detail;
    case K::NotFound:
      return "file not found";
    case K::SymlinkNotAllowed:
      return "symlink not allowed";
    case K::NotRegularFile:
      return "not a regular file";
    case K::IdentityChanged:
      return "path identity changed during open (possible TOCTOU)";
    case K::TooLarge:
      return "file too large: " + std::to_string(size) + " bytes (max " + std::to_string(max) + ")";
    case K::Io:
      return "io error: " + detail;
    case K::Sealed:
      return "inside the application's data folder";
    case K::SealMissing:
      return "the application's data folder was not found";
    case K::Protected:
      return "a place that is read-only for the agent";
  }
  return detail;
}

SafeFile::~SafeFile() {
  if (fd_ >= 0) ::close(fd_);
}
// Leaves -1 behind so that only the new object closes the descriptor; the metadata is copied.
SafeFile::SafeFile(SafeFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), meta_(other.meta_), real_path_(std::move(other.real_path_)) {}

// An empty function removes the hook, since open_file_safe calls it only when one is set.
void set_fs_safe_open_hook(std::function<void(const fs::path&)> h) {
  std::lock_guard lock(g_hook_mu);
  hook() = std::move(h);
}

void set_fs_safe_walk_only(bool walk_only) { set_open_beneath_walk_only(walk_only); }

// Only the parent is canonicalised. The last component may not exist yet, and if it is a link it
// must remain visible to the later checks instead of being replaced by its target.
FsResult<fs::path> resolve_real_path(const fs::path& path) {
  if (path.empty()) return fail(K::InvalidPath, "empty path");
  if (path == path.root_path() || (!path.has_parent_path() && !path.has_filename()))
    return fail(K::InvalidPath, "no parent directory");
  const fs::path name = path.filename();
  if (name.empty() || name == ".." || name == ".") return fail(K::InvalidPath, "no file name");
  fs::path parent = path.parent_path();
  // A bare name such as a.txt has an empty parent, which means the current folder.
  if (parent.empty()) parent = ".";
  char buf[PATH_MAX];
  if (::realpath(parent.c_str(), buf) == nullptr) return os_fail(errno);
  return fs::path(buf) / name;
}

// Takes three looks at the file: the name before the open, the descriptor, and the name again
// afterwards. Only when all three agree is the descriptor known to be the file that the checks
// judged.
FsResult<SafeFile> open_file_safe(const fs::path& path, const FsSafeOptions& options) {
  auto parent = open_parent(path, options);
  if (!parent.ok()) return parent.error();
  Parent& p = parent.value();
  const int dfd = p.dir.fd;
  struct stat first {};
  if (::fstatat(dfd, p.name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
  FsSafeError e;
  if (classify_entry(first, e)) return e;
  // Non-blocking: a FIFO put in its place between the checks must not hang.
  int fd = ::openat(dfd, p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? fail(K::SymlinkNotAllowed) : os_fail(errno);
  Fd file(fd);
  struct stat meta {};
  if (::fstat(fd, &meta) != 0) return os_fail(errno);
  // Asked of the descriptor, so it holds for what was really opened. Entries of /proc can pass as
  // regular files, hence the extra question about the file system.
  if (!S_ISREG(meta.st_mode) || is_kernel_fs(fd)) return fail(K::NotRegularFile);
  {
    // Copied under the lock but run outside it, so a hook may itself call set_fs_safe_open_hook
    // without a deadlock.
    std::function<void(const fs::path&)> h;
    {
      std::lock_guard lock(g_hook_mu);
      h = hook();
    }
    if (h) h(p.real);
  }
  struct stat again {};
  if (::fstatat(dfd, p.name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
  if (S_ISLNK(again.st_mode)) return fail(K::SymlinkNotAllowed);
  // A file renamed over the name after the first look has another inode and ends here, as does one
  // whose size or modification time changed.
  if (!same_identity(meta, again) || !same_identity(first, meta)) return fail(K::IdentityChanged);
  if (options.single_name && meta.st_nlink > 1) return fail(K::SymlinkNotAllowed);
  // Another name of this file in the sealed folder makes it the sealed
  // folder's file, whatever this name is.
  if (meta.st_nlink > 1 && sealed_holds(p.sealed.paths, dev_ino(meta))) return fail(K::Sealed);
  if (std::find(p.sealed.files.begin(), p.sealed.files.end(), dev_ino(meta)) != p.sealed.files.end())
    return fail(K::Sealed);
  // Refuses early by the reported size; read_file_safe counts again, because the file may grow
  // after this point.
  if (options.cap && static_cast<std::uint64_t>(meta.st_size) > options.max_bytes)
    return FsSafeError{K::TooLarge, {}, static_cast<std::uint64_t>(meta.st_size), options.max_bytes};
  // Reads block from here on: the file is a regular file.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return SafeFile(file.release(), meta, p.real);
}

FsResult<SafeFile> open_folder_safe(const fs::path& path, const FsSafeOptions& options) {
  int fd = -1;
  fs::path real;
  // open_parent answers NotRegularFile for the root itself, so the root is opened directly.
  if (!options.root.empty() && path.lexically_normal() == options.root.lexically_normal()) {
    fd = ::open(options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    real = options.root;
  } else {
    auto parent = open_parent(path, options);
    if (!parent.ok()) return parent.error();
    Parent& p = parent.value();
    fd = ::openat(p.dir.fd, p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Saved because the fstatat below may overwrite errno. That second look tells a link or
      // plain file from an absent name; ENOTDIR alone would come out as NotFound.
      int e = errno;
      struct stat st {};
      if (::fstatat(p.dir.fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISLNK(st.st_mode) ? fail(K::SymlinkNotAllowed) : fail(K::NotRegularFile);
      return os_fail(e);
    }
    real = p.real;
  }
  Fd dir(fd);
  struct stat meta {};
  if (::fstat(fd, &meta) != 0) return os_fail(errno);
  return SafeFile(dir.release(), meta, real);
}

FsResult<std::string> read_file_safe(const fs::path& path, const FsSafeOptions& options) {
  auto opened = open_file_safe(path, options);
  if (!opened.ok()) return opened.error();
  const SafeFile& file = opened.value();
  std::string bytes;
  const auto reported = static_cast<std::uint64_t>(file.meta().st_size);
  bytes.reserve(options.cap ? std::min(reported, options.max_bytes) : reported);
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (options.cap) {
      // One byte past the cap tells a file that grew from one that fits.
      std::uint64_t room = options.max_bytes + 1 - bytes.size();
      if (room < want) want = static_cast<std::size_t>(room);
      if (want == 0) break;
    }
    ssize_t n = ::read(file.fd(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(K::Io, last_os_error_text());
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (options.cap && bytes.size() > options.max_bytes)
    return FsSafeError{K::TooLarge, {}, std::max<std::uint64_t>(reported, bytes.size()), options.max_bytes};
  return bytes;
}

FsResult<std::string> read_text_file_safe(const fs::path& path, const FsSafeOptions& options) {
  auto bytes = read_file_safe(path, options);
  if (!bytes.ok()) return bytes;
  const std::string& s = bytes.value();
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t at = i;
    UChar32 c = 0;
    // Moves i past one character, or past the ill-formed part with c negative. For the bytes 61 62
    // FF the failure has at = 2 and i = 3, reported as 1 byte from index 2.
    U8_NEXT(p, i, length, c);
    if (c < 0)
      return fail(K::InvalidPath, "not utf-8: invalid utf-8 sequence of " + std::to_string(i - at) +
                                      " bytes from index " + std::to_string(at));
  }
  return bytes;
}

FsResult<fs::path> write_file_safe(const fs::path& path, std::string_view bytes, const FsSafeOptions& options) {
  auto parent = open_parent(path, options);
  if (!parent.ok()) return parent.error();
  Parent& p = parent.value();
  // Comes before the temporary is made, so a refusal leaves nothing behind in the folder.
  if (auto reason = read_only_reason(p, options)) return fail(K::Protected, *reason);
  const int dfd = p.dir.fd;
  struct stat old {};
  bool existed = ::fstatat(dfd, p.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  // Only ENOENT means that the name is free; after another error it is unknown whether a file is
  // there.
  if (!existed && errno != ENOENT) return os_fail(errno);
  mode_t mode = 0666;  // narrowed by the umask for a new file
  // Concerns new names directly in that folder; a subfolder has another identity and is not
  // affected.
  if (!existed && !options.no_new_names_in.empty()) {
    struct stat folder {
    }, here{};
    if (::stat(options.no_new_names_in.c_str(), &folder) == 0 && ::fstat(dfd, &here) == 0 &&
        dev_ino(folder) == dev_ino(here))
      return fail(K::Protected, options.new_name_reason);
  }
  if (existed && std::find(p.sealed.files.begin(), p.sealed.files.end(), dev_ino(old)) != p.sealed.files.end())
    return fail(K::Sealed);
  if (existed) {
    FsSafeError e;
    if (classify_entry(old, e)) return e;
    if (options.single_name && old.st_nlink > 1) return fail(K::SymlinkNotAllowed);
    mode = old.st_mode & 07777;
  }
  // Made in the same folder because a rename cannot cross file systems. For a.txt it is
  // ".a.txt.tmp-" and twelve hex digits.
  const std::string tmp = "." + p.name + ".tmp-" + random_suffix();
  // O_EXCL makes the open fail if anything, even a link, already has this name.
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return os_fail(errno);
  Fd file(fd);
  // Every failure once the temporary exists must leave through here, or it would stay in the
  // folder. The error is built before the call, so unlinkat cannot disturb the errno it came from.
  auto abandon = [&](FsSafeError e) {
    ::unlinkat(dfd, tmp.c_str(), 0);
    return e;
  };
  // The umask narrows the mode given to openat, for example 0666 to 0644 under 022; fchmod
  // restores the old file's mode exactly.
  if (existed && ::fchmod(fd, mode) != 0) return abandon(os_fail(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so `done` carries the position on to the next round.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(fail(K::Io, last_os_error_text()));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the name pointing at contents that
  // never reached the disk.
  if (::fsync(fd) != 0) return abandon(fail(K::Io, last_os_error_text()));
  // The name must still be what was checked (or still be free).
  struct stat now {};
  bool present = ::fstatat(dfd, p.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (present && S_ISLNK(now.st_mode)) return abandon(fail(K::SymlinkNotAllowed));
  if (present != existed || (existed && !same_identity(old, now))) return abandon(fail(K::IdentityChanged));
  if (::renameat(dfd, tmp.c_str(), dfd, p.name.c_str()) != 0) return abandon(os_fail(errno));
  ::fsync(dfd);
  return p.real;
}

FsResult<fs::path> remove_file_safe(const fs::path& path, const FsSafeOptions& options) {
  auto parent = open_parent(path, options);
  if (!parent.ok()) return parent.error();
  Parent& p = parent.value();
  if (auto reason = read_only_reason(p, options)) return fail(K::Protected, *reason);
  struct stat st {};
  if (::fstatat(p.dir.fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
  FsSafeError e;
  if (classify_entry(st, e)) return e;
  // Without AT_REMOVEDIR unlinkat refuses a folder, so one put in place after the check is not
  // removed.
  if (::unlinkat(p.dir.fd, p.name.c_str(), 0) != 0) return os_fail(errno);
  return p.real;
}

}  // namespace dovize::agent
