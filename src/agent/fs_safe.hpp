// File access for the agent's tools on the file's real location. The
// parent folder is opened beneath a descriptor of the approved root with
// openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS; a
// component-by-component O_NOFOLLOW walk where the kernel lacks openat2), and
// every later step works on that open folder, so a folder swapped for a link
// at any moment cannot lead outside the root. Only regular files on ordinary
// file systems are opened; a file whose (device, inode, size, mtime) changes
// between the check and the open is refused. Writes replace the file
// atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <variant>
#include <vector>

namespace dovize::agent {

struct FsSafeError {
  enum class Kind {
    InvalidPath,
    NotFound,
    SymlinkNotAllowed,
    NotRegularFile,
    IdentityChanged,
    TooLarge,
    Io,
    Sealed,       // the file or its folder belongs to a sealed folder
    SealMissing,  // the sealed folder is not where it belongs: nothing can be told apart from it
    Protected,    // a write or removal of a read-only place (detail: the place's reason)
  };
  Kind kind = Kind::Io;
  std::string detail;  // InvalidPath: the reason; Io: the system's text; SealMissing: the folder
  std::uint64_t size = 0, max = 0;
  std::string text() const;
};

template <class T>
class FsResult {
 public:
  FsResult(T value) : v_(std::move(value)) {}            // NOLINT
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
  // The approved root: the path must lie lexically beneath it and is opened
  // from a descriptor of it without following any link below it. The path is
  // taken as the caller resolved it (no second canonicalisation). Empty: the
  // parent folder is canonicalised and opened beneath "/" the same way.
  std::filesystem::path root{};
  // A folder that nothing opened may belong to: an opened folder inside it
  // (whatever path led there), or a file read whose other name lies in it
  // (a hard link), is refused as Sealed. It must exist: when it cannot be
  // found (renamed, say, with its parent) every call is SealMissing.
  std::filesystem::path sealed{};
  // The sealed folder's identity (device, inode) as first found: another
  // folder at its path counts as missing.
  std::optional<std::pair<dev_t, ino_t>> sealed_id{};
  // More folders sealed the same way while they exist; a regular file
  // among them (a second mount of a sealed folder's file) is refused
  // whatever path leads to it.
  std::vector<std::filesystem::path> also_sealed{};
  // Places that writes and removals leave alone (Protected, with the
  // place's `reason` as the error's detail): a folder and everything inside
  // it, whatever path leads there, or one name in its folder, which need not
  // exist.
  struct ReadOnly {
    std::filesystem::path path;
    std::string reason;
  };
  std::vector<ReadOnly> read_only{};
  // A folder whose hidden entries (every name that starts with a dot,
  // existing or not, and everything inside one) are read-only the same way,
  // with the reason `hidden_reason`.
  std::filesystem::path hidden_entries_of{};
  std::string hidden_reason{};
  // A folder in which no new name is made (Protected, with
  // `new_name_reason`); its existing files stay writable.
  std::filesystem::path no_new_names_in{};
  std::string new_name_reason{};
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
FsResult<std::filesystem::path> remove_file_safe(const std::filesystem::path& path, const FsSafeOptions& options = {});

// Opens a folder (never through a link, the last component included) for
// listing: the descriptor is the folder's, opened O_RDONLY | O_DIRECTORY.
// The root itself opens as itself; anything but a folder in its place is
// NotRegularFile.
FsResult<SafeFile> open_folder_safe(const std::filesystem::path& path, const FsSafeOptions& options = {});

// Tests only: runs between opening a file and checking its identity again.
void set_fs_safe_open_hook(std::function<void(const std::filesystem::path&)> hook);
// Tests only: takes the O_NOFOLLOW walk as though the kernel had no openat2.
void set_fs_safe_walk_only(bool walk_only);

}  // namespace dovize::agent
