/*
 * Resolves and creates the per-user data folder, writes owner-only files and compares paths by
 * their spelling. The folder path comes from the environment or the password database, and both
 * folder-creating overloads pass a normalized path to one recursive helper. That helper reports
 * failure through errno, so its callers must read errno before making another system call.
 */
#include "core/paths.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/os_error.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace dovize {
namespace {

bool is_absolute_text(const char* v) { return v != nullptr && v[0] == '/'; }

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (is_absolute_text(home)) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // When sysconf gives no size, the buffer starts at 16384 bytes; ERANGE then doubles it until it
  // reaches 1 MiB. An unknown user leaves `found` null, and a home that is not absolute counts as
  // none.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found != nullptr && is_absolute_text(found->pw_dir)) return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

// stat follows links, so a link to a folder counts as a folder.
bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with 0700 for new folders; errno describes a failure.
bool make_dirs(const std::filesystem::path& path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // The leaf is tried first, so parents are visited only on ENOENT: for /a/b/c with only /a
  // present, the nested call makes /a/b and then c is tried again.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  int e = errno;
  if (e == ENOENT) {
    auto parent = path.parent_path();
    // A bare relative name has an empty parent and the root is its own parent; either ends the
    // recursion.
    if (parent != path && !parent.empty()) {
      if (!make_dirs(parent)) return false;
      if (::mkdir(path.c_str(), 0700) == 0) return true;
      e = errno;
    }
  }
  if (is_dir(path)) return true;  // already there, or made by someone else meanwhile
  // The stat in is_dir may have changed errno, so the mkdir error is put back for the caller.
  errno = e;
  return false;
}

}  // namespace

Result<std::filesystem::path> config_dir_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (is_absolute_text(xdg)) {
    base = xdg;
  } else if (auto home = home_dir()) {
    base = *home / ".config";
  } else {
    return err("Failed to get config directory");
  }
  return base / kDataFolderName;
}

Result<std::filesystem::path> config_dir() {
  DOVIZE_TRY_ASSIGN(auto dir, config_dir_path());
  if (auto made = create_private_dir(dir); !made.ok()) return err("Failed to create config directory: " + made.error());
  return dir;
}

Status create_private_dir(const std::filesystem::path& path) {
  // Trailing separators would make the last component look empty.
  auto clean = path.lexically_normal();
  // For "/a/b/" the file name is empty and the parent is "/a/b"; "/" is left alone.
  if (!clean.has_filename() && clean.has_parent_path() && clean != clean.root_path()) clean = clean.parent_path();
  if (!make_dirs(clean)) return err("Failed to create private directory: " + last_os_error_text());
  return ok_status();
}

void create_private_dir(const std::filesystem::path& path, std::error_code& ec) {
  auto clean = path.lexically_normal();
  if (!clean.has_filename() && clean.has_parent_path() && clean != clean.root_path()) clean = clean.parent_path();
  if (make_dirs(clean))
    ec.clear();
  else
    ec = std::error_code(errno, std::generic_category());
}

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err("Failed to open private file: " + last_os_error_text());
  // A file that existed before keeps its rights unless changed here.
  if (::fchmod(fd, 0600) != 0)
    log::warn("[Paths] could not restrict access to {}: {}", path.string(), last_os_error_text());
  Status result = ok_status();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = err("Failed to write private file: " + last_os_error_text());
      break;
    }
    // write may accept fewer bytes than asked: after 4 of 10, the next round sends the remaining
    // 6.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // A failed write skips the sync, so the first error is the one returned; empty input skips the
  // loop above but is still synced.
  if (result.ok()) {
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      result = err("Failed to sync private file: " + last_os_error_text());
      break;
    }
  }
  ::close(fd);
  return result;
}

// Part by part on the spellings themselves (many callers ask it for every
// entry of a listing): separators in a row count as one, and a trailing
// one of `outer` as none.
bool path_lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const std::string& a = inner.native();
  const std::string& b = outer.native();
  if (b.empty()) return true;
  // An absolute path never lies within a relative one, nor the reverse.
  if ((!a.empty() && a.front() == '/') != (b.front() == '/')) return false;
  const auto skip = [](const std::string& s, std::size_t& at) {
    while (at < s.size() && s[at] == '/') ++at;
  };
  std::size_t i = 0, j = 0;
  skip(a, i);
  skip(b, j);
  while (j < b.size()) {
    if (i >= a.size()) return false;
    const std::size_t a_end = std::min(a.find('/', i), a.size());
    const std::size_t b_end = std::min(b.find('/', j), b.size());
    // Whole parts must match, so /ab is not within /a although the text starts alike.
    if (a_end - i != b_end - j || a.compare(i, a_end - i, b, j, b_end - j) != 0) return false;
    i = a_end;
    j = b_end;
    skip(a, i);
    skip(b, j);
  }
  return true;
}

}  // namespace dovize
