// The day logs the event log keeps, and the read of one that takes it from
// the source day_log_source chooses (day_log_source.hpp): the kept log, the
// day-log index's entry and lines, the lines the file grew by, or the whole
// file. Internal to the event log; every function runs under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/file_stamp.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/day_log_index.hpp"
#include "veziz_avovaz/event_log_detail.hpp"

namespace dovize::veziz_avovaz::event_log_detail {

// A day log as last read, kept while its file's stamp holds. When the file
// changed by lines added at its end (the bytes read before are still its
// first bytes, whole lines), only the added lines are read. A log taken from
// the day-log index reads the index's lines of it only when a caller needs
// them, and parses an event (or writes its answer text) only when one is
// asked for, from the file as its stamp describes it. Which of these answers
// a read is chosen by day_log_source (day_log_source.hpp).
struct KeptDayLog {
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
  uint64_t epoch = 0;                                    // new each time the log is read from its start
  std::optional<InIndex> pending;                        // `lines` is empty meanwhile
  std::deque<IndexedLine> lines;                         // the event lines, file order; appends keep references
  std::deque<std::unique_ptr<VezizAvovazEvent>> events;  // per line, once parsed; the ids of `lines` view them
  std::deque<std::string> texts;                         // answer texts, built when first asked for
  std::shared_ptr<const std::string> index_text;         // what the ids of lines from the index view
  std::map<std::string, uint64_t> per_day;               // events per local day, of the lines parsed on reading
  bool per_day_whole = true;                             // per_day counts every line (not so after the index)
  uint64_t bytes = 0;                                    // sum of file_size
  bool seen = false;
};

// The kept logs by path.
std::unordered_map<std::string, KeptDayLog>& kept_day_logs();
// The epochs given so far: a call that finds it unchanged read no log from
// its start.
uint64_t kept_epochs();
uint64_t event_count(const KeptDayLog& log);
// Never takes the index entry of this version of the file again.
void distrust_locked(const std::filesystem::path& file, const FileStamp& stamp);
// The events of a day log, read again when its file changed; with its lines
// unless `lines` is false (the counts are known either way). A read at hand
// refuses (not_at_hand) where the index is still to open or a whole log to
// parse.
Result<KeptDayLog*> day_log_locked(const std::filesystem::path& path, bool lines = true);
// Every day log of the folder in listing order, as kept (with their lines
// unless `lines` is false); logs of the folder that are gone are forgotten.
Result<std::vector<KeptDayLog*>> all_day_logs_locked(const std::filesystem::path& dir, bool lines = true);
// Forgets every kept log and the index opened.
void forget_day_logs_locked();

}  // namespace dovize::veziz_avovaz::event_log_detail
