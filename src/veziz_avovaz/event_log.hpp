// The activity event log: one JSON line per stored capture in a file per
// local day, `memory/.veziz-avovaz/events/<day>.jsonl`. Every operation holds
// the log's one lock while it touches the day files. The reads keep the day
// logs as read (kept_day_logs.hpp); a read given a budget
// (core/read_budget.hpp) answers only from what is at hand or refuses, and
// none (null) is an unlimited read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/read_budget.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/activity_folder.hpp"
#include "veziz_avovaz/day_log_index.hpp"
#include "veziz_avovaz/vocabulary.hpp"

namespace dovize::veziz_avovaz {

struct VezizAvovazEvent {
  std::string id;
  int64_t timestamp_ms = 0;
  VezizAvovazTrigger trigger = VezizAvovazTrigger::app_switch;
  std::string app;
  std::optional<std::string> window;
  std::optional<std::string> conversation_key;
  std::string screenshot_path;  // data-folder-relative, forward slashes
  std::string thumb_path;
  uint32_t width = 0;  // of the captured frame, before scaling
  uint32_t height = 0;
  uint64_t file_size = 0;  // bytes of the stored screenshot
  std::optional<double> diff_score;
  std::optional<uint64_t> frame_hash;
  std::string capture_role;  // empty: none
  bool draft_related = false;
  std::optional<std::string> skip_reason;

  bool operator==(const VezizAvovazEvent&) const = default;
};
const json::Record<VezizAvovazEvent>& describe_json(json::Tag<VezizAvovazEvent>);

// One compact line (no line feed); the reader refuses anything not an event.
std::string veziz_avovaz_event_to_json(const VezizAvovazEvent& event);
Result<VezizAvovazEvent> veziz_avovaz_event_from_json(std::string_view line);

std::string day_key_for_timestamp(int64_t timestamp_ms);
std::filesystem::path day_events_path(const std::filesystem::path& data_dir, int64_t timestamp_ms);

Status append_event(const std::filesystem::path& data_dir, const VezizAvovazEvent& event);
Result<std::vector<VezizAvovazEvent>> read_event_file(const std::filesystem::path& path);
// Newest first; limit 0 keeps all. The day logs are kept as read between
// calls and read again only when their file changed.
Result<std::vector<VezizAvovazEvent>> list_recent_events(const std::filesystem::path& data_dir, size_t limit,
                                                         ReadBudget* budget);
// Of the stored events, those whose id is one of `ids`, in the order
// list_recent_events(data_dir, 0) gives them.
Result<std::vector<VezizAvovazEvent>> events_with_ids(const std::filesystem::path& data_dir,
                                                      const std::vector<std::string>& ids, ReadBudget* budget);
// The number of stored events, of those on one local day ("YYYY-MM-DD") and
// the sum of their screenshot sizes, from the kept day logs.
struct EventTotals {
  uint64_t events = 0;
  uint64_t on_day = 0;
  uint64_t bytes = 0;
};
Result<EventTotals> count_events(const std::filesystem::path& data_dir, std::string_view day, ReadBudget* budget);

// An event's compact text as the pages are answered with it: the form a value
// tree of veziz_avovaz_event_to_json writes (its number forms included).
std::string veziz_avovaz_event_answer_text(const VezizAvovazEvent& event);
// The answer of the event list: the newest `limit` events as one array text.
Result<std::string> recent_events_answer_text(const std::filesystem::path& data_dir, size_t limit, ReadBudget* budget);

// A stored event found by a lookup, valid inside it: its id and time, with
// its parsed event or its answer text, as the lookup was asked for.
struct KeptEvent {
  std::string_view id;
  int64_t timestamp_ms = 0;
  const VezizAvovazEvent* event = nullptr;  // set when asked for events
  const std::string* text = nullptr;        // set when asked for texts
};
enum class LookupParts { events, texts };
using EventLookup = std::function<std::optional<KeptEvent>(std::string_view id)>;
// Runs `use` under the log's lock with the stored events of `ids` by id (of
// events sharing an id, the one a newest-first listing gives last); the
// lookup finds no other id. Each kept day log holds its lines by id; a
// launch's first call reads only the logs that may hold the ids, through the
// day-log index where it describes a log, and parses only the events asked
// for.
Status with_event_lookup(const std::filesystem::path& data_dir, const std::vector<std::string_view>& ids,
                         LookupParts parts, const std::function<void(const EventLookup&)>& use, ReadBudget* budget);
// with_event_lookup for events captured (as a rule) on the local days
// `days` ("YYYY-MM-DD"): while the day logs of other days are not kept as
// their files stand, only the logs of those days (and any not named by a
// date) are read (through the day-log index where it describes them), and
// every log only when an id is not found there. The lookup finds what with_event_lookup's would (of an id stored
// twice, once on another day, the one of those days).
Status with_event_lookup_of(const std::filesystem::path& data_dir, const std::set<std::string>& days,
                            const std::vector<std::string_view>& ids, LookupParts parts,
                            const std::function<void(const EventLookup&)>& use, ReadBudget* budget);
// Reads and keeps every day log, one at a time, the lock taken for each, so
// that a later reading of them all finds them kept and the window's reads
// meanwhile find the lock free; false when `stop` was asked for first. A
// log that cannot be read is left to the later reading to report.
bool read_every_event_log(const std::filesystem::path& data_dir, const CancelToken& stop);
// Brings the index of the day logs (day_log_index.hpp) up to date; a start
// runs it on a thread of its own, and the run's end once more.
Status refresh_event_index(const std::filesystem::path& data_dir,
                           UnsettledLogs unsettled = UnsettledLogs::left_for_later);
// Forgets every day log kept and the index opened, as a new launch starts.
void forget_kept_event_logs();
Result<std::vector<VezizAvovazEvent>> list_events_in_range(const std::filesystem::path& data_dir, int64_t start_ms,
                                                           int64_t end_ms, size_t limit, ReadBudget* budget);
// Removes the events (and their pictures) whose ids are given; the count.
Result<uint64_t> delete_events_by_ids(const std::filesystem::path& data_dir, const std::set<std::string>& ids,
                                      std::string_view segment_id);
Status clear_veziz_avovaz_dir(const std::filesystem::path& data_dir);

// What a deletion asks of the learning files kept per segment; nothing is
// installed until learning exists.
using SegmentFilesRemover = Status (*)(const std::filesystem::path& data_dir, std::string_view segment_id);
void set_segment_files_remover(SegmentFilesRemover remover);

}  // namespace dovize::veziz_avovaz
