#include "agent/tools/sandbox_placeholders.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

// The mark of the app's on a placeholder: the process that made it.
constexpr const char* kPlaceholderMark = "user.dovize.placeholder";

// This process as a mark names it: its id and its start time.
std::string own_mark() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  // The name in parentheses may hold spaces: the fields after it count.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // The start time is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return std::to_string(::getpid()) + ":" + field;
  return {};
}

// A lock of the whole file on `fd`, of `type` (F_RDLCK, F_WRLCK), not
// waited for.
bool lock(int fd, short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// Whether anyone holds a lock on the file open at `fd`.
bool locked_by_anyone(int fd) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

bool marked(int fd) {
  char mark[64];
  return ::fgetxattr(fd, kPlaceholderMark, mark, sizeof mark) > 0;
}

// An empty regular file of this user: another user's file at the name, in a
// folder anyone writes, is never taken for one of ours.
bool empty_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == ::geteuid();
}

// Whether `path` still names the file open at `fd`.
bool names(const fs::path& path, int fd) {
  struct stat at {
  }, open{};
  return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &open) == 0 && at.st_dev == open.st_dev &&
         at.st_ino == open.st_ino;
}

// A new empty file for `path`, marked and read-locked, not yet under its
// name: unnamed where the file system makes such files, else under a
// passing name beside it.
int made_for(const fs::path& path, std::string& passing) {
  int fd = ::open(path.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    passing = (path.parent_path() / ("." + path.filename().string() + ".dovize-XXXXXX")).string();
    fd = ::mkostemp(passing.data(), O_CLOEXEC);
  }
  if (fd < 0) return -1;
  // Unmarked where the file system keeps no marks: then it is known by its
  // locks alone, and one left by a killed call stays.
  static const std::string mark = own_mark();
  if (!mark.empty()) ::fsetxattr(fd, kPlaceholderMark, mark.data(), mark.size(), 0);
  if (!lock(fd, F_RDLCK)) {
    if (!passing.empty()) ::unlink(passing.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// The empty file open at `fd` (which is closed) opened again for writing,
// as a write lock needs; -1 when it is no empty file.
int for_writing(int fd) {
  const int again = empty_file(fd) ? ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC) : -1;
  ::close(fd);
  return again;
}

// Removes the placeholder at `path` open for writing at `fd` when no one
// else holds it; the descriptor is closed.
void remove_unheld(const fs::path& path, int fd) {
  if (lock(fd, F_WRLCK) && empty_file(fd) && names(path, fd)) ::unlink(path.c_str());
  ::close(fd);
}

}  // namespace

Placeholders::~Placeholders() {
  for (const auto& held : held_) remove_unheld(held.path, held.fd);
}

bool Placeholders::hold(const fs::path& path) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // One there already: a call's that runs (it holds a lock), or one
    // being let go, then tried again.
    if (int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      if (!(empty_file(fd) && (marked(fd) || locked_by_anyone(fd)))) {
        ::close(fd);
        return false;
      }
      if ((fd = for_writing(fd)) < 0) return false;
      if (lock(fd, F_RDLCK) && names(path, fd)) {
        held_.push_back({path, fd});
        return true;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (errno != ENOENT) return false;
    std::string passing;
    const int fd = made_for(path, passing);
    if (fd < 0) return false;
    const std::string open_file = "/proc/self/fd/" + std::to_string(fd);
    const bool linked = passing.empty()
                            ? ::linkat(AT_FDCWD, open_file.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0
                            : ::link(passing.c_str(), path.c_str()) == 0;
    const int linked_errno = errno;
    if (!passing.empty()) ::unlink(passing.c_str());
    if (linked) {
      held_.push_back({path, fd});
      return true;
    }
    ::close(fd);
    // Another call made one first: joined on the next turn.
    if (linked_errno != EEXIST) return false;
  }
  return false;
}

bool Placeholders::is_placeholder(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool is = empty_file(fd) && (marked(fd) || locked_by_anyone(fd));
  ::close(fd);
  return is;
}

void Placeholders::clear_stale(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (!marked(fd)) {
    ::close(fd);
    return;
  }
  if ((fd = for_writing(fd)) >= 0) remove_unheld(path, fd);
}

}  // namespace dovize::agent
