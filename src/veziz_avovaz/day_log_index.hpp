// The index of a folder of day logs (the activity events, the episodes),
// kept beside them in "day-logs.index", so that a launch answers its first
// lists, lookups and totals without reading every log. Per day log (a plain
// file with a plain name): the stamp of the version described
// (core/file_stamp.hpp), a hash of its bytes, its number of records, their
// least and greatest times and the sum of their sizes, and per record line
// the record's id, time and size, where the line lies in the file and
// whether the line is, byte for byte, the record's answer text. A head also
// holds a filter of its log's ids, so that a lookup by id reads the lines
// only of the logs that may hold them. For events
// the time is the capture's and the size the screenshot's; for episodes the
// time is the end and the size none. Nothing in it depends on the time zone.
//
// An index is a derived file (core/derived_file.hpp) of its reader's form:
// its kind and the key of what the refresh makes of a sample log, so that
// a version that reads or answers records otherwise builds its own. Its
// checksum is checked, the whole file read, before any of it is taken. The
// heads of all logs come first, ending with a hash of them; each log's lines
// follow in a section of their own with its own hash, parsed only when a
// caller needs that log's lines. A damaged index is never taken for one.
//
// A reader takes an entry only while its log has that stamp (settled), or,
// for a log that has grown since, while the bytes described still have that
// hash; anything else is read from the log. The index is written whole,
// private and atomically (write_derived_file) by refresh_line_index, which
// reads the logs itself
// and takes no lock: an entry stands for the bytes its stamp names, whoever
// wrote it and whenever. A start refreshes both folders' indexes on a thread
// of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/derived_file.hpp"
#include "core/file_stamp.hpp"
#include "core/result.hpp"

namespace dovize::veziz_avovaz {

inline constexpr std::string_view kLineIndexName = "day-logs.index";

// One record line of a log; the id views the text it was read from.
struct IndexedLine {
  std::string_view id;
  int64_t time_ms = 0;
  uint64_t size = 0;
  uint64_t offset = 0;  // of the line in the file
  uint64_t length = 0;  // without its line feed
  bool answer_is_line = false;
};

// What the section says of the record with one id.
struct LineLookup {
  // The section's text failed its hash check: it says nothing, not even that the record is absent.
  bool section_damaged = false;
  // When the section is sound: the record's line, or none when the log holds no record with that id.
  std::optional<IndexedLine> line;
};

struct IndexedLog {
  FileStamp stamp;
  uint64_t hash = 0;  // of the stamp.size bytes described
  bool whole_lines = true;
  uint64_t sizes = 0;                 // sum of the records' sizes
  uint64_t count = 0;                 // record lines
  int64_t first_ms = 0, last_ms = 0;  // the least and greatest time (0 without records)
  uint64_t section_offset = 0, section_length = 0, section_hash = 0;
  // A Bloom filter of the records' ids (may_hold).
  std::string ids_filter;
};

// Whether a log may hold a record with that id: false only when it holds
// none.
bool may_hold(const IndexedLog& log, std::string_view id);

// A log's lines, with the text their ids view.
struct IndexedLines {
  std::shared_ptr<const std::string> text;
  std::vector<IndexedLine> lines;
};

// An index file as opened: the heads of its logs by file name, and the
// file's text their lines are read from (the version the heads came from,
// whatever replaced it since). One process opens a version once: its
// threads share it (the start-up refresh and the first list of a launch
// both need it), and what it keeps of sections is kept under a lock.
class LineIndex {
 public:
  // Null when the folder has no index of this form, or a damaged one. The
  // version opened last is kept while the file has its stamp, settled (the
  // writer replaces the file whole, so another version has another stamp).
  static std::shared_ptr<const LineIndex> open(const std::filesystem::path& dir, const derived::Form& form);
  // Forgets the version of the folder's index kept by open().
  static void forget(const std::filesystem::path& dir);

  const std::map<std::string, IndexedLog>& logs() const { return logs_; }
  // The section's text, its hash checked (null when it is damaged); kept
  // once read.
  std::shared_ptr<const std::string> section(const IndexedLog& log) const;
  // The same, viewing the index's own text and not kept.
  std::optional<std::string_view> section_view(const IndexedLog& log) const;
  const IndexedLog* find(std::string_view name) const;
  // Null when the section is damaged or does not hold what the head says.
  // Read once, then kept with the index.
  const IndexedLines* lines(const IndexedLog& log) const;
  // The line of the record with that id (the first in file order), read
  // from the section's text without reading its other lines.
  LineLookup find_line(const IndexedLog& log, std::string_view id) const;

 private:
  LineIndex() = default;
  static std::shared_ptr<const LineIndex> read(const std::filesystem::path& dir, const derived::Form& form);
  std::shared_ptr<const std::string> text_;
  uint64_t sections_at_ = 0;
  std::map<std::string, IndexedLog> logs_;
  mutable std::mutex kept_mu_;  // guards sections_ and lines_
  mutable std::map<uint64_t, std::shared_ptr<const std::string>> sections_;
  mutable std::map<uint64_t, IndexedLines> lines_;
};

uint64_t day_log_hash(std::string_view bytes);

// The stamp of a plain file (links not followed); none for anything else.
std::optional<FileStamp> plain_file_stamp(const std::filesystem::path& path);

// Whether `text`, a log's bytes as they stand under `stamp` (the same file),
// begins with the whole lines the entry described, so that only what follows
// is new.
bool index_entry_grew(const IndexedLog& entry, const FileStamp& stamp, std::string_view text);

// The bytes of the lines at these places (offset, length) of a plain file,
// read while it has `stamp`; none when it has another or cannot be read.
std::optional<std::vector<std::string>> read_lines_at(const std::filesystem::path& file, const FileStamp& stamp,
                                                      const std::vector<std::pair<uint64_t, uint64_t>>& places);

// What the refresh learns of one record line.
struct LineFacts {
  std::string_view id;
  int64_t time_ms = 0;
  uint64_t size = 0;
  size_t offset = 0;
  size_t length = 0;
  bool answer_is_line = false;
};
// Reads the records of a log's text from `from` (where a line starts) on,
// passing each to `take`; lines that hold no record are left out.
using LineReader = std::function<void(const std::filesystem::path& file, std::string_view text, size_t from,
                                      const std::function<void(const LineFacts&)>& take)>;

// What a refresh does with a log changed within the last moment, which
// could change again under the same stamp: leaves it out, for a later
// refresh; or, where none follows (the last one of a run), waits until it
// settles (a little over two seconds at most, for all of them).
enum class UnsettledLogs { left_for_later, waited_for };

// Brings the index of `form` in `dir` up to date with its day logs: entries
// that still describe their log are kept, a log that grew has only its new
// lines read, and any other log is read whole. A log changed within the last
// moment is left out or waited for (`unsettled`). Written only when
// something changed.
Status refresh_line_index(const std::filesystem::path& dir, const derived::Form& form, const LineReader& read,
                          UnsettledLogs unsettled = UnsettledLogs::left_for_later);

// The form of an index of `kind` (one word) whose records `read` reads:
// its key is that of the index of one log holding `sample`, a log's text as
// the code that writes the logs writes it.
derived::Form line_index_form(std::string_view kind, std::string_view sample, const LineReader& read);

}  // namespace dovize::veziz_avovaz
