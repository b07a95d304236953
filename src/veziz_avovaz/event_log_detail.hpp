// What the event log's source files share: its one lock, the folder of the
// day logs and the reading of their lines. Internal to the event log.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json_lines.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/activity_folder.hpp"
#include "veziz_avovaz/event_log.hpp"

namespace dovize::veziz_avovaz::event_log_detail {

// Held by every operation while it touches the day files.
std::mutex& log_mutex();

inline std::filesystem::path events_dir(const std::filesystem::path& data_dir) {
  return veziz_avovaz_dir(data_dir) / "events";
}

inline bool inspectable(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(p, ec);
  return !ec;
}

// One line of a day file as an event. A line that is not valid UTF-8 (the
// last line of a file a full disk or a power cut tore inside a character) is
// skipped like any other line that is not an event.
inline Result<VezizAvovazEvent> event_of_line(std::string_view line) {
  if (auto fault = unparsed_line_fault(line)) return err(std::string(*fault));
  return veziz_avovaz_event_from_json(line);
}

// Each event of a day log's text from `from` (where a line starts) on, with
// the place of its line: take(event, offset, length). A line that holds no
// event is skipped, with the log's warning when `warn`.
template <class Take>
void for_each_event_line(const std::filesystem::path& file, std::string_view text, size_t from, bool warn,
                         Take&& take) {
  if (from > text.size()) return;
  const std::string_view part = text.substr(from);
  for (std::string_view line : json_lines_of(part)) {
    if (auto fault = unparsed_line_fault(line)) {
      if (warn && *fault != kBlankLine) warn_skipped_line(file, *fault);
      continue;
    }
    auto event = veziz_avovaz_event_from_json(line);
    if (!event) {
      if (warn) warn_skipped_line(file, event.error());
      continue;
    }
    take(std::move(*event), from + static_cast<size_t>(line.data() - part.data()), line.size());
  }
}

// Every event of a day file, in file order. Under the lock.
Result<std::vector<VezizAvovazEvent>> read_event_file_locked(const std::filesystem::path& path);

}  // namespace dovize::veziz_avovaz::event_log_detail
