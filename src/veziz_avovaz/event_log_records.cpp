// The event log's records and its plain reads and writes: the lock and the
// kept day logs its files share, the JSON form of an event, appending,
// reading one file whole, the listing of a time range (through the kept day
// logs), deleting events and clearing the folder. The other reads through
// the kept day logs are in event_log.cpp.
#include <algorithm>
#include <climits>
#include <set>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/json/text_writer.hpp"
#include "core/json/tree_numbers.hpp"
#include "core/local_date.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/read_budget.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/event_log_detail.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
using namespace event_log_detail;

namespace event_log_detail {

std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

EventLogs& kept_event_logs() {
  static EventLogs logs;
  return logs;
}

Result<std::vector<VezizAvovazEvent>> read_event_file_locked(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::move(text).take_error();
  std::vector<VezizAvovazEvent> out;
  for_each_record_line<EventLines>(path, *text, 0, true,
                                   [&](VezizAvovazEvent&& e, size_t, size_t) { out.push_back(std::move(e)); });
  return out;
}

}  // namespace event_log_detail

namespace {

SegmentFilesRemover g_segment_remover = nullptr;

bool skip_empty(const std::string& s) { return s.empty(); }

void newest_first(std::vector<VezizAvovazEvent>& events, size_t limit) {
  std::stable_sort(events.begin(), events.end(), [](const VezizAvovazEvent& a, const VezizAvovazEvent& b) {
    return a.timestamp_ms > b.timestamp_ms;
  });
  if (limit != 0 && limit < events.size()) events.resize(limit);
}

void remove_segment_files(const fs::path& data_dir, std::string_view segment_id) {
  if (!g_segment_remover || segment_id.empty()) return;
  if (auto s = g_segment_remover(data_dir, segment_id); !s)
    log::warn("[VezizAvovaz] failed to remove learning files of segment {}: {}", segment_id, s.error());
}

}  // namespace

const json::Record<VezizAvovazEvent>& describe_json(json::Tag<VezizAvovazEvent>) {
  using E = VezizAvovazEvent;
  static const json::Record<E> record{
      "VezizAvovazEvent",
      json::field("id", &E::id),
      json::field("timestamp_ms", &E::timestamp_ms),
      json::field("trigger", &E::trigger),
      json::field("app", &E::app),
      json::field("window", &E::window, json::kWriteIfPresent),
      json::field("conversation_key", &E::conversation_key, json::kWriteIfPresent),
      json::field("screenshot_path", &E::screenshot_path),
      json::field("thumb_path", &E::thumb_path),
      json::field("width", &E::width),
      json::field("height", &E::height),
      json::field("file_size", &E::file_size),
      json::field("diff_score", &E::diff_score, json::kWriteIfPresent),
      json::field("frame_hash", &E::frame_hash, json::kWriteIfPresent),
      json::field("capture_role", &E::capture_role, json::kOrDefault, json::skip_if(&skip_empty)),
      json::field("draft_related", &E::draft_related),
      json::field("skip_reason", &E::skip_reason, json::kWriteIfPresent)};
  return record;
}

std::string veziz_avovaz_event_to_json(const VezizAvovazEvent& event) { return json::to_text(event); }

Result<VezizAvovazEvent> veziz_avovaz_event_from_json(std::string_view line) {
  return json::from_text<VezizAvovazEvent>(line);
}

std::string day_key_for_timestamp(int64_t timestamp_ms) { return local_date_text(timestamp_ms); }

fs::path day_events_path(const fs::path& data_dir, int64_t timestamp_ms) {
  return events_dir(data_dir) / (day_key_for_timestamp(timestamp_ms) + ".jsonl");
}

Status append_event(const fs::path& data_dir, const VezizAvovazEvent& event) {
  std::lock_guard lock(log_mutex());
  const fs::path path = day_events_path(data_dir, event.timestamp_ms);
  DOVIZE_TRY(create_activity_dir(path.parent_path()));
  // One write of the whole line: with O_APPEND it lands whole after every
  // earlier line, and a crash leaves at most this line cut short. After a
  // torn last line the new one starts on a line of its own.
  return append_line_to_file(path, veziz_avovaz_event_to_json(event));
}

Result<std::vector<VezizAvovazEvent>> read_event_file(const fs::path& path) {
  std::lock_guard lock(log_mutex());
  return read_event_file_locked(path);
}

std::string veziz_avovaz_event_answer_text(const VezizAvovazEvent& event) {
  std::string text = veziz_avovaz_event_to_json(event);
  if (event.diff_score) json::retext_number_member(text, "diff_score", *event.diff_score);
  return text;
}

Result<std::vector<VezizAvovazEvent>> list_events_in_range(const fs::path& data_dir, int64_t start_ms, int64_t end_ms,
                                                           size_t limit, ReadBudget* budget) {
  const auto lock = lock_unless_busy(log_mutex(), budget);
  if (!lock) return err(std::string(ReadBudget::kRefusal));
  if (end_ms < start_ms) return std::vector<VezizAvovazEvent>{};
  const fs::path dir = events_dir(data_dir);
  if (!EventLogs::inspectable(dir)) return std::vector<VezizAvovazEvent>{};
  EventLogs& logs = kept_event_logs();
  return EventLogs::retrying([&]() -> Result<std::vector<VezizAvovazEvent>> {
    const std::string first = day_key_for_timestamp(start_ms), last = day_key_for_timestamp(end_ms);
    std::vector<VezizAvovazEvent> out;
    std::string day = first;
    int64_t probe = start_ms;
    // The day after `end_ms` is as far as the walk goes, whatever the dates
    // read at the edge of the calendar.
    const int64_t stop = end_ms > INT64_MAX - 2 * 86'400'000 ? INT64_MAX : end_ms + 2 * 86'400'000;
    for (;;) {
      const fs::path file = dir / (day + ".jsonl");
      if (EventLogs::inspectable(file)) {
        DOVIZE_TRY_ASSIGN(auto log, logs.log(file, LogLines::read, budget));
        std::vector<size_t> at;
        for (size_t i = 0; i < log->lines.size(); ++i)
          if (log->lines[i].time_ms >= start_ms && log->lines[i].time_ms <= end_ms) at.push_back(i);
        DOVIZE_TRY(logs.realise(*log, at, LineParts::records, budget));
        for (size_t i : at) out.push_back(*log->records[i]);
      }
      if (day >= last) break;
      // One calendar day on: steps of 20 hours until the date changes. No day
      // is shorter than 23 hours, so none is stepped over, and days of 23 or
      // 25 hours are walked once each.
      std::string next = day;
      while (next == day && probe < stop) {
        probe = probe > stop - 72'000'000 ? stop : probe + 72'000'000;
        next = day_key_for_timestamp(probe);
      }
      if (next == day || probe >= stop) break;
      day = next;
    }
    newest_first(out, limit);
    return out;
  });
}

namespace {

// What a deletion could not do, for its answer: at most a few entries by
// name, the rest as a count.
class DeletionProblems {
 public:
  void add(std::string what, std::string why) {
    ++count_;
    log::warn("[VezizAvovaz] Could not delete {}: {}", what, why);
    if (shown_.size() < kShown) shown_.push_back(std::move(what) + " (" + std::move(why) + ")");
  }
  bool empty() const { return count_ == 0; }
  std::string text(uint64_t removed) const {
    std::string out = "Removed " + std::to_string(removed) + " activity event(s); could not delete ";
    for (std::size_t i = 0; i < shown_.size(); ++i) out += (i ? ", " : "") + shown_[i];
    if (count_ > shown_.size()) out += " and " + std::to_string(count_ - shown_.size()) + " more";
    return out;
  }

 private:
  static constexpr std::size_t kShown = 5;
  std::vector<std::string> shown_;
  std::size_t count_ = 0;
};

}  // namespace

Result<uint64_t> delete_events_by_ids(const fs::path& data_dir, const std::set<std::string>& ids,
                                      std::string_view segment_id) {
  uint64_t removed = 0;
  DeletionProblems problems;
  {
    std::lock_guard lock(log_mutex());
    const fs::path dir = events_dir(data_dir);
    if (EventLogs::inspectable(dir)) {
      DOVIZE_TRY_ASSIGN(auto files, list_day_logs(dir));
      // A file or picture that cannot be handled does not stop the rest.
      for (const auto& f : files) {
        auto text = read_file(f);
        if (!text) {
          problems.add(f.filename().string(), text.error());
          continue;
        }
        // Only files that held a removed event are rewritten, and every other
        // line of them is kept as it was.
        std::string kept;
        uint64_t dropped = 0;
        for (std::string_view line : json_lines_of(*text)) {
          auto e = event_of_line(line);
          if (e && ids.count(e->id)) {
            // A picture that could not be deleted keeps its event, so that a
            // later deletion finds it again. A stored path that leads outside
            // the activity folder names nothing of ours: the event goes, the
            // file it names is never touched.
            bool keep_event = false;
            for (const std::string* picture : {&e->screenshot_path, &e->thumb_path}) {
              if (picture->empty()) continue;
              auto gone = remove_veziz_avovaz_file(data_dir, *picture);
              if (gone) continue;
              problems.add(*picture, gone.error());
              if (resolve_veziz_avovaz_path(data_dir, *picture)) keep_event = true;
            }
            if (!keep_event) {
              ++dropped;
              continue;
            }
          }
          kept.append(line);
          kept.push_back('\n');
        }
        if (dropped == 0) continue;
        if (auto s = write_file_atomic(f, kept); !s) {
          problems.add(f.filename().string(), s.error());
          continue;
        }
        removed += dropped;
      }
    }
  }
  remove_segment_files(data_dir, segment_id);
  if (!problems.empty()) return err(problems.text(removed));
  return removed;
}

Status clear_veziz_avovaz_dir(const fs::path& data_dir) {
  std::lock_guard lock(log_mutex());
  const fs::path dir = veziz_avovaz_dir(data_dir);
  if (!EventLogs::inspectable(dir)) return {};
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return err(os_error_text(ec));
  return {};
}

void set_segment_files_remover(SegmentFilesRemover remover) { g_segment_remover = remover; }

}  // namespace dovize::veziz_avovaz
