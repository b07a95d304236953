// What the event log's source files share: its one lock, the folder of the
// day logs, the kind of their lines and the day logs kept as read
// (kept_day_logs.hpp). Internal to the event log.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/json_lines.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/activity_folder.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/kept_day_logs.hpp"

namespace dovize::veziz_avovaz::event_log_detail {

// Held by every operation while it touches the day files.
std::mutex& log_mutex();

inline std::filesystem::path events_dir(const std::filesystem::path& data_dir) {
  return veziz_avovaz_dir(data_dir) / "events";
}

// An event line of a day log, for the kept day logs: the time is the
// capture's and the size the screenshot's.
struct EventLines {
  using Record = VezizAvovazEvent;
  static constexpr std::string_view kIndexKind = "events.day-logs.index";
  static constexpr bool kCountsDays = true;
  static std::string sample_log();
  static Result<VezizAvovazEvent> parse(std::string_view line) { return veziz_avovaz_event_from_json(line); }
  static LineFacts facts(const VezizAvovazEvent& e) { return {e.id, e.timestamp_ms, e.file_size, 0, 0, false}; }
  static bool line_is_answer(const VezizAvovazEvent& e, std::string_view line) {
    return veziz_avovaz_event_answer_text(e) == line;
  }
  static std::string answer_text(const VezizAvovazEvent& e) { return veziz_avovaz_event_answer_text(e); }
};
using EventLogs = KeptDayLogs<EventLines>;
using KeptEventLog = EventLogs::Log;

// The day logs kept; under the lock.
EventLogs& kept_event_logs();

// One line of a day file as an event, none for a line that holds none.
inline Result<VezizAvovazEvent> event_of_line(std::string_view line) {
  if (auto fault = unparsed_line_fault(line)) return err(std::string(*fault));
  return veziz_avovaz_event_from_json(line);
}

// Every event of a day file, in file order. Under the lock.
Result<std::vector<VezizAvovazEvent>> read_event_file_locked(const std::filesystem::path& path);

}  // namespace dovize::veziz_avovaz::event_log_detail
