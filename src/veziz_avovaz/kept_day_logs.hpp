// The day logs a store keeps as it read them, one component for the activity
// events and the episodes, parameterised by the kind of line (an event, an
// episode): the kept logs by path, the day-log index (day_log_index.hpp) as
// last opened and the entries found not to describe their log, the choice of
// the source a read takes a log from (day_log_source.hpp) and each source's
// step, the records parsed from the lines where they lie, each log's lines
// by id, and the answers the stores give from them (the newest lines, the
// first line of an id, the lines of some ids, every record).
//
// A log is kept while its file's stamp holds. When the file changed by
// lines added at its end (the bytes read before are still its first bytes,
// whole lines), only the added lines are read. A log taken from the index
// reads the index's lines of it only when a caller needs them, and parses a
// record (or writes its answer text) only when one is asked for, from the
// file as its stamp describes it.
//
// Reads given a budget (core/read_budget.hpp) refuse here and only here:
// opening the index (it is read and checked whole), a whole log to parse,
// and more lines read where they lie than the budget's few pieces; every
// other source is at hand. The component holds no lock: its store holds its
// own around every call, and a store that may refuse takes it with
// lock_unless_busy.
//
// A kind of line is a type with:
//   using Record = ...;                           what a line holds (with an `id`)
//   static constexpr std::string_view kIndexKind; the kind of its index's form
//   static constexpr bool kCountsDays;            keep the count per local day
//   static std::string sample_log();              one record's log, as written
//   static Result<Record> parse(std::string_view line);
//   static LineFacts facts(const Record&);        id (viewing the record's), time, size
//   static bool line_is_answer(const Record&, std::string_view line);
// and, for answer texts, static std::string answer_text(const Record&).
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/file_stamp.hpp"
#include "core/json_lines.hpp"
#include "core/local_date.hpp"
#include "core/read_budget.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/activity_folder.hpp"
#include "veziz_avovaz/day_log_index.hpp"
#include "veziz_avovaz/day_log_source.hpp"

namespace dovize::veziz_avovaz {

// Each record of a log's text from `from` (where a line starts) on, with the
// place of its line: take(record, offset, length). A line that holds no
// record is skipped, with the log's warning when `warn`. A line that is not
// valid UTF-8 (the last line of a file a full disk or a power cut tore
// inside a character) is skipped like any other.
template <class Kind, class Take>
void for_each_record_line(const std::filesystem::path& file, std::string_view text, size_t from, bool warn,
                          Take&& take) {
  if (from > text.size()) return;
  const std::string_view part = text.substr(from);
  for (std::string_view line : json_lines_of(part)) {
    if (auto fault = unparsed_line_fault(line)) {
      if (warn && *fault != kBlankLine) warn_skipped_line(file, *fault);
      continue;
    }
    auto record = Kind::parse(line);
    if (!record) {
      if (warn) warn_skipped_line(file, record.error());
      continue;
    }
    take(std::move(*record), from + static_cast<size_t>(line.data() - part.data()), line.size());
  }
}

// A day log as last read. Which source answers a read is chosen by
// day_log_source.
template <class Kind>
struct KeptDayLog {
  using Record = typename Kind::Record;
  // The bytes of the file the log stands for.
  struct AsRead {
    FileStamp stamp;
    bool stamped = false;  // `stamp` is the file's as it was read
    bool settled = false;
    size_t size = 0;
    uint64_t hash = 0;        // of those bytes (day_log_hash)
    bool whole_lines = true;  // they end at a line feed
  };
  // The index entry whose lines are not read yet, with the index it is of.
  struct InIndex {
    IndexedLog entry;
    std::shared_ptr<const LineIndex> index;
  };
  std::filesystem::path file;
  AsRead as_read;
  std::optional<InIndex> pending;                 // `lines` is empty meanwhile
  std::deque<IndexedLine> lines;                  // the record lines, file order; appends keep references
  std::deque<std::unique_ptr<Record>> records;    // per line, once parsed; the ids of `lines` view them
  std::deque<std::string> texts;                  // answer texts, built when first asked for
  std::shared_ptr<const std::string> index_text;  // what the ids of lines from the index view
  std::map<std::string, uint64_t> per_day;        // records per local day of the lines parsed on reading
  bool per_day_whole = true;                      // per_day counts every line (not so after the index)
  uint64_t bytes = 0;                             // sum of the records' sizes
  bool seen = false;
  std::shared_ptr<const std::vector<Record>> every;         // copies of every record, once asked for
  std::unordered_multimap<std::string_view, size_t> by_id;  // the lines parsed on reading, by their record's id
  bool by_id_whole = true;                                  // by_id holds every line (not so after the index)

  uint64_t count() const { return pending ? pending->entry.count : lines.size(); }
  // The least and greatest time of its records (none without records).
  std::optional<std::pair<int64_t, int64_t>> times() const {
    if (count() == 0) return std::nullopt;
    if (pending) return std::pair(pending->entry.first_ms, pending->entry.last_ms);
    int64_t first = INT64_MAX, last = INT64_MIN;
    for (const auto& line : lines) {
      first = std::min(first, line.time_ms);
      last = std::max(last, line.time_ms);
    }
    return std::pair(first, last);
  }
};

// What a read of a day log takes: its counts only (a log taken from the
// index keeps its lines there), or its lines too.
enum class LogLines { counts, read };
// What realise makes of a line: its record, or its answer text too.
enum class LineParts { records, texts };

template <class Kind>
class KeptDayLogs {
 public:
  using Record = typename Kind::Record;
  using Log = KeptDayLog<Kind>;
  // A line in ranking order: latest time first, then as the logs are listed
  // and their lines run.
  struct Ranked {
    int64_t time_ms;
    size_t listing;
    size_t line;
    Log* log;
  };
  static bool ranks_before(const Ranked& a, const Ranked& b) {
    if (a.time_ms != b.time_ms) return a.time_ms > b.time_ms;
    return a.listing != b.listing ? a.listing < b.listing : a.line < b.line;
  }
  // What no line of a log can reach, told by its file before it is read
  // (INT64_MAX: nothing told).
  using NameBound = std::function<int64_t(const std::filesystem::path&)>;

  // What a lazy read answers when a log's file is no longer what the log
  // was taken for: the log is dropped and the call starts again (retrying),
  // reading it anew.
  static constexpr std::string_view kChangedWhileRead = "a day log changed while it was read";
  template <class Attempt>
  static auto retrying(Attempt&& attempt) -> decltype(attempt()) {
    for (int n = 0;; ++n) {
      auto r = attempt();
      if (r.ok() || n == 2 || r.error() != kChangedWhileRead) return r;
    }
  }

  // The form of the folder's index: that of its index of the kind's sample log.
  static const derived::Form& index_form() {
    static const derived::Form form = line_index_form(Kind::kIndexKind, Kind::sample_log(), index_lines_of);
    return form;
  }
  // Brings the folder's index up to date.
  static Status refresh_index(const std::filesystem::path& dir, UnsettledLogs unsettled) {
    return refresh_line_index(dir, index_form(), index_lines_of, unsettled);
  }

  // The records of a day log, read again when its file changed; with its
  // lines when they are to be read (the counts are known either way). The
  // source is chosen by day_log_source; one that cannot answer drops the
  // kept log and the choice is made again.
  Result<Log*> log(const std::filesystem::path& path, LogLines lines, ReadBudget* budget) {
    const auto stamp = file_stamp(path);
    for (;;) {
      auto it = logs_.find(path.string());
      Log* kept = it == logs_.end() ? nullptr : &it->second;
      const IndexedLog* entry = nullptr;
      if (!kept) {
        DOVIZE_TRY_ASSIGN(entry, index_entry(path, budget));
      }
      const DayLogSource source = day_log_source(facts_of(kept, entry, path, stamp, lines == LogLines::read));
      if (source == DayLogSource::whole_log && budget) return err(budget->refuse());
      Log* log = nullptr;
      switch (source) {
        case DayLogSource::kept_log:
          log = kept;
          break;
        case DayLogSource::pending_entry:
          log = &keep_entry(path, *entry);
          break;
        case DayLogSource::index_lines:
          log = kept ? kept : &keep_entry(path, *entry);
          if (!read_index_lines(*log)) log = nullptr;
          break;
        case DayLogSource::grown_log:
          // A kept log grows from its lines: the index's, when they are still there.
          if (kept && !read_index_lines(*kept)) break;
          [[fallthrough]];
        case DayLogSource::whole_log: {
          const bool grown = source == DayLogSource::grown_log;
          DOVIZE_TRY_ASSIGN(log, read_log(path, stamp, grown ? kept : nullptr, grown ? entry : nullptr, budget));
          break;
        }
      }
      if (log) {
        log->seen = true;
        return log;
      }
      logs_.erase(path.string());
    }
  }

  // Every day log of the folder in listing order, as kept (with their lines
  // when they are to be read); logs of the folder that are gone are
  // forgotten.
  // None for a folder that is not there.
  Result<std::vector<Log*>> all(const std::filesystem::path& dir, LogLines lines, ReadBudget* budget) {
    std::vector<Log*> out;
    if (!inspectable(dir)) return out;
    DOVIZE_TRY_ASSIGN(auto files, list_day_logs(dir));
    for (auto& [path, log] : logs_)
      if (std::filesystem::path(path).parent_path() == dir) log.seen = false;
    for (const auto& f : files) {
      DOVIZE_TRY_ASSIGN(auto log, log(f, lines, budget));
      out.push_back(log);
    }
    std::erase_if(logs_, [&](const auto& entry) {
      return !entry.second.seen && std::filesystem::path(entry.first).parent_path() == dir;
    });
    return out;
  }

  // The newest `limit` lines (0: all) of the folder's logs, in the order a
  // stable sort by time of every log's lines in listing and file order gives.
  // Logs are read in the order of their name's bound, and the walk stops
  // once no later log can hold a line newer than the last one kept; a log
  // whose latest line is older than that is passed over without its lines.
  // A log that cannot be read fails the call (the first in listing order),
  // after the others were read.
  Result<std::vector<Ranked>> newest(const std::filesystem::path& dir, size_t limit, const NameBound& bound,
                                     ReadBudget* budget) {
    std::vector<Ranked> ranked;
    if (!inspectable(dir)) return ranked;
    struct Listed {
      std::filesystem::path path;
      size_t listing;
      int64_t bound;
    };
    std::vector<Listed> files;
    {
      DOVIZE_TRY_ASSIGN(auto listed, list_day_logs(dir));
      std::set<std::string> names;
      for (auto& f : listed) {
        names.insert(f.string());
        const int64_t b = bound ? bound(f) : INT64_MAX;
        files.push_back({std::move(f), files.size(), b});
      }
      // Kept logs of files no longer listed are forgotten.
      std::erase_if(logs_, [&](const auto& entry) {
        return std::filesystem::path(entry.first).parent_path() == dir && !names.count(entry.first);
      });
    }
    std::stable_sort(files.begin(), files.end(), [](const Listed& a, const Listed& b) { return a.bound > b.bound; });
    std::vector<int64_t> times;
    // The time a line must reach to rank among the `limit` kept so far.
    const auto least_kept = [&]() -> std::optional<int64_t> {
      if (limit == 0 || ranked.size() < limit) return std::nullopt;
      times.clear();
      for (const auto& r : ranked) times.push_back(r.time_ms);
      std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(limit - 1), times.end(),
                       std::greater<>());
      return times[limit - 1];
    };
    std::optional<std::pair<size_t, std::string>> failure;  // the first in listing order
    for (const auto& f : files) {
      const auto least = least_kept();
      if (least && f.bound <= *least) break;
      auto log = this->log(f.path, least ? LogLines::counts : LogLines::read, budget);
      if (log && least) {
        const auto span = (*log)->times();
        if (!span || span->second < *least) continue;
        if ((*log)->pending) log = this->log(f.path, LogLines::read, budget);
      }
      // A refused read ends the walk: its answer is not used.
      if (!log && refused(budget)) return std::move(log).take_error();
      if (!log) {
        if (!failure || f.listing < failure->first) failure.emplace(f.listing, std::move(log).error());
        continue;
      }
      for (size_t i = 0; i < (*log)->lines.size(); ++i)
        ranked.push_back({(*log)->lines[i].time_ms, f.listing, i, *log});
    }
    if (failure) return err(std::move(failure->second));
    const size_t keep = limit == 0 ? ranked.size() : std::min(limit, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), ranks_before);
    ranked.resize(keep);
    return ranked;
  }

  // Parses the records (or, for `texts`, writes the answer texts) of the
  // log's lines `at` that are not yet, from its file as the log's stamp
  // describes it (a file that only grew since still holds those bytes).
  Status realise(Log& log, const std::vector<size_t>& at, LineParts parts, ReadBudget* budget) {
    const bool texts = parts == LineParts::texts;
    std::vector<size_t> missing;
    for (size_t i : at) {
      if (log.records[i]) {
        if (texts) (void)answer_text(log, i);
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
    const typename Log::AsRead& as_read = log.as_read;
    if (now && *now == as_read.stamp) {
      if (!take_pieces(budget, missing.size())) return err(std::string(ReadBudget::kRefusal));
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
    if (!read) return changed(log);
    for (size_t k = 0; k < missing.size(); ++k) {
      const size_t i = missing[k];
      const IndexedLine& line = log.lines[i];
      if (texts && line.answer_is_line) {
        log.texts[i] = std::move(bytes[k]);
        continue;
      }
      if (unparsed_line_fault(bytes[k])) return changed(log);
      auto record = Kind::parse(bytes[k]);
      if (!record) return changed(log);
      const LineFacts facts = Kind::facts(*record);
      if (facts.id != line.id || facts.time_ms != line.time_ms || facts.size != line.size) return changed(log);
      log.records[i] = std::make_unique<Record>(std::move(*record));
      if (texts) (void)answer_text(log, i);
    }
    return {};
  }

  // realise for the ranked lines, log by log.
  Status realise(const std::vector<Ranked>& ranked, LineParts parts, ReadBudget* budget) {
    std::map<Log*, std::vector<size_t>> by_log;
    for (const auto& r : ranked) by_log[r.log].push_back(r.line);
    for (auto& [log, at] : by_log) DOVIZE_TRY(realise(*log, at, parts, budget));
    return {};
  }

  // The lines of the log whose record's id is one of `wanted`, in file
  // order (none of a log whose lines are not read): looked up by id in a log
  // read whole, found by a walk of its lines in one taken from the index (an
  // index of those would cost more than the walk) or when more ids are
  // wanted than it has lines.
  static std::vector<size_t> lines_with_ids(const Log& log, const std::unordered_set<std::string_view>& wanted) {
    std::vector<size_t> out;
    if (!log.by_id_whole || wanted.size() > log.lines.size()) {
      for (size_t i = 0; i < log.lines.size(); ++i)
        if (wanted.count(log.lines[i].id)) out.push_back(i);
      return out;
    }
    for (std::string_view id : wanted) {
      const auto [from, to] = log.by_id.equal_range(id);
      for (auto it = from; it != to; ++it) out.push_back(it->second);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The answer text of a line whose record is parsed (or whose text was
  // taken from the file).
  static const std::string& answer_text(Log& log, size_t i) {
    if constexpr (requires(const Record& r) { Kind::answer_text(r); }) {
      if (log.texts[i].empty() && log.records[i]) log.texts[i] = Kind::answer_text(*log.records[i]);
    }
    return log.texts[i];
  }

  // Every record of a log in file order, its lines read and parsed first;
  // kept with the log until it changes.
  Result<std::shared_ptr<const std::vector<Record>>> every_record(Log& log, ReadBudget* budget) {
    if (log.every) return log.every;
    std::vector<size_t> at(log.lines.size());
    for (size_t i = 0; i < at.size(); ++i) at[i] = i;
    DOVIZE_TRY(realise(log, at, LineParts::records, budget));
    auto every = std::make_shared<std::vector<Record>>();
    every->reserve(log.records.size());
    for (const auto& r : log.records) every->push_back(*r);
    log.every = std::move(every);
    return log.every;
  }

  // The first record with that id, in listing then line order, of the
  // folder's logs: a log that the index describes reads only that line.
  Result<std::optional<Record>> first_with_id(const std::filesystem::path& dir, std::string_view id,
                                              ReadBudget* budget) {
    DOVIZE_TRY_ASSIGN(auto logs, all(dir, LogLines::counts, budget));
    for (Log* log : logs) {
      if (log->pending) {
        if (!may_hold(log->pending->entry, id)) continue;
        const LineLookup found = log->pending->index->find_line(log->pending->entry, id);
        if (found.line) {
          if (!take_pieces(budget, 1)) return err(std::string(ReadBudget::kRefusal));
          auto text = read_lines_at(log->file, log->pending->entry.stamp, {{found.line->offset, found.line->length}});
          if (text && !unparsed_line_fault(text->front())) {
            auto record = Kind::parse(text->front());
            if (record) {
              const LineFacts facts = Kind::facts(*record);
              if (facts.id == id && facts.time_ms == found.line->time_ms && facts.size == found.line->size)
                return std::optional<Record>(std::move(*record));
            }
          }
        } else if (!found.section_damaged) {
          continue;
        }
        // The index does not hold the line as its head says: the log is
        // read on its own.
        const std::filesystem::path file = log->file;
        distrust(file, log->pending->entry.stamp);
        logs_.erase(file.string());
        DOVIZE_TRY_ASSIGN(log, this->log(file, LogLines::read, budget));
      }
      for (size_t i = 0; i < log->lines.size(); ++i) {
        if (log->lines[i].id != id) continue;
        DOVIZE_TRY(realise(*log, {i}, LineParts::records, budget));
        return std::optional<Record>(*log->records[i]);
      }
    }
    return std::optional<Record>{};
  }

  // Whether a kept log is its file as it stands, its lines read, so that a
  // reading of it costs nothing.
  bool kept_as_it_stands(const std::filesystem::path& file) const {
    auto it = logs_.find(file.string());
    if (it == logs_.end() || it->second.pending) return false;
    const typename Log::AsRead& as_read = it->second.as_read;
    if (!as_read.stamped || !as_read.settled) return false;
    const auto stamp = file_stamp(file);
    return stamp && as_read.stamp == *stamp;
  }

  // Drops a kept log that does not stand for its file, and never takes the
  // index entry of that version of the file again.
  Status changed(Log& log) {
    distrust(log.file, log.as_read.stamp);
    logs_.erase(log.file.string());
    return err(std::string(kChangedWhileRead));
  }

  // Forgets every kept log and the index opened, as a new launch starts.
  void forget() {
    logs_.clear();
    index_ = LoadedIndex{};
  }

  static bool inspectable(const std::filesystem::path& p) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(p, ec);
    return !ec;
  }

 private:
  // The day-log index as last opened, while its file's stamp holds. Entries
  // found not to describe their log are never taken again for that stamp.
  struct LoadedIndex {
    std::filesystem::path dir;
    std::optional<FileStamp> stamp;
    bool loaded = false;
    std::shared_ptr<const LineIndex> index;
    std::map<std::string, FileStamp> distrusted;
  };

  // What the index learns of a record line, and whether the line is its
  // answer text in the form this version writes.
  static void index_lines_of(const std::filesystem::path& file, std::string_view text, size_t from,
                             const std::function<void(const LineFacts&)>& take) {
    for_each_record_line<Kind>(file, text, from, false, [&](Record&& r, size_t offset, size_t length) {
      LineFacts facts = Kind::facts(r);
      facts.offset = offset;
      facts.length = length;
      facts.answer_is_line = Kind::line_is_answer(r, text.substr(offset, length));
      take(facts);
    });
  }

  // The records of the file's text from `from` (where a line starts) on,
  // added to the log.
  static void take_lines(Log& log, const std::filesystem::path& file, std::string_view text, size_t from) {
    log.every.reset();
    for_each_record_line<Kind>(file, text, from, true, [&](Record&& r, size_t offset, size_t length) {
      log.records.push_back(std::make_unique<Record>(std::move(r)));
      const Record& kept = *log.records.back();
      LineFacts facts = Kind::facts(kept);
      log.by_id.emplace(facts.id, log.lines.size());
      if constexpr (Kind::kCountsDays) ++log.per_day[local_date_text(facts.time_ms)];
      log.bytes += facts.size;
      log.lines.push_back({facts.id, facts.time_ms, facts.size, offset, length, false});
      log.texts.emplace_back();
    });
  }

  // The index entry of a day log, none when the index has none to trust.
  // Opening the index reads and checks the whole file: a read with a budget
  // refuses instead.
  Result<const IndexedLog*> index_entry(const std::filesystem::path& file, ReadBudget* budget) {
    const std::filesystem::path dir = file.parent_path();
    const auto stamp = plain_file_stamp(dir / kLineIndexName);
    if (!index_.loaded || index_.dir != dir || index_.stamp != stamp) {
      if (stamp && budget) return err(budget->refuse());
      index_.index.reset();
      if (stamp) index_.index = LineIndex::open(dir, index_form());
      index_.dir = dir;
      index_.stamp = stamp;
      index_.loaded = true;
    }
    if (!index_.index) return nullptr;
    const IndexedLog* entry = index_.index->find(file.filename().string());
    if (!entry) return nullptr;
    auto distrusted = index_.distrusted.find(file.string());
    if (distrusted != index_.distrusted.end() && distrusted->second == entry->stamp) return nullptr;
    return entry;
  }

  // Never takes this version of the file from the index again.
  void distrust(const std::filesystem::path& file, const FileStamp& stamp) { index_.distrusted[file.string()] = stamp; }

  // What a read of a day log finds before it reads the log's bytes: the log
  // kept, the index entry (looked at only without one) and the stamps.
  static DayLogFacts facts_of(const Log* kept, const IndexedLog* entry, const std::filesystem::path& path,
                              const std::optional<FileStamp>& stamp, bool lines) {
    DayLogFacts facts;
    facts.lines_wanted = lines;
    if (kept) {
      const typename Log::AsRead& as_read = kept->as_read;
      const bool stands = stamp && as_read.stamped && as_read.settled && as_read.stamp == *stamp;
      facts.kept = stands ? KeptLogState::stands : KeptLogState::stale;
      facts.kept_lines_in_index = kept->pending.has_value();
    } else if (entry && stamp) {
      const bool describes = plain_file_stamp(path) == entry->stamp && file_stamp_settled(*stamp);
      facts.entry = describes ? IndexEntryState::describes : IndexEntryState::older;
    }
    return facts;
  }

  // The pending_entry source: the index entry kept as the log, its lines
  // read when needed.
  Log& keep_entry(const std::filesystem::path& file, const IndexedLog& entry) {
    Log& log = logs_[file.string()] = Log{};
    log.file = file;
    log.per_day_whole = entry.count == 0;
    log.bytes = entry.sizes;
    log.as_read = {entry.stamp, true, true, static_cast<size_t>(entry.stamp.size), entry.hash, entry.whole_lines};
    log.pending = typename Log::InIndex{entry, index_.index};
    return log;
  }

  // The index_lines source: reads the pending index lines of a log; false
  // when the index does not hold them as its head says (the entry is then
  // never taken again).
  bool read_index_lines(Log& log) {
    if (!log.pending) return true;
    auto lines = log.pending->index->lines(log.pending->entry);
    if (!lines) {
      distrust(log.file, log.pending->entry.stamp);
      return false;
    }
    log.index_text = lines->text;
    log.lines.assign(lines->lines.begin(), lines->lines.end());
    log.by_id_whole = log.lines.empty();
    log.records.resize(log.lines.size());
    log.texts.resize(log.lines.size());
    log.pending.reset();
    return true;
  }

  // The grown_log source of a kept log: the lines after those read before,
  // while the file's bytes `all` still begin with them; null otherwise.
  static Log* grown_kept(Log& kept, std::string_view all) {
    const typename Log::AsRead& before = kept.as_read;
    if (!before.whole_lines || all.size() < before.size || day_log_hash(all.substr(0, before.size)) != before.hash)
      return nullptr;
    take_lines(kept, kept.file, all, before.size);
    return &kept;
  }

  // The grown_log source of an index entry: the entry's lines from the
  // index and the lines added since it was written; null when the bytes
  // `all` (the file under `stamp`) do not begin with those it describes, or
  // the index does not hold its lines.
  Log* grown_entry(const std::filesystem::path& file, const IndexedLog& entry, const FileStamp& stamp,
                   std::string_view all) {
    if (!index_entry_grew(entry, stamp, all)) return nullptr;
    Log& log = keep_entry(file, entry);
    if (!read_index_lines(log)) return nullptr;
    take_lines(log, file, all, static_cast<size_t>(entry.stamp.size));
    return &log;
  }

  // The whole_log source: every line of the file's bytes `all`.
  Log& whole_log(const std::filesystem::path& file, std::string_view all) {
    Log fresh;
    fresh.file = file;
    take_lines(fresh, file, all, 0);
    return logs_[file.string()] = std::move(fresh);
  }

  // The grown_log and whole_log sources: the file is read once, and a grown
  // log that no longer begins with the bytes read before is answered by the
  // whole log (which a read with a budget refuses). `kept` or `entry` is the
  // log grown, if any. Notes the bytes read.
  Result<Log*> read_log(const std::filesystem::path& path, const std::optional<FileStamp>& stamp, Log* kept,
                        const IndexedLog* entry, ReadBudget* budget) {
    auto text = read_file(path);
    if (!text) {
      logs_.erase(path.string());
      return std::move(text).take_error();
    }
    const std::string_view all = *text;
    Log* log = nullptr;
    if (kept)
      log = grown_kept(*kept, all);
    else if (entry && stamp)
      log = grown_entry(path, *entry, *stamp, all);
    if (!log) {
      logs_.erase(path.string());
      if (budget) return err(budget->refuse());
      log = &whole_log(path, all);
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

  std::unordered_map<std::string, Log> logs_;
  LoadedIndex index_;
};

}  // namespace dovize::veziz_avovaz
