#include "veziz_avovaz/event_log.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <system_error>

#include "core/file_stamp.hpp"
#include "core/read_budget.hpp"
#include "veziz_avovaz/day_log_index.hpp"
#include "veziz_avovaz/event_log_detail.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
using namespace event_log_detail;
namespace {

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

using Ranked = EventLogs::Ranked;

// Newest first by the date a day log's name gives; none for another name.
int64_t name_bound(const fs::path& file) {
  // Anything but a plain file is read, so that it is answered as before.
  std::error_code ec;
  const bool plain = fs::symlink_status(file, ec).type() == fs::file_type::regular && !ec;
  return (plain ? day_name_bound(file) : std::nullopt).value_or(INT64_MAX);
}

// A found event: its log, the log's place in the listing and its line.
struct Place {
  KeptEventLog* log;
  size_t listing;
  size_t line;
};
using Places = std::unordered_map<std::string_view, Place>;

// The lines of the wanted ids in a log at listing place `l`, by the whole
// index's rule: of events sharing an id, the oldest, and of equally old ones
// the last in listing and line order.
void find_places(Places& by_id, KeptEventLog* log, size_t l, const std::unordered_set<std::string_view>& wanted) {
  for (size_t i : EventLogs::lines_with_ids(*log, wanted)) {
    const auto& e = log->lines[i];
    auto [it, fresh] = by_id.try_emplace(e.id, Place{log, l, i});
    if (fresh) continue;
    const auto& place = it->second;
    const int64_t held = place.log->lines[place.line].time_ms;
    if (e.time_ms < held || (e.time_ms == held && std::pair(l, i) > std::pair(place.listing, place.line)))
      it->second = {log, l, i};
  }
}

// The logs of the folder in listing order, with their lines where they may
// hold one of the wanted ids: a log taken from the index whose filter holds
// none of them is left without lines (it has no such event). Under the lock.
Result<std::vector<KeptEventLog*>> logs_for_ids_locked(const fs::path& dir,
                                                       const std::unordered_set<std::string_view>& wanted,
                                                       ReadBudget* budget) {
  EventLogs& kept = kept_event_logs();
  DOVIZE_TRY_ASSIGN(auto logs, kept.all(dir, LogLines::counts, budget));
  for (auto& log : logs) {
    if (!log->pending) continue;
    const IndexedLog& head = log->pending->entry;
    if (std::none_of(wanted.begin(), wanted.end(), [&](std::string_view id) { return may_hold(head, id); })) continue;
    DOVIZE_TRY_ASSIGN(log, kept.log(fs::path(log->file), LogLines::read, budget));
  }
  return logs;
}

// Makes ready what the lookup answers of the found events, then runs `use`
// with it. Under the lock.
Status use_places_locked(const Places& places, LookupParts parts, const std::function<void(const EventLookup&)>& use,
                         ReadBudget* budget) {
  const bool texts = parts == LookupParts::texts;
  std::map<KeptEventLog*, std::vector<size_t>> by_log;
  for (const auto& [id, place] : places) by_log[place.log].push_back(place.line);
  for (auto& [log, at] : by_log)
    DOVIZE_TRY(kept_event_logs().realise(*log, at, texts ? LineParts::texts : LineParts::records, budget));
  const EventLookup lookup = [&](std::string_view id) -> std::optional<KeptEvent> {
    auto it = places.find(id);
    if (it == places.end()) return std::nullopt;
    KeptEventLog& log = *it->second.log;
    const size_t i = it->second.line;
    KeptEvent kept{log.lines[i].id, log.lines[i].time_ms, nullptr, nullptr};
    if (log.records[i]) kept.event = log.records[i].get();
    if (texts) kept.text = &log.texts[i];
    return kept;
  };
  use(lookup);
  return {};
}

// with_event_lookup under the lock: the ids asked for, looked up in each
// log's lines by id.
Status with_whole_lookup_locked(const fs::path& dir, const std::vector<std::string_view>& ids, LookupParts parts,
                                const std::function<void(const EventLookup&)>& use, ReadBudget* budget) {
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  DOVIZE_TRY_ASSIGN(auto logs, logs_for_ids_locked(dir, wanted, budget));
  Places places;
  for (size_t l = 0; l < logs.size(); ++l) find_places(places, logs[l], l, wanted);
  return use_places_locked(places, parts, use, budget);
}

// The events of a log on a local day. A log taken from the index counts its
// lines by time: the local date never goes back as time goes on, so lines
// between two of that date are of that date too. None when that log's lines
// must be read to tell.
std::optional<uint64_t> events_on_day(const KeptEventLog& log, const std::string& day) {
  if (log.per_day_whole) {
    auto it = log.per_day.find(day);
    return it == log.per_day.end() ? 0 : it->second;
  }
  const auto span = log.times();
  if (!span) return 0;
  const std::string from = day_key_for_timestamp(span->first), to = day_key_for_timestamp(span->second);
  if (from == day && to == day) return log.count();
  const auto dated = [](const std::string& d) {
    return d.size() == 10 && d[4] == '-' && d[7] == '-' &&
           std::all_of(d.begin(), d.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dated(from) && dated(to) && dated(day) && (to < day || from > day)) return 0;
  if (log.pending) return std::nullopt;
  uint64_t n = 0;
  for (const auto& line : log.lines) n += day_key_for_timestamp(line.time_ms) == day;
  return n;
}

// The events of the ranked lines, parsed.
Result<std::vector<VezizAvovazEvent>> ranked_events(const std::vector<Ranked>& ranked, ReadBudget* budget) {
  DOVIZE_TRY(kept_event_logs().realise(ranked, LineParts::records, budget));
  std::vector<VezizAvovazEvent> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(*r.log->records[r.line]);
  return out;
}

}  // namespace

namespace event_log_detail {

std::string EventLines::sample_log() {
  // The form of the index: that of its index of a sample event's log.
  VezizAvovazEvent sample;
  sample.id = "sample";
  sample.timestamp_ms = 1;
  sample.window = "w";
  sample.conversation_key = "c";
  sample.diff_score = 0.00005;
  sample.frame_hash = 1;
  sample.capture_role = "r";
  sample.skip_reason = "s";
  return veziz_avovaz_event_answer_text(sample) + "\n";
}

}  // namespace event_log_detail

Result<std::vector<VezizAvovazEvent>> list_recent_events(const fs::path& data_dir, size_t limit, ReadBudget* budget) {
  const auto lock = lock_unless_busy(log_mutex(), budget);
  if (!lock) return err(std::string(ReadBudget::kRefusal));
  return EventLogs::retrying([&]() -> Result<std::vector<VezizAvovazEvent>> {
    DOVIZE_TRY_ASSIGN(auto ranked, kept_event_logs().newest(events_dir(data_dir), limit, name_bound, budget));
    return ranked_events(ranked, budget);
  });
}

Result<std::vector<VezizAvovazEvent>> events_with_ids(const fs::path& data_dir, const std::vector<std::string>& ids,
                                                      ReadBudget* budget) {
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  const auto lock = lock_unless_busy(log_mutex(), budget);
  if (!lock) return err(std::string(ReadBudget::kRefusal));
  return EventLogs::retrying([&]() -> Result<std::vector<VezizAvovazEvent>> {
    DOVIZE_TRY_ASSIGN(auto logs, logs_for_ids_locked(events_dir(data_dir), wanted, budget));
    std::vector<Ranked> ranked;
    for (size_t l = 0; l < logs.size(); ++l) {
      for (size_t i : EventLogs::lines_with_ids(*logs[l], wanted))
        ranked.push_back({logs[l]->lines[i].time_ms, l, i, logs[l]});
    }
    std::sort(ranked.begin(), ranked.end(), EventLogs::ranks_before);
    return ranked_events(ranked, budget);
  });
}

Status with_event_lookup(const fs::path& data_dir, const std::vector<std::string_view>& ids, LookupParts parts,
                         const std::function<void(const EventLookup&)>& use, ReadBudget* budget) {
  const auto lock = lock_unless_busy(log_mutex(), budget);
  if (!lock) return err(std::string(ReadBudget::kRefusal));
  return EventLogs::retrying([&] { return with_whole_lookup_locked(events_dir(data_dir), ids, parts, use, budget); });
}

Status with_event_lookup_of(const fs::path& data_dir, const std::set<std::string>& days,
                            const std::vector<std::string_view>& ids, LookupParts parts,
                            const std::function<void(const EventLookup&)>& use, ReadBudget* budget) {
  const auto lock = lock_unless_busy(log_mutex(), budget);
  if (!lock) return err(std::string(ReadBudget::kRefusal));
  return EventLogs::retrying([&]() -> Status {
    const fs::path dir = events_dir(data_dir);
    const auto whole = [&] { return with_whole_lookup_locked(dir, ids, parts, use, budget); };
    if (!EventLogs::inspectable(dir)) return whole();
    auto files = list_day_logs(dir);
    if (!files) return whole();
    EventLogs& kept = kept_event_logs();
    std::vector<size_t> chosen;  // listing places of the logs to read
    bool others_kept = true;
    for (size_t l = 0; l < files->size(); ++l) {
      const fs::path& f = (*files)[l];
      if (!day_name_bound(f) || days.count(f.stem().string()))
        chosen.push_back(l);
      else if (others_kept && !kept.kept_as_it_stands(f))
        others_kept = false;
    }
    if (others_kept) return whole();
    const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    Places by_id;
    for (size_t l : chosen) {
      auto log = kept.log((*files)[l], LogLines::read, budget);
      // A refused read is not answered otherwise; a log that cannot be read
      // is answered as the whole lookup answers it.
      if (!log && refused(budget)) return std::move(log).take_error();
      if (!log) return whole();
      find_places(by_id, *log, l, wanted);
    }
    if (by_id.size() < wanted.size()) return whole();
    return use_places_locked(by_id, parts, use, budget);
  });
}

Result<std::string> recent_events_answer_text(const fs::path& data_dir, size_t limit, ReadBudget* budget) {
  const auto lock = lock_unless_busy(log_mutex(), budget);
  if (!lock) return err(std::string(ReadBudget::kRefusal));
  return EventLogs::retrying([&]() -> Result<std::string> {
    EventLogs& kept = kept_event_logs();
    DOVIZE_TRY_ASSIGN(auto ranked, kept.newest(events_dir(data_dir), limit, name_bound, budget));
    DOVIZE_TRY(kept.realise(ranked, LineParts::texts, budget));
    std::string out = "[";
    for (size_t i = 0; i < ranked.size(); ++i) {
      if (i) out += ',';
      out += EventLogs::answer_text(*ranked[i].log, ranked[i].line);
    }
    out += ']';
    return out;
  });
}

Result<EventTotals> count_events(const fs::path& data_dir, std::string_view day, ReadBudget* budget) {
  const auto lock = lock_unless_busy(log_mutex(), budget);
  if (!lock) return err(std::string(ReadBudget::kRefusal));
  EventLogs& kept = kept_event_logs();
  DOVIZE_TRY_ASSIGN(auto logs, kept.all(events_dir(data_dir), LogLines::counts, budget));
  EventTotals totals;
  const std::string on_day(day);
  for (KeptEventLog* log : logs) {
    auto n = events_on_day(*log, on_day);
    if (!n) {
      DOVIZE_TRY_ASSIGN(log, kept.log(fs::path(log->file), LogLines::read, budget));
      n = events_on_day(*log, on_day);
    }
    totals.events += log->count();
    totals.bytes += log->bytes;
    totals.on_day += n.value_or(0);
  }
  return totals;
}

bool read_every_event_log(const fs::path& data_dir, const CancelToken& stop) {
  const fs::path dir = events_dir(data_dir);
  Result<std::vector<fs::path>> files = std::vector<fs::path>{};
  {
    std::lock_guard lock(log_mutex());
    if (!EventLogs::inspectable(dir)) return !stop.is_cancelled();
    files = list_day_logs(dir);
  }
  if (!files) return !stop.is_cancelled();
  for (const auto& f : *files) {
    if (stop.is_cancelled()) return false;
    std::lock_guard lock(log_mutex());
    (void)kept_event_logs().log(f, LogLines::read, nullptr);
  }
  return !stop.is_cancelled();
}

void forget_kept_event_logs() {
  std::lock_guard lock(log_mutex());
  kept_event_logs().forget();
}

Status refresh_event_index(const fs::path& data_dir, UnsettledLogs unsettled) {
  return EventLogs::refresh_index(events_dir(data_dir), unsettled);
}

}  // namespace dovize::veziz_avovaz
