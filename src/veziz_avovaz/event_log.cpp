#include "veziz_avovaz/event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/file_stamp.hpp"
#include "core/json_lines.hpp"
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

// One line of a day file as an event. A line that is not valid UTF-8 (the
// last line of a file a full disk or a power cut tore inside a character) is
// skipped like any other line that is not an event.
Result<VezizAvovazEvent> event_of_line(std::string_view line) {
  if (auto fault = unparsed_line_fault(line)) return err(std::string(*fault));
  return veziz_avovaz_event_from_json(line);
}

// The events of a day file's text (or of lines added to it), each line read
// on its own: one that is no event is skipped with a warning.
template <class Take>
void read_events(const fs::path& file, std::string_view text, Take&& take) {
  read_json_lines(text, veziz_avovaz_event_from_json, take,
                  [&](size_t, std::string_view why) { warn_skipped_line(file, why); });
}

Result<std::vector<VezizAvovazEvent>> read_event_file_locked(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::move(text).take_error();
  std::vector<VezizAvovazEvent> out;
  read_events(path, *text, [&](VezizAvovazEvent e) { out.push_back(std::move(e)); });
  return out;
}

// A day log as last read, kept while its file's stamp holds. When the file
// changed by lines added at its end (the bytes read before are still its
// first bytes, whole lines), only the added lines are read.
struct KeptDayLog {
  FileStamp stamp;
  bool stamped = false;
  bool settled = false;
  uint64_t epoch = 0;                       // new each time the log is read from its start
  std::deque<VezizAvovazEvent> events;      // file order; appends keep references
  std::deque<std::string> texts;            // answer texts, built when first asked for
  std::map<std::string, uint64_t> per_day;  // events per local day
  uint64_t bytes = 0;                       // sum of file_size
  size_t read_size = 0;                     // bytes of the file read
  size_t read_hash = 0;                     // of those bytes
  bool whole_lines = true;                  // they end at a line feed
  bool seen = false;
};

std::unordered_map<std::string, KeptDayLog>& kept_day_logs() {
  static std::unordered_map<std::string, KeptDayLog> logs;
  return logs;
}

uint64_t g_epochs = 0;

size_t hash_of(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

// The events of `text`, a part of the file that starts a line, added to the log.
void take_lines(KeptDayLog& log, const fs::path& file, std::string_view text) {
  read_events(file, text, [&](VezizAvovazEvent e) {
    ++log.per_day[day_key_for_timestamp(e.timestamp_ms)];
    log.bytes += e.file_size;
    log.events.push_back(std::move(e));
    log.texts.emplace_back();
  });
}

// The events of a day log, read again when its file changed. Under the lock.
Result<KeptDayLog*> day_log_locked(const fs::path& path) {
  auto& logs = kept_day_logs();
  const std::string key = path.string();
  const auto stamp = file_stamp(path);
  auto it = logs.find(key);
  if (it != logs.end() && stamp && it->second.stamped && it->second.settled && it->second.stamp == *stamp) {
    it->second.seen = true;
    return &it->second;
  }
  auto text = read_file(path);
  if (!text) {
    if (it != logs.end()) logs.erase(it);
    return std::move(text).take_error();
  }
  const std::string_view all = *text;
  KeptDayLog* log = nullptr;
  if (it != logs.end()) {
    KeptDayLog& kept = it->second;
    if (kept.whole_lines && all.size() >= kept.read_size && hash_of(all.substr(0, kept.read_size)) == kept.read_hash) {
      take_lines(kept, path, all.substr(kept.read_size));
      log = &kept;
    } else {
      logs.erase(it);
    }
  }
  if (!log) {
    KeptDayLog fresh;
    fresh.epoch = ++g_epochs;
    take_lines(fresh, path, all);
    log = &(logs[key] = std::move(fresh));
  }
  log->read_size = all.size();
  log->read_hash = hash_of(all);
  log->whole_lines = all.empty() || all.back() == '\n';
  log->stamped = stamp.has_value();
  if (stamp) {
    log->stamp = *stamp;
    log->settled = file_stamp_settled(*stamp);
  }
  log->seen = true;
  return log;
}

// Every day log of the folder in listing order, as kept; logs of the folder
// that are gone are forgotten. Under the lock.
Result<std::vector<KeptDayLog*>> all_day_logs_locked(const fs::path& dir) {
  std::vector<KeptDayLog*> out;
  if (!inspectable(dir)) return out;
  DOVIZE_TRY_ASSIGN(auto files, list_day_logs(dir));
  auto& logs = kept_day_logs();
  for (auto& [path, log] : logs)
    if (fs::path(path).parent_path() == dir) log.seen = false;
  for (const auto& f : files) {
    DOVIZE_TRY_ASSIGN(auto log, day_log_locked(f));
    out.push_back(log);
  }
  std::erase_if(logs,
                [&](const auto& entry) { return !entry.second.seen && fs::path(entry.first).parent_path() == dir; });
  return out;
}

// What no event of a day log named by a local date can reach: the capture
// writes each event into the file of its own local day, and no time zone is
// more than 26 hours from UTC, so every event of "YYYY-MM-DD.jsonl" is older
// than 26 hours after the UTC end of that date. None for any other name.
std::optional<int64_t> day_name_bound(const fs::path& file) {
  const std::string stem = file.stem().string();
  if (stem.size() != 10 || stem[4] != '-' || stem[7] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t len) -> std::optional<unsigned> {
    unsigned v = 0;
    for (size_t i = from; i < from + len; ++i) {
      if (stem[i] < '0' || stem[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(stem[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d || *y < 1) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{static_cast<int>(*y)}, month{*m}, day{*d}};
  if (!date.ok()) return std::nullopt;
  const auto end = sys_days{date} + days{1};
  return duration_cast<milliseconds>(end.time_since_epoch()).count() + 26 * 3'600'000LL;
}

// A stored event in ranking order: newest first, then as the day logs are
// listed and their lines run.
struct Ranked {
  int64_t timestamp_ms;
  size_t listing;
  size_t line;
  KeptDayLog* log;
};

bool ranks_before(const Ranked& a, const Ranked& b) {
  if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms > b.timestamp_ms;
  return a.listing != b.listing ? a.listing < b.listing : a.line < b.line;
}

// The newest `limit` stored events (0: all) in the order a stable sort by
// time of every day log's events in listing and file order gives. Day logs
// are read newest first by their date name, and the walk stops once no
// later log can hold an event newer than the last one kept. Under the lock.
Result<std::vector<Ranked>> newest_events_locked(const fs::path& dir, size_t limit) {
  std::vector<Ranked> ranked;
  if (!inspectable(dir)) return ranked;
  struct Listed {
    fs::path path;
    size_t listing;
    int64_t bound;  // no event of it is this new
  };
  std::vector<Listed> files;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return err(os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return err(os_error_text(ec));
      if (it->path().extension() != ".jsonl") continue;
      // Anything but a plain file is read, so that it is answered as before.
      std::error_code type_ec;
      const bool plain = it->symlink_status(type_ec).type() == fs::file_type::regular && !type_ec;
      const auto bound = plain ? day_name_bound(it->path()) : std::nullopt;
      files.push_back({it->path(), files.size(), bound.value_or(INT64_MAX)});
    }
    if (ec) return err(os_error_text(ec));
  }
  // Kept logs of files no longer listed are forgotten.
  {
    std::set<std::string> listed;
    for (const auto& f : files) listed.insert(f.path.string());
    std::erase_if(kept_day_logs(), [&](const auto& entry) {
      return fs::path(entry.first).parent_path() == dir && !listed.count(entry.first);
    });
  }
  std::stable_sort(files.begin(), files.end(), [](const Listed& a, const Listed& b) { return a.bound > b.bound; });
  std::vector<int64_t> times;
  std::optional<std::pair<size_t, std::string>> failure;  // the first in listing order
  for (const auto& f : files) {
    if (limit != 0 && ranked.size() >= limit) {
      times.clear();
      for (const auto& r : ranked) times.push_back(r.timestamp_ms);
      std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(limit - 1), times.end(),
                       std::greater<>());
      if (f.bound <= times[limit - 1]) break;
    }
    auto log = day_log_locked(f.path);
    if (!log) {
      if (!failure || f.listing < failure->first) failure.emplace(f.listing, std::move(log).error());
      continue;
    }
    for (size_t i = 0; i < (*log)->events.size(); ++i)
      ranked.push_back({(*log)->events[i].timestamp_ms, f.listing, i, *log});
  }
  if (failure) return err(std::move(failure->second));
  const size_t keep = limit == 0 ? ranked.size() : std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), ranks_before);
  ranked.resize(keep);
  return ranked;
}

// The kept logs' events by id: of events that share an id, the one a
// newest-first listing gives last. Kept between calls; lines added to a log
// are added to it, and it is built again when a log was read anew, came or
// went.
struct KeptIndex {
  struct Place {
    KeptDayLog* log;
    size_t listing;
    size_t line;
  };
  fs::path dir;
  std::vector<std::pair<const KeptDayLog*, uint64_t>> logs;  // listing order, with their epochs
  std::vector<size_t> indexed;                               // events of each log in the index
  std::unordered_map<std::string_view, Place> by_id;
};

KeptIndex& kept_index() {
  static KeptIndex index;
  return index;
}

void update_index(KeptIndex& index, const fs::path& dir, const std::vector<KeptDayLog*>& logs) {
  bool same = index.dir == dir && index.logs.size() == logs.size();
  for (size_t i = 0; same && i < logs.size(); ++i)
    same = index.logs[i].first == logs[i] && index.logs[i].second == logs[i]->epoch;
  if (!same) {
    index.by_id.clear();
    index.dir = dir;
    index.logs.clear();
    for (const auto* log : logs) index.logs.emplace_back(log, log->epoch);
    index.indexed.assign(logs.size(), 0);
  }
  for (size_t l = 0; l < logs.size(); ++l) {
    KeptDayLog* log = logs[l];
    for (size_t i = index.indexed[l]; i < log->events.size(); ++i) {
      const auto& e = log->events[i];
      auto [it, fresh] = index.by_id.try_emplace(e.id, KeptIndex::Place{log, l, i});
      if (fresh) continue;
      // Listed newest first with ties in listing and line order, the oldest
      // comes last, and of equally old ones the last in that order.
      const auto& place = it->second;
      const int64_t held = place.log->events[place.line].timestamp_ms;
      if (e.timestamp_ms < held || (e.timestamp_ms == held && std::pair(l, i) > std::pair(place.listing, place.line)))
        it->second = {log, l, i};
    }
    index.indexed[l] = log->events.size();
  }
}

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

Result<std::vector<VezizAvovazEvent>> list_recent_events(const fs::path& data_dir, size_t limit) {
  std::lock_guard lock(log_mutex());
  DOVIZE_TRY_ASSIGN(auto ranked, newest_events_locked(events_dir(data_dir), limit));
  std::vector<VezizAvovazEvent> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(r.log->events[r.line]);
  return out;
}

Result<std::vector<VezizAvovazEvent>> events_with_ids(const fs::path& data_dir, const std::vector<std::string>& ids) {
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  std::lock_guard lock(log_mutex());
  DOVIZE_TRY_ASSIGN(auto logs, all_day_logs_locked(events_dir(data_dir)));
  std::vector<Ranked> ranked;
  for (size_t l = 0; l < logs.size(); ++l)
    for (size_t i = 0; i < logs[l]->events.size(); ++i)
      if (wanted.count(logs[l]->events[i].id)) ranked.push_back({logs[l]->events[i].timestamp_ms, l, i, logs[l]});
  std::sort(ranked.begin(), ranked.end(), ranks_before);
  std::vector<VezizAvovazEvent> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(r.log->events[r.line]);
  return out;
}

std::string veziz_avovaz_event_answer_text(const VezizAvovazEvent& event) {
  std::string text = veziz_avovaz_event_to_json(event);
  if (event.diff_score) json::retext_number_member(text, "diff_score", *event.diff_score);
  return text;
}

namespace {

const std::string& answer_text_of(KeptDayLog& log, size_t i) {
  if (log.texts[i].empty()) log.texts[i] = veziz_avovaz_event_answer_text(log.events[i]);
  return log.texts[i];
}

}  // namespace

namespace {

// with_event_lookup under the lock.
Status with_whole_lookup_locked(const fs::path& dir, const std::function<void(const EventLookup&)>& use) {
  DOVIZE_TRY_ASSIGN(auto logs, all_day_logs_locked(dir));
  KeptIndex& index = kept_index();
  update_index(index, dir, logs);
  const EventLookup lookup = [&](std::string_view id) -> std::optional<KeptEvent> {
    auto it = index.by_id.find(id);
    if (it == index.by_id.end()) return std::nullopt;
    auto& [log, listing, i] = it->second;
    return KeptEvent{&log->events[i], &answer_text_of(*log, i)};
  };
  use(lookup);
  return {};
}

// Whether a kept log is its file as it stands, so that a reading of it costs
// nothing.
bool kept_as_it_stands(const fs::path& file) {
  auto& logs = kept_day_logs();
  auto it = logs.find(file.string());
  if (it == logs.end() || !it->second.stamped || !it->second.settled) return false;
  const auto stamp = file_stamp(file);
  return stamp && it->second.stamp == *stamp;
}

}  // namespace

Status with_event_lookup(const fs::path& data_dir, const std::function<void(const EventLookup&)>& use) {
  std::lock_guard lock(log_mutex());
  return with_whole_lookup_locked(events_dir(data_dir), use);
}

Status with_event_lookup_of(const fs::path& data_dir, const std::set<std::string>& days,
                            const std::vector<std::string_view>& ids,
                            const std::function<void(const EventLookup&)>& use) {
  std::lock_guard lock(log_mutex());
  const fs::path dir = events_dir(data_dir);
  if (!inspectable(dir)) return with_whole_lookup_locked(dir, use);
  auto files = list_day_logs(dir);
  if (!files) return with_whole_lookup_locked(dir, use);
  std::vector<size_t> chosen;  // listing places of the logs to read
  bool others_kept = true;
  for (size_t l = 0; l < files->size(); ++l) {
    const fs::path& f = (*files)[l];
    if (!day_name_bound(f) || days.count(f.stem().string()))
      chosen.push_back(l);
    else if (others_kept && !kept_as_it_stands(f))
      others_kept = false;
  }
  if (others_kept) return with_whole_lookup_locked(dir, use);
  // The chosen logs' events by id, by the whole index's rule: of events
  // sharing an id, the oldest, and of equally old ones the last in listing
  // and line order.
  struct Place {
    KeptDayLog* log;
    size_t listing;
    size_t line;
  };
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  std::unordered_map<std::string_view, Place> by_id;
  for (size_t l : chosen) {
    auto log = day_log_locked((*files)[l]);
    // A log that cannot be read is answered as the whole lookup answers it.
    if (!log) return with_whole_lookup_locked(dir, use);
    for (size_t i = 0; i < (*log)->events.size(); ++i) {
      const auto& e = (*log)->events[i];
      if (!wanted.count(e.id)) continue;
      auto [it, fresh] = by_id.try_emplace(e.id, Place{*log, l, i});
      if (fresh) continue;
      const auto& place = it->second;
      const int64_t held = place.log->events[place.line].timestamp_ms;
      if (e.timestamp_ms < held || (e.timestamp_ms == held && std::pair(l, i) > std::pair(place.listing, place.line)))
        it->second = {*log, l, i};
    }
  }
  if (by_id.size() < wanted.size()) return with_whole_lookup_locked(dir, use);
  const EventLookup lookup = [&](std::string_view id) -> std::optional<KeptEvent> {
    auto it = by_id.find(id);
    if (it == by_id.end()) return std::nullopt;
    auto& [log, listing, i] = it->second;
    return KeptEvent{&log->events[i], &answer_text_of(*log, i)};
  };
  use(lookup);
  return {};
}

Result<std::string> recent_events_answer_text(const fs::path& data_dir, size_t limit) {
  std::lock_guard lock(log_mutex());
  DOVIZE_TRY_ASSIGN(auto ranked, newest_events_locked(events_dir(data_dir), limit));
  std::string out = "[";
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (i) out += ',';
    out += answer_text_of(*ranked[i].log, ranked[i].line);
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

Result<std::vector<VezizAvovazEvent>> list_events_in_range(const fs::path& data_dir, int64_t start_ms, int64_t end_ms,
                                                           size_t limit) {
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
  if (!inspectable(dir)) return {};
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return err(os_error_text(ec));
  return {};
}

void set_segment_files_remover(SegmentFilesRemover remover) { g_segment_remover = remover; }

}  // namespace dovize::veziz_avovaz
