#include "core/atomic_file.hpp"
#include "core/atomic_file_writer.hpp"
#include "core/deferred_flush.hpp"

#include "core/beneath.hpp"
#include "core/heap.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

namespace dovize {
namespace {

constexpr int kMaxTempAttempts = 65536;

std::string random_name_part() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out(6, 'x');
  for (char& c : out) c = kChars[pick(rng)];
  return out;
}

// Writes all of `bytes`, retrying partial writes; errno is left set on failure.
bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Removes the temporary file unless released; the name goes before the lock.
// `dir` is the folder the names are taken in: AT_FDCWD with whole paths, or
// an open folder with bare names.
struct TempGuard {
  int dir = AT_FDCWD;
  std::filesystem::path path;  // as the error texts show it
  std::string name;            // as the calls take it
  int fd = -1;
  bool armed = true;
  ~TempGuard() {
    if (armed) ::unlinkat(dir, name.c_str(), 0);
    if (fd >= 0) ::close(fd);
  }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` (in `dir`) still names the file open as `fd`.
bool names_open_file(int dir, const std::string& name, int fd) {
  struct stat by_name {
  }, by_fd{};
  return ::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &by_fd) == 0 &&
         same_file(by_name, by_fd);
}

bool names_open_file(const std::filesystem::path& path, int fd) { return names_open_file(AT_FDCWD, path.string(), fd); }

bool lock_exclusive(int fd, bool wait) {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A file system that has no hard links (vfat, exFAT, some network file
// systems) refuses link(2) with one of these.
bool links_unsupported(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; }

// Gives the flushed temporary file `temp` the name `target` only when that
// name is free (EEXIST otherwise), never exposing a partly written file: a
// hard link where the file system has them, else a rename that refuses to
// replace. 0 or the errno; on success the temporary name is gone.
int move_into_free_name(int dir, const std::string& temp, const std::string& target) {
  if (::linkat(dir, temp.c_str(), dir, target.c_str(), 0) == 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    return 0;
  }
  if (!links_unsupported(errno)) return errno;
  return rename_no_replace_at(dir, temp.c_str(), dir, target.c_str());
}

std::mutex& moment_hook_lock() {
  static std::mutex lock;
  return lock;
}
ReplaceMomentHook& moment_hook() {
  static ReplaceMomentHook hook;
  return hook;
}
std::atomic<bool> g_moment_hook_set{false};

void hold_moment(ReplaceMoment moment, int dir, const std::string& target) {
  if (!g_moment_hook_set.load(std::memory_order_acquire)) return;
  ReplaceMomentHook hook;
  {
    std::lock_guard lock(moment_hook_lock());
    hook = moment_hook();
  }
  if (!hook) return;
  // The hook is told the target's whole path.
  std::filesystem::path whole = target;
  if (dir != AT_FDCWD) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    std::error_code ec;
    whole = std::filesystem::read_symlink(link, ec) / target;
  }
  hook(moment, whole);
}

// Gives the flushed temporary file `temp` (open as `fd`) the name `target`
// while `still_current` holds for what the name holds (see
// replace_file_atomic_if_current). 0, ESTALE when it does not hold, or the
// errno; on success the temporary name is gone. `keep_temp` is set when the
// temporary name no longer holds the file written (it holds one this write
// did not make, which must stay).
int move_over_current(int dir, const std::string& temp, const std::string& target, int fd,
                      const StillCurrent& still_current, bool& keep_temp) {
  struct stat named {};
  const bool present = ::fstatat(dir, target.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT) return errno;
  if (!still_current(present ? &named : nullptr, CurrentLook::before_rename)) return ESTALE;
  if (!present) {
    const int e = rename_no_replace_at(dir, temp.c_str(), dir, target.c_str());
    return e == EEXIST ? ESTALE : e;
  }
  if (::renameat2(dir, temp.c_str(), dir, target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    return ::renameat(dir, temp.c_str(), dir, target.c_str()) == 0 ? 0 : errno;
  }
  hold_moment(ReplaceMoment::swapped, dir, target);
  // The file swapped out is under the temporary name now.
  struct stat out {};
  if (::fstatat(dir, temp.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && still_current(&out, CurrentLook::swapped_out)) {
    ::unlinkat(dir, temp.c_str(), 0);
    return 0;
  }
  // Undone only while the name holds the file written: a file another
  // program put there since stays, and so does the one taken out of place.
  if (!names_open_file(dir, target, fd)) {
    log::warn("[AtomicFile] another program replaced {} during the save; its file is kept", target);
    keep_temp = true;
    return ESTALE;
  }
  if (::renameat2(dir, temp.c_str(), dir, target.c_str(), RENAME_EXCHANGE) != 0) {
    log::warn("[AtomicFile] could not put back the file another program wrote: {}", last_os_error_text());
    keep_temp = true;
    return 0;
  }
  keep_temp = !names_open_file(dir, temp, fd);
  return ESTALE;
}

}  // namespace

void set_replace_moment_hook(ReplaceMomentHook hook) {
  std::lock_guard lock(moment_hook_lock());
  g_moment_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  moment_hook() = std::move(hook);
}

std::string random_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string AtomicWriteError::text() const {
  switch (step) {
    case AtomicWriteStep::no_parent:
      return "Path has no parent directory";
    case AtomicWriteStep::create_temp:
      return "Failed to create temporary file: " + detail;
    case AtomicWriteStep::write:
      return "Failed to write temporary file: " + detail;
    case AtomicWriteStep::sync:
      return "Failed to sync temporary file: " + detail;
    case AtomicWriteStep::rename:
      return "Failed to replace file atomically: " + detail;
  }
  return detail;
}

namespace {

// Both forms: `beneath` empty works by path.
std::optional<AtomicWriteError> replace_atomic(const std::filesystem::path& beneath_root,
                                               const std::filesystem::path& path, const ContentWriter& write_content,
                                               const AtomicWriteOptions& options,
                                               const StillCurrent& still_current = {},
                                               AtomicFlush flush_mode = AtomicFlush::now) {
  if (path.empty() || !path.has_filename()) return AtomicWriteError{AtomicWriteStep::no_parent, {}, {}};
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string prefix = options.temp_prefix.empty() ? "." + path.stem().string() + "." : options.temp_prefix;
  auto temp_name = [&] {
    if (!options.temp_name.empty()) return options.temp_name;
    return options.uuid_temp_name ? "." + random_uuid_v4() + options.temp_suffix
                                  : prefix + random_name_part() + options.temp_suffix;
  };

  // Beneath a folder, every name is taken in the folder opened beneath it.
  const bool beneath = !beneath_root.empty();
  BeneathParent parent;
  if (beneath) {
    if (const int e = open_parent_beneath(beneath_root, path, parent))
      return AtomicWriteError{AtomicWriteStep::create_temp, os_error_text(e), folder / temp_name()};
  }
  const int dir = beneath ? parent.dir.get() : AT_FDCWD;
  const std::string target = beneath ? parent.name : path.string();
  auto call_name = [&](const std::filesystem::path& temp) {
    return beneath ? temp.filename().string() : temp.string();
  };

  TempGuard temp;
  temp.dir = dir;
  if (!options.temp_name.empty()) {
    temp.path = folder / options.temp_name;
    temp.name = call_name(temp.path);
    temp.fd = ::openat(dir, temp.name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (temp.fd < 0) {
      temp.armed = false;
      return AtomicWriteError{AtomicWriteStep::create_temp, last_os_error_text(), {}};
    }
  }
  for (int attempt = 0; temp.fd < 0; ++attempt) {
    if (attempt == kMaxTempAttempts)
      return AtomicWriteError{AtomicWriteStep::create_temp, "too many temporary files exist", {}};
    temp.path = folder / temp_name();
    temp.name = call_name(temp.path);
    temp.fd = ::openat(dir, temp.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (temp.fd < 0) {
      if (errno == EEXIST) continue;
      temp.armed = false;  // nothing was created
      return AtomicWriteError{AtomicWriteStep::create_temp, last_os_error_text(), temp.path};
    }
    // Held until the rename: the mark of a save in progress for the start-up
    // clean-up of another process.
    if (!lock_exclusive(temp.fd, true))
      return AtomicWriteError{AtomicWriteStep::create_temp, last_os_error_text(), temp.path};
    // A clean-up that locked the new file before us has removed it: take another name.
    if (names_open_file(dir, temp.name, temp.fd)) break;
    ::close(temp.fd);
    temp.fd = -1;
  }
  // The creation mode is filtered by the umask; set the rights exactly.
  if (::fchmod(temp.fd, options.mode) != 0)
    return AtomicWriteError{AtomicWriteStep::create_temp, last_os_error_text(), temp.path};
  if (const int e = write_content(temp.fd))
    return AtomicWriteError{AtomicWriteStep::write, os_error_text(e) + " at path " + quoted(temp.path), temp.path};
  if (options.before_move) options.before_move(temp.fd);
  const bool flush = flush_mode == AtomicFlush::now;
  if (flush && !sync_fd(temp.fd)) return AtomicWriteError{AtomicWriteStep::sync, last_os_error_text(), temp.path};
  // The lock is held through the rename (or link) and released after it.
  if (still_current) {
    bool keep_temp = false;
    const int e = move_over_current(dir, temp.name, target, temp.fd, still_current, keep_temp);
    if (keep_temp) temp.armed = false;
    if (e != 0) return AtomicWriteError{AtomicWriteStep::rename, os_error_text(e), temp.path};
    hold_moment(ReplaceMoment::placed, dir, target);
  } else if (options.no_replace) {
    if (const int e = move_into_free_name(dir, temp.name, target))
      return AtomicWriteError{AtomicWriteStep::rename, os_error_text(e), temp.path};
  } else if (!beneath && options.rename_file != nullptr) {
    if (options.rename_file(temp.path.c_str(), path.c_str()) != 0)
      return AtomicWriteError{AtomicWriteStep::rename, last_os_error_text(), temp.path};
  } else if (::renameat(dir, temp.name.c_str(), dir, target.c_str()) != 0) {
    return AtomicWriteError{AtomicWriteStep::rename, last_os_error_text(), temp.path};
  }
  temp.armed = false;
  if (options.placed != nullptr && ::fstat(temp.fd, options.placed) != 0) *options.placed = {};
  ::close(temp.fd);  // releases the lock
  temp.fd = -1;
  if (!flush) return std::nullopt;

  // The new name is in place; flush the folder so the rename survives a crash.
  // A failure here cannot undo the replace, so it is only logged.
  if (beneath) {
    if (!sync_fd(dir)) log::warn("[AtomicFile] could not flush folder {}: {}", folder.string(), last_os_error_text());
    return std::nullopt;
  }
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || !sync_fd(dir_fd))
    log::warn("[AtomicFile] could not flush folder {}: {}", folder.string(), last_os_error_text());
  if (dir_fd >= 0) ::close(dir_fd);
  return std::nullopt;
}

// The content writer of a text held whole.
ContentWriter all_of(std::string_view bytes) {
  return [bytes](int fd) { return write_all(fd, bytes) ? 0 : errno; };
}

}  // namespace

std::optional<AtomicWriteError> replace_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                    const AtomicWriteOptions& options) {
  return replace_atomic({}, path, all_of(bytes), options);
}

std::optional<AtomicWriteError> replace_file_atomic_with(const std::filesystem::path& path,
                                                         const ContentWriter& write_content,
                                                         const AtomicWriteOptions& options) {
  return replace_atomic({}, path, write_content, options);
}

std::optional<AtomicWriteError> replace_file_atomic_if_current(const std::filesystem::path& path,
                                                               const ContentWriter& write_content,
                                                               const StillCurrent& still_current,
                                                               const AtomicWriteOptions& options) {
  return replace_atomic({}, path, write_content, options, still_current);
}

std::optional<AtomicWriteError> replace_file_atomic_beneath(const std::filesystem::path& root,
                                                            const std::filesystem::path& path, std::string_view bytes,
                                                            const AtomicWriteOptions& options) {
  if (root.empty()) return AtomicWriteError{AtomicWriteStep::create_temp, os_error_text(EXDEV), {}};
  return replace_atomic(root, path, all_of(bytes), options);
}

Status write_file_atomic_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                 std::string_view bytes, const AtomicWriteOptions& options) {
  if (auto failure = replace_file_atomic_beneath(root, path, bytes, options)) return err(failure->text());
  return ok_status();
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  if (auto failure = replace_file_atomic(path, bytes, options)) return err(failure->text());
  return ok_status();
}

namespace {

Status flush_opened(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ok_status();
    return err(last_os_error_text());
  }
  const bool synced = sync_fd(fd);
  const std::string failure = synced ? std::string() : last_os_error_text();
  ::close(fd);
  if (!synced) return err(failure);
  return ok_status();
}

}  // namespace

Status write_file_atomic_unflushed(const std::filesystem::path& path, std::string_view bytes) {
  if (auto failure = replace_atomic({}, path, all_of(bytes), {}, {}, AtomicFlush::by_caller))
    return err(failure->text());
  return ok_status();
}

Status flush_to_disk(const std::filesystem::path& file) {
  return flush_opened(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

Status flush_folder_to_disk(const std::filesystem::path& folder) {
  return flush_opened(folder, O_RDONLY | O_DIRECTORY);
}

namespace {

// Appends to the open file `fd` (closed here).
std::optional<AppendLineError> append_to(int fd, std::string_view line);

}  // namespace

std::optional<AppendLineError> append_line(const std::filesystem::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return AppendLineError{true, last_os_error_text()};
  return append_to(fd, line);
}

std::optional<AppendLineError> append_line_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                                   std::string_view line) {
  BeneathParent parent;
  if (const int e = root.empty() ? EXDEV : open_parent_beneath(root, path, parent))
    return AppendLineError{true, os_error_text(e)};
  int fd = ::openat(parent.dir.get(), parent.name.c_str(),
                    O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return AppendLineError{true, last_os_error_text()};
  return append_to(fd, line);
}

namespace {

std::optional<AppendLineError> append_to(int fd, std::string_view line) {
  std::string chunk;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string text = last_os_error_text();
    ::close(fd);
    return AppendLineError{true, text};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return AppendLineError{true, std::string(kNotRegularFileText)};
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') chunk += '\n';
  }
  chunk.append(line);
  chunk += '\n';
  const bool written = write_all(fd, chunk);
  std::string text = written ? std::string() : last_os_error_text();
  ::close(fd);
  if (!written) return AppendLineError{false, text};
  return std::nullopt;
}

}  // namespace

Status append_line_to_file(const std::filesystem::path& path, std::string_view line) {
  if (auto failure = append_line(path, line)) return err(failure->detail);
  return ok_status();
}

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "." + a lower-case hyphenated UUID + ".tmp".
bool is_uuid_temp_name(std::string_view name) {
  if (name.size() != 1 + 36 + 4 || name.front() != '.' || !name.ends_with(".tmp")) return false;
  const std::string_view uuid = name.substr(1, 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? uuid[i] != '-' : !is_lower_hex(uuid[i])) return false;
  }
  return true;
}

// "." stem "." six of A-Z a-z 0-9 ".tmp", with a stem of at least one byte.
bool is_stem_temp_name(std::string_view name) {
  constexpr std::size_t kTail = 1 + 6 + 4;
  if (name.size() < 1 + 1 + kTail || name.front() != '.' || !name.ends_with(".tmp")) return false;
  const std::size_t random_at = name.size() - 4 - 6;
  if (name[random_at - 1] != '.') return false;
  for (std::size_t i = random_at; i < random_at + 6; ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Removes the file when it is our own regular file that no writer holds.
bool remove_if_orphaned(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool removed = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && lock_exclusive(fd, false) &&
      names_open_file(path, fd))
    removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

}  // namespace

bool is_atomic_temp_name(std::string_view name) { return is_stem_temp_name(name) || is_uuid_temp_name(name); }

std::size_t remove_orphaned_temp_files(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    if (is_atomic_temp_name(path.filename().string()) && remove_if_orphaned(path)) ++removed;
  }
  if (removed > 0)
    log::info("[AtomicFile] Removed {} temporary file(s) left by interrupted saves in {}", removed, folder.string());
  return removed;
}

std::size_t remove_orphaned_temp_files_in_tree(const std::filesystem::path& root) {
  std::size_t removed = 0;
  std::error_code ec;
  // Links are not followed: only the folders of this tree are cleared.
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                   ec);
  for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    if (is_atomic_temp_name(path.filename().string()) && remove_if_orphaned(path)) ++removed;
  }
  if (removed > 0)
    log::info("[AtomicFile] Removed {} temporary file(s) left by interrupted saves under {}", removed, root.string());
  return removed;
}

Result<int> open_stored_file(const std::filesystem::path& path) {
  // Opened without blocking, so a named pipe in the file's place answers at
  // once instead of waiting for a writer that never comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return err(last_os_error_text());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string text = last_os_error_text();
    ::close(fd);
    return err(text);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
    return err(std::string(kNotRegularFileText));
  }
  // Reads of a regular file block as usual from here on.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

namespace {

// The rest of an open file, from its offset to its end.
Result<std::string> read_open_file(int fd) {
  // Read straight into a text of the file's size (and a byte, to meet the
  // end), so a large file is neither copied through a buffer nor grown step
  // by step.
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    advise_large_pages(out);
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
  }
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 65536));
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  DOVIZE_TRY_ASSIGN(const int fd, open_stored_file(path));
  auto text = read_open_file(fd);
  ::close(fd);
  return text;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  DOVIZE_TRY_ASSIGN(auto text, read_file(path));
  if (!unicode::is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
  return text;
}

}  // namespace dovize
