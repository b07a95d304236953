#include "veziz_avovaz/event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/file_stamp.hpp"
#include "core/json/text_writer.hpp"
#include "core/json/tree_numbers.hpp"
#include "core/local_date.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
namespace {

std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

SegmentFilesRemover g_segment_remover = nullptr;

bool skip_empty(const std::string& s) { return s.empty(); }

fs::path events_dir(const fs::path& data_dir) { return veziz_avovaz_dir(data_dir) / "events"; }

bool inspectable(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

// The lines of a day file, split at line feeds (one carriage return before a
// line feed dropped; a last line without one counts).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// One line of a day file as an event. A line that is not valid UTF-8 (the
// last line of a file a full disk or a power cut tore inside a character) is
// skipped like any other line that is not an event.
Result<VezizAvovazEvent> event_of_line(std::string_view line) {
  if (unicode::trim(line).empty()) return err("blank");
  if (!unicode::is_valid_utf8(line)) return err("stream did not contain valid UTF-8");
  return veziz_avovaz_event_from_json(line);
}

Result<std::vector<VezizAvovazEvent>> read_event_file_locked(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::move(text).take_error();
  std::vector<VezizAvovazEvent> out;
  for (std::string_view line : lines_of(*text))
    if (auto e = event_of_line(line)) out.push_back(std::move(*e));
  return out;
}

// A day log as last read, kept while its file's stamp holds.
struct KeptDayLog {
  FileStamp stamp;
  bool settled = false;
  std::vector<VezizAvovazEvent> events;  // file order
  std::map<std::string, uint64_t> per_day;  // events per local day
  uint64_t bytes = 0;                        // sum of file_size
  bool seen = false;
  std::vector<std::string> texts;  // answer texts, built when first asked for
};

std::unordered_map<std::string, KeptDayLog>& kept_day_logs() {
  static std::unordered_map<std::string, KeptDayLog> logs;
  return logs;
}

// Counts every change of the kept logs, so that what is built from them
// knows when to build again.
uint64_t g_logs_generation = 0;

// The events of a day log, read again when its file changed. Under the lock.
Result<const KeptDayLog*> day_log_locked(const fs::path& path) {
  auto& logs = kept_day_logs();
  const std::string key = path.string();
  const auto stamp = file_stamp(path);
  if (auto it = logs.find(key); it != logs.end()) {
    if (stamp && it->second.settled && it->second.stamp == *stamp) {
      it->second.seen = true;
      return static_cast<const KeptDayLog*>(&it->second);
    }
    logs.erase(it);
    ++g_logs_generation;
  }
  auto events = read_event_file_locked(path);
  if (!events) return std::move(events).take_error();
  KeptDayLog kept;
  kept.events = std::move(*events);
  for (const auto& e : kept.events) {
    ++kept.per_day[day_key_for_timestamp(e.timestamp_ms)];
    kept.bytes += e.file_size;
  }
  kept.seen = true;
  if (stamp) {
    kept.stamp = *stamp;
    kept.settled = file_stamp_settled(*stamp);
  }
  kept.texts.resize(kept.events.size());
  ++g_logs_generation;
  return static_cast<const KeptDayLog*>(&(logs[key] = std::move(kept)));
}

// Every day log of the folder in listing order, as kept; logs of the folder
// that are gone are forgotten. Under the lock.
Result<std::vector<const KeptDayLog*>> all_day_logs_locked(const fs::path& dir) {
  std::vector<const KeptDayLog*> out;
  if (!inspectable(dir)) return out;
  DOVIZE_TRY_ASSIGN(auto files, list_day_logs(dir));
  auto& logs = kept_day_logs();
  for (auto& [path, log] : logs)
    if (fs::path(path).parent_path() == dir) log.seen = false;
  for (const auto& f : files) {
    DOVIZE_TRY_ASSIGN(auto log, day_log_locked(f));
    out.push_back(log);
  }
  g_logs_generation += std::erase_if(
      logs, [&](const auto& entry) { return !entry.second.seen && fs::path(entry.first).parent_path() == dir; });
  return out;
}

// The kept logs' events by id, built again after the logs changed: of events
// that share an id, the one a newest-first listing gives last.
struct KeptIndex {
  uint64_t generation = UINT64_MAX;
  fs::path dir;
  std::unordered_map<std::string_view, std::pair<KeptDayLog*, size_t>> by_id;
};

KeptIndex& kept_index() {
  static KeptIndex index;
  return index;
}


void newest_first(std::vector<VezizAvovazEvent>& events, size_t limit) {
  std::stable_sort(events.begin(), events.end(),
                   [](const VezizAvovazEvent& a, const VezizAvovazEvent& b) { return a.timestamp_ms > b.timestamp_ms; });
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

Result<std::vector<VezizAvovazEvent>> list_recent_events(const fs::path& data_dir, size_t limit) {
  std::lock_guard lock(log_mutex());
  DOVIZE_TRY_ASSIGN(auto logs, all_day_logs_locked(events_dir(data_dir)));
  // The events in listing and file order, then the newest `limit` of them in
  // the order a stable sort by time gives: ties keep that order.
  std::vector<std::pair<const VezizAvovazEvent*, size_t>> ranked;
  for (const auto* log : logs)
    for (const auto& e : log->events) ranked.emplace_back(&e, ranked.size());
  auto rank = [](const auto& a, const auto& b) {
    return a.first->timestamp_ms != b.first->timestamp_ms ? a.first->timestamp_ms > b.first->timestamp_ms
                                                          : a.second < b.second;
  };
  const size_t keep = limit == 0 ? ranked.size() : std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), rank);
  std::vector<VezizAvovazEvent> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(*ranked[i].first);
  return out;
}

std::string veziz_avovaz_event_answer_text(const VezizAvovazEvent& event) {
  std::string text = veziz_avovaz_event_to_json(event);
  if (event.diff_score) json::retext_number_member(text, "diff_score", *event.diff_score);
  return text;
}

Status with_event_lookup(const fs::path& data_dir, const std::function<void(const EventLookup&)>& use) {
  std::lock_guard lock(log_mutex());
  const fs::path dir = events_dir(data_dir);
  DOVIZE_TRY_ASSIGN(auto logs, all_day_logs_locked(dir));
  KeptIndex& index = kept_index();
  if (index.generation != g_logs_generation || index.dir != dir) {
    index.by_id.clear();
    index.dir = dir;
    for (const auto* log : logs) {
      auto* kept = const_cast<KeptDayLog*>(log);
      for (size_t i = 0; i < kept->events.size(); ++i) {
        const auto& e = kept->events[i];
        auto [it, fresh] = index.by_id.try_emplace(e.id, kept, i);
        // Listed newest first with ties in this order, the oldest comes last.
        if (!fresh && e.timestamp_ms <= it->second.first->events[it->second.second].timestamp_ms)
          it->second = {kept, i};
      }
    }
    index.generation = g_logs_generation;
  }
  const EventLookup lookup = [&](std::string_view id) -> std::optional<KeptEvent> {
    auto it = index.by_id.find(id);
    if (it == index.by_id.end()) return std::nullopt;
    auto& [log, i] = it->second;
    if (log->texts[i].empty()) log->texts[i] = veziz_avovaz_event_answer_text(log->events[i]);
    return KeptEvent{&log->events[i], &log->texts[i]};
  };
  use(lookup);
  return {};
}

Result<std::string> recent_events_answer_text(const fs::path& data_dir, size_t limit) {
  DOVIZE_TRY_ASSIGN(auto events, list_recent_events(data_dir, limit));
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    out += veziz_avovaz_event_answer_text(events[i]);
  }
  out += ']';
  return out;
}

Result<EventTotals> count_events(const fs::path& data_dir, std::string_view day) {
  std::lock_guard lock(log_mutex());
  DOVIZE_TRY_ASSIGN(auto logs, all_day_logs_locked(events_dir(data_dir)));
  EventTotals totals;
  for (const auto* log : logs) {
    totals.events += log->events.size();
    totals.bytes += log->bytes;
    if (auto it = log->per_day.find(std::string(day)); it != log->per_day.end()) totals.on_day += it->second;
  }
  return totals;
}

Result<std::vector<VezizAvovazEvent>> list_events_in_range(const fs::path& data_dir, int64_t start_ms,
                                                           int64_t end_ms, size_t limit) {
  std::lock_guard lock(log_mutex());
  if (end_ms < start_ms) return std::vector<VezizAvovazEvent>{};
  const fs::path dir = events_dir(data_dir);
  if (!inspectable(dir)) return std::vector<VezizAvovazEvent>{};
  const std::string first = day_key_for_timestamp(start_ms), last = day_key_for_timestamp(end_ms);
  std::vector<VezizAvovazEvent> out;
  std::string day = first;
  int64_t probe = start_ms;
  // The day after `end_ms` is as far as the walk goes, whatever the dates
  // read at the edge of the calendar.
  const int64_t stop = end_ms > INT64_MAX - 2 * 86'400'000 ? INT64_MAX : end_ms + 2 * 86'400'000;
  for (;;) {
    const fs::path file = dir / (day + ".jsonl");
    if (inspectable(file)) {
      DOVIZE_TRY_ASSIGN(auto events, read_event_file_locked(file));
      for (auto& e : events)
        if (e.timestamp_ms >= start_ms && e.timestamp_ms <= end_ms) out.push_back(std::move(e));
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
    if (inspectable(dir)) {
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
        for (std::string_view line : lines_of(*text)) {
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
  if (!inspectable(dir)) return {};
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return err(os_error_text(ec));
  return {};
}

void set_segment_files_remover(SegmentFilesRemover remover) { g_segment_remover = remover; }

}  // namespace dovize::veziz_avovaz
