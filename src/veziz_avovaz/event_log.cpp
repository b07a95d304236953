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

#include "core/at_hand.hpp"
#include "core/atomic_file.hpp"
#include "core/file_stamp.hpp"
#include "core/json_lines.hpp"
#include "core/json/text_writer.hpp"
#include "core/json/tree_numbers.hpp"
#include "core/local_date.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/edition.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "veziz_avovaz/day_log_index.hpp"
#include "veziz_avovaz/event_log_detail.hpp"
#include "veziz_avovaz/event_log_kept.hpp"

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
    // A refused read ends the walk: its answer is not used.
    if (!log && at_hand_refused()) return std::move(log).take_error();
    if (!log) {
      if (!failure || f.listing < failure->first) failure.emplace(f.listing, std::move(log).error());
      continue;
    }
    for (size_t i = 0; i < (*log)->lines.size(); ++i) ranked.push_back({(*log)->lines[i].time_ms, f.listing, i, *log});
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

// Whether the index is of these logs, each as it was read.
bool index_of_logs(const KeptIndex& index, const fs::path& dir, const std::vector<KeptDayLog*>& logs) {
  bool same = index.dir == dir && index.logs.size() == logs.size();
  for (size_t i = 0; same && i < logs.size(); ++i)
    same = index.logs[i].first == logs[i] && index.logs[i].second == logs[i]->epoch;
  return same;
}

// The lines update_index adds.
size_t lines_to_index(const KeptIndex& index, const fs::path& dir, const std::vector<KeptDayLog*>& logs) {
  const bool same = index_of_logs(index, dir, logs);
  size_t n = 0;
  for (size_t l = 0; l < logs.size(); ++l) n += logs[l]->lines.size() - (same ? index.indexed[l] : 0);
  return n;
}

void update_index(KeptIndex& index, const fs::path& dir, const std::vector<KeptDayLog*>& logs) {
  const bool same = index_of_logs(index, dir, logs);
  if (!same) {
    index.by_id.clear();
    index.dir = dir;
    index.logs.clear();
    for (const auto* log : logs) index.logs.emplace_back(log, log->epoch);
    index.indexed.assign(logs.size(), 0);
  }
  for (size_t l = 0; l < logs.size(); ++l) {
    KeptDayLog* log = logs[l];
    for (size_t i = index.indexed[l]; i < log->lines.size(); ++i) {
      const auto& e = log->lines[i];
      auto [it, fresh] = index.by_id.try_emplace(e.id, KeptIndex::Place{log, l, i});
      if (fresh) continue;
      // Listed newest first with ties in listing and line order, the oldest
      // comes last, and of equally old ones the last in that order.
      const auto& place = it->second;
      const int64_t held = place.log->lines[place.line].time_ms;
      if (e.time_ms < held || (e.time_ms == held && std::pair(l, i) > std::pair(place.listing, place.line)))
        it->second = {log, l, i};
    }
    index.indexed[l] = log->lines.size();
  }
}

}  // namespace

namespace {

// What a lazy read answers when a log's file is no longer what the log was
// taken for: the log is dropped and the call starts again, reading it anew.
constexpr std::string_view kChangedWhileRead = "a day log changed while it was read";

template <class Attempt>
auto retrying(Attempt&& attempt) -> decltype(attempt()) {
  for (int n = 0;; ++n) {
    auto r = attempt();
    if (r.ok() || n == 2 || r.error() != kChangedWhileRead) return r;
  }
}

// Drops a kept log that does not stand for its file, and never takes the
// index entry of that version of the file again.
Status log_changed_locked(KeptDayLog& log) {
  distrust_locked(log.file, log.as_read.stamp);
  kept_day_logs().erase(log.file.string());
  return err(std::string(kChangedWhileRead));
}

const std::string& answer_text_of(KeptDayLog& log, size_t i) {
  if (log.texts[i].empty() && log.events[i]) log.texts[i] = veziz_avovaz_event_answer_text(*log.events[i]);
  return log.texts[i];
}

// Parses the events (or, for `texts`, writes the answer texts) of the log's
// lines `at` that are not yet, from its file as the log's stamp describes
// it (a file that only grew since still holds those bytes). Under the lock.
Status realise_locked(KeptDayLog& log, const std::vector<size_t>& at, LookupParts parts) {
  const bool texts = parts == LookupParts::texts;
  std::vector<size_t> missing;
  for (size_t i : at) {
    if (log.events[i]) {
      if (texts) (void)answer_text_of(log, i);
      continue;
    }
    if (!(texts && !log.texts[i].empty())) missing.push_back(i);
  }
  if (missing.empty()) return {};
  // The lines as the stamp describes them: read where they lie while the
  // file still has that stamp, or from the whole file when it has grown
  // since (its first bytes unchanged).
  std::vector<std::string> bytes;
  bool read = false;
  const auto now = file_stamp(log.file);
  const KeptDayLog::AsRead& as_read = log.as_read;
  if (now && *now == as_read.stamp) {
    if (!take_pieces(missing.size())) return err(not_at_hand());
    std::vector<std::pair<uint64_t, uint64_t>> places;
    for (size_t i : missing) places.emplace_back(log.lines[i].offset, log.lines[i].length);
    if (auto lines = read_lines_at(log.file, as_read.stamp, places)) {
      bytes = std::move(*lines);
      read = true;
    }
  } else if (now && now->dev == as_read.stamp.dev && now->ino == as_read.stamp.ino) {
    auto whole = read_file(log.file);
    read = whole && whole->size() >= as_read.size &&
           day_log_hash(std::string_view(*whole).substr(0, as_read.size)) == as_read.hash;
    for (size_t k = 0; read && k < missing.size(); ++k) {
      const IndexedLine& line = log.lines[missing[k]];
      bytes.push_back(whole->substr(static_cast<size_t>(line.offset), static_cast<size_t>(line.length)));
    }
  }
  if (!read) return log_changed_locked(log);
  for (size_t k = 0; k < missing.size(); ++k) {
    const size_t i = missing[k];
    const IndexedLine& line = log.lines[i];
    if (texts && line.answer_is_line) {
      log.texts[i] = std::move(bytes[k]);
      continue;
    }
    auto event = event_of_line(bytes[k]);
    if (!event || event->id != line.id || event->timestamp_ms != line.time_ms || event->file_size != line.size)
      return log_changed_locked(log);
    log.events[i] = std::make_unique<VezizAvovazEvent>(std::move(*event));
    if (texts) (void)answer_text_of(log, i);
  }
  return {};
}

Status realise_ranked_locked(const std::vector<Ranked>& ranked, LookupParts parts) {
  std::map<KeptDayLog*, std::vector<size_t>> by_log;
  for (const auto& r : ranked) by_log[r.log].push_back(r.line);
  for (auto& [log, at] : by_log) DOVIZE_TRY(realise_locked(*log, at, parts));
  return {};
}

// A found event: its log, the log's place in the listing and its line.
struct Place {
  KeptDayLog* log;
  size_t listing;
  size_t line;
};
using Places = std::unordered_map<std::string_view, Place>;

// The lines of the wanted ids in a log at listing place `l`, by the whole
// index's rule: of events sharing an id, the oldest, and of equally old ones
// the last in listing and line order.
void find_places(Places& by_id, KeptDayLog* log, size_t l, const std::unordered_set<std::string_view>& wanted) {
  for (size_t i = 0; i < log->lines.size(); ++i) {
    const auto& e = log->lines[i];
    if (!wanted.count(e.id)) continue;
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
Result<std::vector<KeptDayLog*>> logs_for_ids_locked(const fs::path& dir,
                                                     const std::unordered_set<std::string_view>& wanted) {
  DOVIZE_TRY_ASSIGN(auto logs, all_day_logs_locked(dir, false));
  for (auto& log : logs) {
    if (!log->pending) continue;
    const IndexedLog& head = log->pending->entry;
    if (std::none_of(wanted.begin(), wanted.end(), [&](std::string_view id) { return may_hold(head, id); })) continue;
    DOVIZE_TRY_ASSIGN(log, day_log_locked(fs::path(log->file), true));
  }
  return logs;
}

// Makes ready what the lookup answers of the found events, then runs `use`
// with it. Under the lock.
Status use_places_locked(const Places& places, LookupParts parts, const std::function<void(const EventLookup&)>& use) {
  std::map<KeptDayLog*, std::vector<size_t>> by_log;
  for (const auto& [id, place] : places) by_log[place.log].push_back(place.line);
  for (auto& [log, at] : by_log) DOVIZE_TRY(realise_locked(*log, at, parts));
  const EventLookup lookup = [&](std::string_view id) -> std::optional<KeptEvent> {
    auto it = places.find(id);
    if (it == places.end()) return std::nullopt;
    KeptDayLog& log = *it->second.log;
    const size_t i = it->second.line;
    KeptEvent kept{log.lines[i].id, log.lines[i].time_ms, nullptr, nullptr};
    if (log.events[i]) kept.event = log.events[i].get();
    if (parts == LookupParts::texts) kept.text = &log.texts[i];
    return kept;
  };
  use(lookup);
  return {};
}

// with_event_lookup under the lock. Once every log was kept before the
// call, the kept index of every id answers; a first call looks only for the
// ids asked for, through every log's lines.
Status with_whole_lookup_locked(const fs::path& dir, const std::vector<std::string_view>& ids, LookupParts parts,
                                const std::function<void(const EventLookup&)>& use) {
  const uint64_t epochs_before = kept_epochs();
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  DOVIZE_TRY_ASSIGN(auto logs, logs_for_ids_locked(dir, wanted));
  Places places;
  if (ids.empty()) {
  } else if (kept_epochs() == epochs_before &&
             std::none_of(logs.begin(), logs.end(), [](const KeptDayLog* log) { return log->pending.has_value(); })) {
    KeptIndex& index = kept_index();
    // Indexing more than a few lines is a rebuild, not what a read of what
    // is at hand does.
    if (at_hand_only() && lines_to_index(index, dir, logs) > kFewPieces) return err(not_at_hand());
    update_index(index, dir, logs);
    for (std::string_view id : wanted)
      if (auto it = index.by_id.find(id); it != index.by_id.end())
        places.emplace(id, Place{it->second.log, it->second.listing, it->second.line});
  } else {
    for (size_t l = 0; l < logs.size(); ++l) find_places(places, logs[l], l, wanted);
  }
  return use_places_locked(places, parts, use);
}

// Whether a kept log is its file as it stands, its lines read, so that a
// reading of it costs nothing.
bool kept_as_it_stands(const fs::path& file) {
  auto& logs = kept_day_logs();
  auto it = logs.find(file.string());
  if (it == logs.end() || it->second.pending) return false;
  const KeptDayLog::AsRead& as_read = it->second.as_read;
  if (!as_read.stamped || !as_read.settled) return false;
  const auto stamp = file_stamp(file);
  return stamp && as_read.stamp == *stamp;
}

// The events of a log on a local day. A log taken from the index counts its
// lines by time: the local date never goes back as time goes on, so lines
// between two of that date are of that date too. None when that log's lines
// must be read to tell.
std::optional<uint64_t> events_on_day(const KeptDayLog& log, const std::string& day) {
  if (log.per_day_whole) {
    auto it = log.per_day.find(day);
    return it == log.per_day.end() ? 0 : it->second;
  }
  const uint64_t count = event_count(log);
  if (count == 0) return 0;
  int64_t first = INT64_MAX, last = INT64_MIN;
  if (log.pending) {
    first = log.pending->entry.first_ms;
    last = log.pending->entry.last_ms;
  } else {
    for (const auto& line : log.lines) {
      first = std::min(first, line.time_ms);
      last = std::max(last, line.time_ms);
    }
  }
  const std::string from = day_key_for_timestamp(first), to = day_key_for_timestamp(last);
  if (from == day && to == day) return count;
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

}  // namespace

Result<std::vector<VezizAvovazEvent>> list_recent_events(const fs::path& data_dir, size_t limit) {
  const auto lock = lock_unless_busy(log_mutex());
  if (!lock) return err(not_at_hand());
  return retrying([&]() -> Result<std::vector<VezizAvovazEvent>> {
    DOVIZE_TRY_ASSIGN(auto ranked, newest_events_locked(events_dir(data_dir), limit));
    DOVIZE_TRY(realise_ranked_locked(ranked, LookupParts::events));
    std::vector<VezizAvovazEvent> out;
    out.reserve(ranked.size());
    for (const auto& r : ranked) out.push_back(*r.log->events[r.line]);
    return out;
  });
}

Result<std::vector<VezizAvovazEvent>> events_with_ids(const fs::path& data_dir, const std::vector<std::string>& ids) {
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  const auto lock = lock_unless_busy(log_mutex());
  if (!lock) return err(not_at_hand());
  return retrying([&]() -> Result<std::vector<VezizAvovazEvent>> {
    DOVIZE_TRY_ASSIGN(auto logs, logs_for_ids_locked(events_dir(data_dir), wanted));
    std::vector<Ranked> ranked;
    for (size_t l = 0; l < logs.size(); ++l)
      for (size_t i = 0; i < logs[l]->lines.size(); ++i)
        if (wanted.count(logs[l]->lines[i].id)) ranked.push_back({logs[l]->lines[i].time_ms, l, i, logs[l]});
    std::sort(ranked.begin(), ranked.end(), ranks_before);
    DOVIZE_TRY(realise_ranked_locked(ranked, LookupParts::events));
    std::vector<VezizAvovazEvent> out;
    out.reserve(ranked.size());
    for (const auto& r : ranked) out.push_back(*r.log->events[r.line]);
    return out;
  });
}

Status with_event_lookup(const fs::path& data_dir, const std::vector<std::string_view>& ids, LookupParts parts,
                         const std::function<void(const EventLookup&)>& use) {
  const auto lock = lock_unless_busy(log_mutex());
  if (!lock) return err(not_at_hand());
  return retrying([&] { return with_whole_lookup_locked(events_dir(data_dir), ids, parts, use); });
}

Status with_event_lookup_of(const fs::path& data_dir, const std::set<std::string>& days,
                            const std::vector<std::string_view>& ids, LookupParts parts,
                            const std::function<void(const EventLookup&)>& use) {
  const auto lock = lock_unless_busy(log_mutex());
  if (!lock) return err(not_at_hand());
  return retrying([&]() -> Status {
    const fs::path dir = events_dir(data_dir);
    if (!inspectable(dir)) return with_whole_lookup_locked(dir, ids, parts, use);
    auto files = list_day_logs(dir);
    if (!files) return with_whole_lookup_locked(dir, ids, parts, use);
    std::vector<size_t> chosen;  // listing places of the logs to read
    bool others_kept = true;
    for (size_t l = 0; l < files->size(); ++l) {
      const fs::path& f = (*files)[l];
      if (!day_name_bound(f) || days.count(f.stem().string()))
        chosen.push_back(l);
      else if (others_kept && !kept_as_it_stands(f))
        others_kept = false;
    }
    if (others_kept) return with_whole_lookup_locked(dir, ids, parts, use);
    const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    Places by_id;
    for (size_t l : chosen) {
      auto log = day_log_locked((*files)[l]);
      // A log that cannot be read is answered as the whole lookup answers it.
      if (!log) return with_whole_lookup_locked(dir, ids, parts, use);
      find_places(by_id, *log, l, wanted);
    }
    if (by_id.size() < wanted.size()) return with_whole_lookup_locked(dir, ids, parts, use);
    return use_places_locked(by_id, parts, use);
  });
}

Result<std::string> recent_events_answer_text(const fs::path& data_dir, size_t limit) {
  const auto lock = lock_unless_busy(log_mutex());
  if (!lock) return err(not_at_hand());
  return retrying([&]() -> Result<std::string> {
    DOVIZE_TRY_ASSIGN(auto ranked, newest_events_locked(events_dir(data_dir), limit));
    DOVIZE_TRY(realise_ranked_locked(ranked, LookupParts::texts));
    std::string out = "[";
    for (size_t i = 0; i < ranked.size(); ++i) {
      if (i) out += ',';
      out += answer_text_of(*ranked[i].log, ranked[i].line);
    }
    out += ']';
    return out;
  });
}

Result<EventTotals> count_events(const fs::path& data_dir, std::string_view day) {
  const auto lock = lock_unless_busy(log_mutex());
  if (!lock) return err(not_at_hand());
  DOVIZE_TRY_ASSIGN(auto logs, all_day_logs_locked(events_dir(data_dir), false));
  EventTotals totals;
  const std::string on_day(day);
  for (KeptDayLog* log : logs) {
    auto n = events_on_day(*log, on_day);
    if (!n) {
      DOVIZE_TRY_ASSIGN(log, day_log_locked(fs::path(log->file), true));
      n = events_on_day(*log, on_day);
    }
    totals.events += event_count(*log);
    totals.bytes += log->bytes;
    totals.on_day += n.value_or(0);
  }
  return totals;
}

void forget_kept_event_logs() {
  std::lock_guard lock(log_mutex());
  forget_day_logs_locked();
  kept_index() = KeptIndex{};
}

}  // namespace dovize::veziz_avovaz
