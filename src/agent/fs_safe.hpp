// File access for the agent's tools on the file's real location: the
// parent folder is canonicalised and opened once, and every step works
// relative to that open folder without following a link in the last
// component. Only regular files on ordinary file systems are opened; a file
// whose (device, inode, size, mtime) changes between the check and the open
// is refused. Writes replace the file atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <variant>

namespace dovize::agent {

struct FsSafeError {
  enum class Kind { InvalidPath, NotFound, SymlinkNotAllowed, NotRegularFile, IdentityChanged, TooLarge, Io };
  Kind kind = Kind::Io;
  std::string detail;  // InvalidPath: the reason; Io: the system's text
  std::uint64_t size = 0, max = 0;
  std::string text() const;
};

template <class T>
class FsResult {
 public:
  FsResult(T value) : v_(std::move(value)) {}          // NOLINT
  FsResult(FsSafeError error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const FsSafeError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, FsSafeError> v_;
};

struct FsSafeOptions {
  bool cap = false;
  std::uint64_t max_bytes = 0;
  // A file with more than one name counts as a link: in a store, a second
  // name would reach a file elsewhere.
  bool single_name = false;
};

class SafeFile {
 public:
  SafeFile(int fd, struct stat meta, std::filesystem::path real_path)
      : fd_(fd), meta_(meta), real_path_(std::move(real_path)) {}
  ~SafeFile();
  SafeFile(SafeFile&& other) noexcept;
  SafeFile& operator=(SafeFile&&) = delete;
  SafeFile(const SafeFile&) = delete;

  int fd() const { return fd_; }
  const struct stat& meta() const { return meta_; }
  const std::filesystem::path& real_path() const { return real_path_; }

 private:
  int fd_;
  struct stat meta_;
  std::filesystem::path real_path_;
};

// The canonical parent folder joined with the last component as written.
FsResult<std::filesystem::path> resolve_real_path(const std::filesystem::path& path);

FsResult<SafeFile> open_file_safe(const std::filesystem::path& path, const FsSafeOptions& options = {});
// The bytes; with the cap on, reading stops once more than the maximum came
// (TooLarge), whatever size the file reported.
FsResult<std::string> read_file_safe(const std::filesystem::path& path, const FsSafeOptions& options = {});
// The same, refused as InvalidPath "not utf-8: ..." when the bytes are not UTF-8.
FsResult<std::string> read_text_file_safe(const std::filesystem::path& path, const FsSafeOptions& options = {});
// Replaces (or creates) the file atomically: a temporary beside it with the
// old mode, flushed, renamed over it, the folder flushed. Returns the real path.
FsResult<std::filesystem::path> write_file_safe(const std::filesystem::path& path, std::string_view bytes,
                                                const FsSafeOptions& options = {});
// Removes one regular file (never a link's target). Returns the real path.
FsResult<std::filesystem::path> remove_file_safe(const std::filesystem::path& path);

// Tests only: runs between opening a file and checking its identity again.
void set_fs_safe_open_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace dovize::agent
