// What tells one version of a stored file from another without reading it:
// device, inode, size, and modification and change times to the nanosecond.
// A kept copy of a file's content stands for the file while its stamp is the
// same. The file times advance in ticks of the kernel's coarse clock, so a
// file changed again within the tick of its last change can keep its stamp:
// a stamp taken that soon after the change is not settled, and a copy made
// under it is read again the next time.
//
// Some file systems keep whole seconds only (ext4 with small inodes, many
// network homes) or two (FAT): there a change a moment after another keeps
// the stamp for up to that long. A stamp tells its own step: times that are
// whole seconds come from such a file system (on one that keeps nanoseconds
// both times of a stamp fall on a whole second next to never), and the
// stamp settles only that much later.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace dovize {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp_of(const struct stat& st);
// The stamp of the file a path names (links followed); none when it cannot
// be looked up.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The step of the file times a stamp's file system keeps, as its times show:
// 2 s or 1 s for times of whole (even) seconds, else 0 (finer than the
// kernel's tick).
std::int64_t file_stamp_step_ns(const FileStamp& stamp);
// Whether the stamp comes from a file system that keeps whole seconds only:
// one where a change within the second of another cannot show.
bool file_stamp_coarse(const FileStamp& stamp);
// Whether the file's last change lies far enough behind now: its step and a
// tick of the kernel's clock (100 ms).
bool file_stamp_settled(const FileStamp& stamp);

}  // namespace dovize
