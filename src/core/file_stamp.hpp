// What tells one version of a stored file from another without reading it:
// device, inode, size, and modification and change times to the nanosecond.
// A kept copy of a file's content stands for the file while its stamp is the
// same. The file times advance in ticks of the kernel's coarse clock, so a
// file changed again within the tick of its last change can keep its stamp:
// a stamp taken that soon after the change is not settled, and a copy made
// under it is read again the next time.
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
// Whether the file's last change lies far enough behind now (100 ms).
bool file_stamp_settled(const FileStamp& stamp);

}  // namespace dovize
