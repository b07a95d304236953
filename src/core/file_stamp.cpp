#include "core/file_stamp.hpp"

#include <time.h>

#include <algorithm>

namespace dovize {

namespace {

constexpr std::int64_t kSettleNs = 100'000'000;

std::int64_t ns_of(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

FileStamp file_stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_stamp_of(st);
}

bool file_stamp_settled(const FileStamp& stamp) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now) - std::max(stamp.mtime_ns, stamp.ctime_ns) >= kSettleNs;
}

}  // namespace dovize
