#include "core/file_stamp.hpp"

#include <time.h>

#include <algorithm>

namespace dovize {

namespace {

constexpr std::int64_t kSettleNs = 100'000'000;
constexpr std::int64_t kSecondNs = 1'000'000'000;

// The step a time of the file system's shows: the coarsest it can be a
// multiple of.
std::int64_t step_of(std::int64_t ns) {
  if (ns % (2 * kSecondNs) == 0) return 2 * kSecondNs;
  if (ns % kSecondNs == 0) return kSecondNs;
  return 0;
}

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

// A change shows in either time: the finer one tells.
std::int64_t file_stamp_step_ns(const FileStamp& stamp) {
  return std::min(step_of(stamp.mtime_ns), step_of(stamp.ctime_ns));
}

bool file_stamp_coarse(const FileStamp& stamp) { return file_stamp_step_ns(stamp) > 0; }

bool file_stamp_settled(const FileStamp& stamp) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now) - std::max(stamp.mtime_ns, stamp.ctime_ns) >= file_stamp_step_ns(stamp) + kSettleNs;
}

}  // namespace dovize
