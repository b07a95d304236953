// The data folder's `recordings`: one WAV file per history record, named
// "<unix seconds>_<uuid>.wav" (placeholder, finished and saved records) or
// "<uuid>.wav" (error records); records name it "recordings/" + file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dovize::history {

// Creates `recordings` (and missing parents, 0700) and returns its path.
// Error: "Failed to create recordings directory: " + system error.
Result<std::filesystem::path> ensure_recordings_dir(const std::filesystem::path& data_dir);

// "<seconds>_<uuid>.wav" and "<uuid>.wav".
std::string timed_wav_name(std::int64_t unix_seconds, std::string_view uuid);
std::string plain_wav_name(std::string_view uuid);
inline constexpr std::string_view kRecordingsPrefix = "recordings/";
// "recordings/" + file name.
std::string recording_relative_path(std::string_view file_name);

// Length of a 48 kHz mono 16-bit WAV buffer with a 44-byte header, in ms
// (0 for a header alone or less); and of a sample count at 48 kHz.
std::uint32_t wav_duration_ms(std::size_t wav_bytes);
std::uint32_t samples_duration_ms(std::uint64_t samples);

// Writes the bytes as a 0600 file (created or truncated), flushes it and the
// folder to disk, so that a record naming it never outlives its audio.
// Error: the system error text.
Status write_recording_durably(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The same without the flushes: the bytes are in place for every reader (and
// outlive this program's crash) at once; the caller flushes the file and the
// folder (flush_to_disk, flush_folder_to_disk) before it counts on them.
Status write_recording_unflushed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace dovize::history
