// Work on paths beneath an approved folder without ever passing through a
// link below it.
//
// The approved folder (the root) is opened by its path; every folder below it
// is opened from that descriptor with openat2 and RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS (one O_NOFOLLOW step per
// component where the kernel lacks openat2), and the change itself (unlink,
// rename, mkdir, symlink) is made on the folder's descriptor. A folder below
// the root swapped for a link at any moment therefore leads nowhere: the call
// fails with ELOOP and nothing outside the root changes.
//
// Paths are taken lexically: `path` must lie beneath `root` when both are
// made lexically normal (the root itself is not beneath itself). The
// functions answer 0 or an errno value: EXDEV for a path outside the root or
// with a ".." component, ELOOP for a link on the way.
#pragma once

#include "core/atomic_file.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

namespace dovize {

// A descriptor closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The folder `rel` (relative and lexically normal; empty or "." for `base`
// itself) beneath the open folder `base`, never through a link. The
// descriptor (O_RDONLY | O_DIRECTORY, close-on-exec), or -errno.
int open_dir_beneath(int base, const std::filesystem::path& rel);

// Tests only: takes the O_NOFOLLOW walk as though the kernel had no openat2.
void set_open_beneath_walk_only(bool walk_only);

// Whether `path` lies lexically beneath `root` (not `root` itself).
bool lies_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// The folder that holds `path`, opened beneath `root`, and the last component.
struct BeneathParent {
  OwnedFd dir;
  std::string name;
};
int open_parent_beneath(const std::filesystem::path& root, const std::filesystem::path& path, BeneathParent& out);

// Removes one file or link (never what a link points to, never a folder).
int unlink_beneath(const std::filesystem::path& root, const std::filesystem::path& path);
// renameat2 between two paths beneath `root`; `flags` as renameat2's
// (RENAME_NOREPLACE, done as rename_no_replace_at does it).
int rename_beneath(const std::filesystem::path& root, const std::filesystem::path& from,
                   const std::filesystem::path& to, unsigned flags = 0);
// Renames `from` to `to` only when `to` is free (EEXIST otherwise):
// renameat2 with RENAME_NOREPLACE, or where the file system has no such
// rename (FUSE and network file systems answer EINVAL), an empty file or
// folder made exclusively to hold the name, which the rename then replaces.
// 0 or the errno.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);
// Removes a folder with everything in it, or a single file or link; links
// inside are removed, never followed. A missing path is success.
int remove_tree_beneath(const std::filesystem::path& root, const std::filesystem::path& path);
// Creates `path` and every missing folder between it and `root` (new folders
// get `mode`); an existing folder is success, a link on the way is ELOOP.
int make_dirs_beneath(const std::filesystem::path& root, const std::filesystem::path& path, mode_t mode = 0700);
// A new folder named `prefix` + 6 random characters inside `folder` (beneath
// `root`), 0700, as mkdtemp makes one; its path in `made`.
int make_temp_dir_beneath(const std::filesystem::path& root, const std::filesystem::path& folder,
                          const std::string& prefix, std::filesystem::path& made);
// Creates the link `path` with the content `target` (the target is not
// looked at).
int symlink_beneath(const std::filesystem::path& target, const std::filesystem::path& root,
                    const std::filesystem::path& path);

// The atomic writer of core/atomic_file.hpp with the file's folder opened
// beneath `root`: the temporary file, the rename (or link) and the flush act
// on that open folder only (`options.rename_file` is not used). A link on the
// way, or a path outside `root`, fails at the create_temp step (ELOOP, EXDEV).
std::optional<AtomicWriteError> replace_file_atomic_beneath(const std::filesystem::path& root,
                                                            const std::filesystem::path& path, std::string_view bytes,
                                                            const AtomicWriteOptions& options = {});
// Its generic form: the failure's text() as the error.
Status write_file_atomic_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                 std::string_view bytes, const AtomicWriteOptions& options = {});
// append_line with the file opened beneath `root` (its last component not
// followed either).
std::optional<AppendLineError> append_line_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                                   std::string_view line);

}  // namespace dovize
