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

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
using namespace event_log_detail;
namespace {

// A day log as last read, kept while its file's stamp holds. When the file
// changed by lines added at its end (the bytes read before are still its
// first bytes, whole lines), only the added lines are read. A log taken from
// the day-log index reads the index's lines of it only when a caller needs
// them, and parses an event (or writes its answer text) only when one is
// asked for, from the file as its stamp describes it.
struct KeptDayLog {
  fs::path file;
  FileStamp stamp;
  bool stamped = false;
  bool settled = false;
  uint64_t epoch = 0;  // new each time the log is read from its start
  // The index entry whose lines are not read yet (with the index it is of);
  // `lines` is empty meanwhile.
  std::optional<IndexedLog> pending;
  std::shared_ptr<const LineIndex> pending_index;
  std::deque<IndexedLine> lines;                         // the event lines, file order; appends keep references
  std::deque<std::unique_ptr<VezizAvovazEvent>> events;  // per line, once parsed; the ids of `lines` view them
  std::deque<std::string> texts;                         // answer texts, built when first asked for
  std::shared_ptr<const std::string> index_text;         // what the ids of lines from the index view
  std::map<std::string, uint64_t> per_day;               // events per local day, of the lines parsed on reading
  bool per_day_whole = true;                             // per_day counts every line (not so after the index)
  uint64_t bytes = 0;                                    // sum of file_size
  size_t read_size = 0;                                  // bytes of the file read
  uint64_t read_hash = 0;                                // of those bytes (day_log_hash)
  bool whole_lines = true;                               // they end at a line feed
  bool seen = false;
};

std::unordered_map<std::string, KeptDayLog>& kept_day_logs() {
  static std::unordered_map<std::string, KeptDayLog> logs;
  return logs;
}

uint64_t g_epochs = 0;

uint64_t event_count(const KeptDayLog& log) { return log.pending ? log.pending->count : log.lines.size(); }

// What the day-log index learns of an event line, and whether the line is
// its answer text in the form this version writes.
void index_event_lines(const fs::path& file, std::string_view text, size_t from,
                       const std::function<void(const LineFacts&)>& take) {
  for_each_event_line(file, text, from, false, [&](VezizAvovazEvent&& e, size_t offset, size_t length) {
    take({e.id, e.timestamp_ms, e.file_size, offset, length,
          veziz_avovaz_event_answer_text(e) == text.substr(offset, length)});
  });
}

// The form of the day-log index: that of its index of a sample event's log.
const derived::Form& index_form() {
  static const derived::Form form = [] {
    VezizAvovazEvent sample;
    sample.id = "sample";
    sample.timestamp_ms = 1;
    sample.window = "w";
    sample.conversation_key = "c";
    sample.diff_score = 0.00005;
    sample.frame_hash = 1;
    sample.capture_role = "r";
    sample.skip_reason = "s";
    return line_index_form("events.day-logs.index", veziz_avovaz_event_answer_text(sample) + "\n", index_event_lines);
  }();
  return form;
}

// The events of the file's text from `from` (where a line starts) on, added
// to the log.
void take_lines(KeptDayLog& log, const fs::path& file, std::string_view text, size_t from) {
  for_each_event_line(file, text, from, true, [&](VezizAvovazEvent&& e, size_t offset, size_t length) {
    ++log.per_day[day_key_for_timestamp(e.timestamp_ms)];
    log.bytes += e.file_size;
    log.events.push_back(std::make_unique<VezizAvovazEvent>(std::move(e)));
    const VezizAvovazEvent& kept = *log.events.back();
    log.lines.push_back({kept.id, kept.timestamp_ms, kept.file_size, offset, length, false});
    log.texts.emplace_back();
  });
}

// The day-log index as last opened, while its file's stamp holds. Entries
// found not to describe their log are never taken again for that stamp.
struct LoadedIndex {
  fs::path dir;
  std::optional<FileStamp> stamp;
  bool loaded = false;
  std::shared_ptr<const LineIndex> index;
  std::map<std::string, FileStamp> distrusted;
};

LoadedIndex& loaded_index() {
  static LoadedIndex index;
  return index;
}

// The index entry of a day log, none when the index has none to trust.
// Opening the index reads and checks the whole file: a read of what is at
// hand refuses instead (the failure).
Result<const IndexedLog*> index_entry_locked(const fs::path& file) {
  LoadedIndex& loaded = loaded_index();
  const fs::path dir = file.parent_path();
  const auto stamp = plain_file_stamp(dir / kLineIndexName);
  if (!loaded.loaded || loaded.dir != dir || loaded.stamp != stamp) {
    if (stamp && at_hand_only()) return err(not_at_hand());
    loaded.index.reset();
    if (stamp) loaded.index = LineIndex::open(dir, index_form());
    loaded.dir = dir;
    loaded.stamp = stamp;
    loaded.loaded = true;
  }
  if (!loaded.index) return nullptr;
  const IndexedLog* entry = loaded.index->find(file.filename().string());
  if (!entry) return nullptr;
  auto distrusted = loaded.distrusted.find(file.string());
  if (distrusted != loaded.distrusted.end() && distrusted->second == entry->stamp) return nullptr;
  return entry;
}

// Never takes this version of the file from the index again.
void distrust_locked(const fs::path& file, const FileStamp& stamp) { loaded_index().distrusted[file.string()] = stamp; }

// A kept log of the index entry, its lines read when needed.
KeptDayLog log_of_entry(const fs::path& file, const IndexedLog& entry) {
  KeptDayLog log;
  log.file = file;
  log.epoch = ++g_epochs;
  log.per_day_whole = entry.count == 0;
  log.bytes = entry.sizes;
  log.read_size = static_cast<size_t>(entry.stamp.size);
  log.read_hash = entry.hash;
  log.whole_lines = entry.whole_lines;
  log.stamp = entry.stamp;
  log.stamped = true;
  log.settled = true;
  log.pending = entry;
  log.pending_index = loaded_index().index;
  return log;
}

// Reads the pending index lines of a log; false when the index does not
// hold them as its head says (the entry is then never taken again).
bool ensure_lines_locked(KeptDayLog& log) {
  if (!log.pending) return true;
  auto lines = log.pending_index->lines(*log.pending);
  if (!lines) {
    distrust_locked(log.file, log.pending->stamp);
    return false;
  }
  log.index_text = lines->text;
  log.lines.assign(lines->lines.begin(), lines->lines.end());
  log.events.resize(log.lines.size());
  log.texts.resize(log.lines.size());
  log.pending.reset();
  log.pending_index.reset();
  return true;
}

// The events of a day log, read again when its file changed; with its lines
// unless `lines` is false (the counts are known either way). Under the lock.
Result<KeptDayLog*> day_log_locked(const fs::path& path, bool lines = true) {
  auto& logs = kept_day_logs();
  const std::string key = path.string();
  const auto stamp = file_stamp(path);
  auto it = logs.find(key);
  if (it != logs.end() && stamp && it->second.stamped && it->second.settled && it->second.stamp == *stamp) {
    if (!lines || ensure_lines_locked(it->second)) {
      it->second.seen = true;
      return &it->second;
    }
    logs.erase(it);
    it = logs.end();
  }
  if (it != logs.end() && !ensure_lines_locked(it->second)) {
    logs.erase(it);
    it = logs.end();
  }
  const IndexedLog* entry = nullptr;
  if (it == logs.end()) {
    DOVIZE_TRY_ASSIGN(entry, index_entry_locked(path));
  }
  if (entry && stamp && plain_file_stamp(path) == entry->stamp && file_stamp_settled(*stamp)) {
    KeptDayLog& log = logs[key] = log_of_entry(path, *entry);
    if (!lines || ensure_lines_locked(log)) {
      log.seen = true;
      return &log;
    }
    logs.erase(key);
    entry = nullptr;
  }
  // Neither kept nor described: a whole log to parse, not what a read of
  // what is at hand does.
  if (at_hand_only() && it == logs.end() && !(entry && stamp)) return err(not_at_hand());
  auto text = read_file(path);
  if (!text) {
    logs.erase(key);
    return std::move(text).take_error();
  }
  const std::string_view all = *text;
  KeptDayLog* log = nullptr;
  it = logs.find(key);
  if (it != logs.end()) {
    KeptDayLog& kept = it->second;
    if (kept.whole_lines && all.size() >= kept.read_size &&
        day_log_hash(all.substr(0, kept.read_size)) == kept.read_hash) {
      take_lines(kept, path, all, kept.read_size);
      log = &kept;
    } else {
      logs.erase(it);
    }
  } else if (entry && stamp && index_entry_grew(*entry, *stamp, all)) {
    // Lines added since the index was written: only they are read.
    const size_t from = static_cast<size_t>(entry->stamp.size);
    KeptDayLog& grown = logs[key] = log_of_entry(path, *entry);
    if (ensure_lines_locked(grown)) {
      take_lines(grown, path, all, from);
      log = &grown;
    } else {
      logs.erase(key);
    }
  }
  if (!log) {
    // A whole log to parse: not what a read of what is at hand does.
    if (at_hand_only()) return err(not_at_hand());
    KeptDayLog fresh;
    fresh.file = path;
    fresh.epoch = ++g_epochs;
    take_lines(fresh, path, all, 0);
    log = &(logs[key] = std::move(fresh));
  }
  log->read_size = all.size();
  log->read_hash = day_log_hash(all);
  log->whole_lines = all.empty() || all.back() == '\n';
  log->stamped = stamp.has_value();
  if (stamp) {
    log->stamp = *stamp;
    log->settled = file_stamp_settled(*stamp);
  }
  log->seen = true;
  return log;
}

// Every day log of the folder in listing order, as kept (with their lines
// unless `lines` is false); logs of the folder that are gone are forgotten.
// Under the lock.
Result<std::vector<KeptDayLog*>> all_day_logs_locked(const fs::path& dir, bool lines = true) {
  std::vector<KeptDayLog*> out;
  if (!inspectable(dir)) return out;
  DOVIZE_TRY_ASSIGN(auto files, list_day_logs(dir));
  auto& logs = kept_day_logs();
  for (auto& [path, log] : logs)
    if (fs::path(path).parent_path() == dir) log.seen = false;
  for (const auto& f : files) {
    DOVIZE_TRY_ASSIGN(auto log, day_log_locked(f, lines));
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
  distrust_locked(log.file, log.stamp);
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
  if (now && *now == log.stamp) {
    if (!take_pieces(missing.size())) return err(not_at_hand());
    std::vector<std::pair<uint64_t, uint64_t>> places;
    for (size_t i : missing) places.emplace_back(log.lines[i].offset, log.lines[i].length);
    if (auto lines = read_lines_at(log.file, log.stamp, places)) {
      bytes = std::move(*lines);
      read = true;
    }
  } else if (now && now->dev == log.stamp.dev && now->ino == log.stamp.ino) {
    auto whole = read_file(log.file);
    read = whole && whole->size() >= log.read_size &&
           day_log_hash(std::string_view(*whole).substr(0, log.read_size)) == log.read_hash;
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
    const IndexedLog& head = *log->pending;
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
  const uint64_t epochs_before = g_epochs;
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  DOVIZE_TRY_ASSIGN(auto logs, logs_for_ids_locked(dir, wanted));
  Places places;
  if (ids.empty()) {
  } else if (g_epochs == epochs_before &&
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
  if (it == logs.end() || !it->second.stamped || !it->second.settled || it->second.pending) return false;
  const auto stamp = file_stamp(file);
  return stamp && it->second.stamp == *stamp;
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
    first = log.pending->first_ms;
    last = log.pending->last_ms;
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
  kept_day_logs().clear();
  kept_index() = KeptIndex{};
  loaded_index() = LoadedIndex{};
}

Status refresh_event_index(const fs::path& data_dir) {
  return refresh_line_index(events_dir(data_dir), index_form(), index_event_lines);
}

}  // namespace dovize::veziz_avovaz
