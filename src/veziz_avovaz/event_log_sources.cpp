#include "veziz_avovaz/event_log_kept.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/at_hand.hpp"
#include "core/atomic_file.hpp"
#include "core/file_stamp.hpp"
#include "veziz_avovaz/day_log_source.hpp"

namespace dovize::veziz_avovaz {
namespace event_log_detail {
namespace fs = std::filesystem;

std::unordered_map<std::string, KeptDayLog>& kept_day_logs() {
  static std::unordered_map<std::string, KeptDayLog> logs;
  return logs;
}

namespace {
uint64_t g_epochs = 0;
}  // namespace

uint64_t kept_epochs() { return g_epochs; }

uint64_t event_count(const KeptDayLog& log) { return log.pending ? log.pending->entry.count : log.lines.size(); }

namespace {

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

}  // namespace

// Never takes this version of the file from the index again.
void distrust_locked(const fs::path& file, const FileStamp& stamp) { loaded_index().distrusted[file.string()] = stamp; }

namespace {

// The pending_entry source: the index entry kept as the log, its lines read
// when needed.
KeptDayLog& keep_entry_locked(const fs::path& file, const IndexedLog& entry) {
  KeptDayLog& log = kept_day_logs()[file.string()] = KeptDayLog{};
  log.file = file;
  log.epoch = ++g_epochs;
  log.per_day_whole = entry.count == 0;
  log.bytes = entry.sizes;
  log.as_read = {entry.stamp, true, true, static_cast<size_t>(entry.stamp.size), entry.hash, entry.whole_lines};
  log.pending = KeptDayLog::InIndex{entry, loaded_index().index};
  return log;
}

// The index_lines source: reads the pending index lines of a log; false
// when the index does not hold them as its head says (the entry is then
// never taken again).
bool read_index_lines_locked(KeptDayLog& log) {
  if (!log.pending) return true;
  auto lines = log.pending->index->lines(log.pending->entry);
  if (!lines) {
    distrust_locked(log.file, log.pending->entry.stamp);
    return false;
  }
  log.index_text = lines->text;
  log.lines.assign(lines->lines.begin(), lines->lines.end());
  log.events.resize(log.lines.size());
  log.texts.resize(log.lines.size());
  log.pending.reset();
  return true;
}

// The grown_log source of a kept log: the lines after those read before,
// while the file's bytes `all` still begin with them; null otherwise.
KeptDayLog* grown_kept_locked(KeptDayLog& kept, std::string_view all) {
  const KeptDayLog::AsRead& before = kept.as_read;
  if (!before.whole_lines || all.size() < before.size || day_log_hash(all.substr(0, before.size)) != before.hash)
    return nullptr;
  take_lines(kept, kept.file, all, before.size);
  return &kept;
}

// The grown_log source of an index entry: the entry's lines from the index
// and the lines added since it was written; null when the bytes `all` (the
// file under `stamp`) do not begin with those it describes, or the index
// does not hold its lines.
KeptDayLog* grown_entry_locked(const fs::path& file, const IndexedLog& entry, const FileStamp& stamp,
                               std::string_view all) {
  if (!index_entry_grew(entry, stamp, all)) return nullptr;
  KeptDayLog& log = keep_entry_locked(file, entry);
  if (!read_index_lines_locked(log)) return nullptr;
  take_lines(log, file, all, static_cast<size_t>(entry.stamp.size));
  return &log;
}

// The whole_log source: every line of the file's bytes `all`.
KeptDayLog& whole_log_locked(const fs::path& file, std::string_view all) {
  KeptDayLog fresh;
  fresh.file = file;
  fresh.epoch = ++g_epochs;
  take_lines(fresh, file, all, 0);
  return kept_day_logs()[file.string()] = std::move(fresh);
}

// What a read of what is at hand refuses: a whole log to parse. The other
// sources read the index's lines or only the lines new since.
Status at_hand_allows(DayLogSource source) {
  if (source == DayLogSource::whole_log && at_hand_only()) return err(not_at_hand());
  return {};
}

// The grown_log and whole_log sources: the file is read once, and a grown
// log that no longer begins with the bytes read before is answered by the
// whole log (when that is at hand). `kept` or `entry` is the log grown, if
// any. Notes the bytes read.
Result<KeptDayLog*> read_day_log_locked(const fs::path& path, const std::optional<FileStamp>& stamp, KeptDayLog* kept,
                                        const IndexedLog* entry) {
  auto text = read_file(path);
  if (!text) {
    kept_day_logs().erase(path.string());
    return std::move(text).take_error();
  }
  const std::string_view all = *text;
  KeptDayLog* log = nullptr;
  if (kept)
    log = grown_kept_locked(*kept, all);
  else if (entry && stamp)
    log = grown_entry_locked(path, *entry, *stamp, all);
  if (!log) {
    kept_day_logs().erase(path.string());
    DOVIZE_TRY(at_hand_allows(DayLogSource::whole_log));
    log = &whole_log_locked(path, all);
  }
  log->as_read.size = all.size();
  log->as_read.hash = day_log_hash(all);
  log->as_read.whole_lines = all.empty() || all.back() == '\n';
  log->as_read.stamped = stamp.has_value();
  if (stamp) {
    log->as_read.stamp = *stamp;
    log->as_read.settled = file_stamp_settled(*stamp);
  }
  return log;
}

// What a read of a day log finds before it reads the log's bytes: the log
// kept, the index entry (looked at only without one) and the stamps.
DayLogFacts day_log_facts(const KeptDayLog* kept, const IndexedLog* entry, const fs::path& path,
                          const std::optional<FileStamp>& stamp, bool lines) {
  DayLogFacts facts;
  facts.lines_wanted = lines;
  if (kept) {
    const KeptDayLog::AsRead& as_read = kept->as_read;
    const bool stands = stamp && as_read.stamped && as_read.settled && as_read.stamp == *stamp;
    facts.kept = stands ? KeptLogState::stands : KeptLogState::stale;
    facts.kept_lines_in_index = kept->pending.has_value();
  } else if (entry && stamp) {
    const bool describes = plain_file_stamp(path) == entry->stamp && file_stamp_settled(*stamp);
    facts.entry = describes ? IndexEntryState::describes : IndexEntryState::older;
  }
  return facts;
}

}  // namespace

// The events of a day log, read again when its file changed; with its lines
// unless `lines` is false (the counts are known either way). The source is
// chosen by day_log_source; one that cannot answer drops the kept log and
// the choice is made again. Under the lock.
Result<KeptDayLog*> day_log_locked(const fs::path& path, bool lines) {
  auto& logs = kept_day_logs();
  const auto stamp = file_stamp(path);
  for (;;) {
    auto it = logs.find(path.string());
    KeptDayLog* kept = it == logs.end() ? nullptr : &it->second;
    const IndexedLog* entry = nullptr;
    if (!kept) {
      DOVIZE_TRY_ASSIGN(entry, index_entry_locked(path));
    }
    const DayLogSource source = day_log_source(day_log_facts(kept, entry, path, stamp, lines));
    DOVIZE_TRY(at_hand_allows(source));
    KeptDayLog* log = nullptr;
    switch (source) {
      case DayLogSource::kept_log:
        log = kept;
        break;
      case DayLogSource::pending_entry:
        log = &keep_entry_locked(path, *entry);
        break;
      case DayLogSource::index_lines:
        log = kept ? kept : &keep_entry_locked(path, *entry);
        if (!read_index_lines_locked(*log)) log = nullptr;
        break;
      case DayLogSource::grown_log:
        // A kept log grows from its lines: the index's, when they are still there.
        if (kept && !read_index_lines_locked(*kept)) break;
        [[fallthrough]];
      case DayLogSource::whole_log: {
        const bool grown = source == DayLogSource::grown_log;
        DOVIZE_TRY_ASSIGN(log, read_day_log_locked(path, stamp, grown ? kept : nullptr, grown ? entry : nullptr));
        break;
      }
    }
    if (log) {
      log->seen = true;
      return log;
    }
    logs.erase(path.string());
  }
}

// Every day log of the folder in listing order, as kept (with their lines
// unless `lines` is false); logs of the folder that are gone are forgotten.
// Under the lock.
Result<std::vector<KeptDayLog*>> all_day_logs_locked(const fs::path& dir, bool lines) {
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

void forget_day_logs_locked() {
  kept_day_logs().clear();
  loaded_index() = LoadedIndex{};
}

}  // namespace event_log_detail

using namespace event_log_detail;

Status refresh_event_index(const fs::path& data_dir) {
  return refresh_line_index(events_dir(data_dir), index_form(), index_event_lines);
}

}  // namespace dovize::veziz_avovaz
