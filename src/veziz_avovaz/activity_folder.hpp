// The activity folder, `memory/.veziz-avovaz` under the data folder: its
// path, the sub-folders the capture writes into, the day logs of a folder,
// and the rule that turns the data-folder-relative paths stored in events
// into files (and reads and removes them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace dovize::veziz_avovaz {

// <data>/memory/.veziz-avovaz
std::filesystem::path veziz_avovaz_dir(const std::filesystem::path& data_dir);
// A folder inside the activity folder with every missing parent, new ones
// private to the user (0700); the system's error text.
Status create_activity_dir(const std::filesystem::path& dir);
// Creates assets, thumbs and events under the activity folder (in that
// order, private as above); its path, or "Failed to create Veziz Avovaz
// directory: " and the error of the first folder that could not be made.
Result<std::filesystem::path> ensure_veziz_avovaz_dirs(const std::filesystem::path& data_dir);

// The ".jsonl" files of a folder (the day logs of events and of episodes), in
// folder-listing order; a listing error is its text.
Result<std::vector<std::filesystem::path>> list_day_logs(const std::filesystem::path& dir);

// The warning for a line of a day log that holds no record and is passed
// over: the log's folder and name, and why (at most 200 characters of it).
void warn_skipped_line(const std::filesystem::path& file, std::string_view why);

// A stored path inside the activity folder, else "Invalid Veziz Avovaz path".
Result<std::filesystem::path> resolve_veziz_avovaz_path(const std::filesystem::path& data_dir,
                                                        std::string_view relative);
bool veziz_avovaz_file_exists(const std::filesystem::path& data_dir, std::string_view relative);
Status remove_veziz_avovaz_file(const std::filesystem::path& data_dir, std::string_view relative);

inline constexpr uint64_t kMaxActivityFileBytes = 64ull << 20;
// The largest picture the pages are sent (`get_veziz_avovaz_image`): its
// answer is a list of byte values, many times the file's size while it is
// built, so a bigger file is refused before it is read. The captures this
// application stores are JPEG screenshots far below it.
inline constexpr uint64_t kMaxActivityImageBytes = 16ull << 20;
// A stored regular file of the activity folder, read whole (at most
// `max_bytes`, else "Veziz Avovaz file is too large").
Result<std::string> read_veziz_avovaz_file(const std::filesystem::path& data_dir, std::string_view relative,
                                           uint64_t max_bytes = kMaxActivityFileBytes);

}  // namespace dovize::veziz_avovaz
