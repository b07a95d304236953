/*
 * Names the WAV files of the recordings folder, works out their length in milliseconds and writes
 * them to disk. Both public writers go through one routine and differ in whether it flushes the
 * file and then its folder before returning. The routine writes straight to the final path, so it
 * unlinks the file when the mode change, a write or the file's flush fails. It creates no folder:
 * ensure_recordings_dir comes first.
 */
#include "history/recordings.hpp"

#include "core/deferred_flush.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace dovize::history {

namespace fs = std::filesystem;

Result<fs::path> ensure_recordings_dir(const fs::path& data_dir) {
  const fs::path dir = data_dir / "recordings";
  auto made = create_private_dir(dir);
  if (!made.ok()) {
    std::string cause = made.error();
    // Cut off so that the error carries one "Failed to create" prefix, not two nested ones.
    constexpr std::string_view kPrefix = "Failed to create private directory: ";
    if (cause.starts_with(kPrefix)) cause.erase(0, kPrefix.size());
    return err("Failed to create recordings directory: " + cause);
  }
  return dir;
}

std::string timed_wav_name(std::int64_t unix_seconds, std::string_view uuid) {
  return std::to_string(unix_seconds) + "_" + std::string(uuid) + ".wav";
}

std::string plain_wav_name(std::string_view uuid) { return std::string(uuid) + ".wav"; }

std::string recording_relative_path(std::string_view file_name) { return "recordings/" + std::string(file_name); }

namespace {
// Saturates at the 32-bit maximum, where a plain cast would wrap to a short length.
std::uint32_t clamp_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

bool sync_fd(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}
}  // namespace

std::uint32_t wav_duration_ms(std::size_t wav_bytes) {
  if (wav_bytes <= 44) return 0;
  // 96044 bytes give 96000 / 2 = 48000 samples, which is 1000 ms; an odd last byte is dropped.
  const std::uint64_t samples = (static_cast<std::uint64_t>(wav_bytes) - 44) / 2;
  return clamp_u32(samples * 1000 / 48000);
}

std::uint32_t samples_duration_ms(std::uint64_t samples) { return clamp_u32(samples * 1000 / 48000); }

namespace {

// Writes the bytes as a 0600 file (created or truncated), flushed to disk
// as `flush` says; a partial recording (a full disk leaves an empty or cut-off
// WAV) is never kept: no record will name it.
Status write_recording(const fs::path& path, std::span<const std::uint8_t> bytes, AtomicFlush flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(last_os_error_text());
  std::string failure;
  // The mode given to open applies only to a file it creates; an existing one keeps its old mode
  // until this call.
  if (::fchmod(fd, 0600) != 0) failure = last_os_error_text();
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (failure.empty() && left > 0) {
    // A write may take fewer bytes than asked, so the loop advances by what was taken.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = last_os_error_text();
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (failure.empty() && flush == AtomicFlush::now && !sync_fd(fd)) failure = last_os_error_text();
  ::close(fd);
  if (!failure.empty()) {
    (void)::unlink(path.c_str());
    return err(failure);
  }
  if (flush == AtomicFlush::by_caller) return ok_status();
  // The new name must survive a crash as well as the bytes.
  return flush_folder_to_disk(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

}  // namespace

Status write_recording_durably(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write_recording(path, bytes, AtomicFlush::now);
}

Status write_recording_unflushed(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write_recording(path, bytes, AtomicFlush::by_caller);
}

}  // namespace dovize::history
