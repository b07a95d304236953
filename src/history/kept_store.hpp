// The process-wide copy of the history's records that store_cache.cpp keeps
// and store_answer.cpp builds the history command's answer from. Internal to
// the store.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/file_stamp.hpp"
#include "history/list_snapshot.hpp"
#include "history/store.hpp"
#include "history/store_file.hpp"
#include "history/store_index.hpp"

namespace dovize::history {

// The images of an agent run's messages as its record held them, with the
// record file's stamp when it was looked up (none: not there).
struct RunImages {
  std::optional<FileStamp> stamp;
  bool readable = false;
  std::vector<std::string> images;
  bool seen = false;  // named by a record of the last answer built
};

struct StoreCache {
  std::recursive_mutex mu;
  bool valid = false;
  bool trusted = false;  // the stamp may be taken for the content
  bool dirty = false;    // an edit may have changed the records unwritten
  bool missing = false;  // the records of a file that does not exist
  // The records are those of a whole read of the file (or of writes after
  // one), not the part of a damaged file that still read.
  bool read_whole = false;
  std::filesystem::path path;
  FileStamp stamp;
  TranscriptionStore store;
  // Where each record's text lies in the file the store last wrote or
  // read, while the records are those it wrote or read there or changed
  // through StoreEdit's tracked changes.
  KeptTexts texts;
  std::shared_ptr<const std::string> answer;
  std::size_t answer_size = 0;  // of the last answer built, to size the next
  // The last answer built, still held after a change let the answer go: its
  // storage takes the next one once no reply holds it, so a long answer is
  // not mapped and faulted in afresh after every change.
  std::shared_ptr<std::string> spare;
  std::filesystem::path runs_dir;
  std::unordered_map<std::string, RunImages> runs;
  // The answer kept on disk, taken while the document is not read yet.
  std::optional<ListSnapshot> snapshot;
  std::filesystem::path snapshot_path;
  // Where the records lie in the file, when the bytes around them are the
  // writer's own (what the index tells the next process).
  std::optional<RecordSpan> place;
  // The records are only those in front that this process wrote or read
  // (`store`), the others lie in the file at `texts.rest`, not read: their
  // counts and sums are `rest_index`. A reader or edit that needs them all
  // reads the file (complete()).
  bool partial = false;
  StoreIndex rest_index;
  // Why the records could not be completed within an edit: its write fails.
  std::optional<std::string> broken;
  // The generation of the known secrets the records not read were last
  // looked through for.
  std::uint64_t rest_secrets_looked = 0;
};

// The one copy.
StoreCache& cache();

// Forgets the kept records and what was made of them.
void drop(StoreCache& c);

// Whether the kept records are those of the file at `path` with `stamp`.
bool kept_for(const StoreCache& c, const std::filesystem::path& path, const FileStamp& stamp);

// How much of the document a reader needs kept: all of its records, or those
// in front only (a new record, or a change of one just made).
enum class Reach { whole, front };

// The kept records of `path`, read again when the file changed. `must_exist`
// gives the strict reader's rule and error for a file that is not there.
Result<TranscriptionStore*> loaded(StoreCache& c, const std::filesystem::path& path, bool must_exist,
                                   Reach reach = Reach::whole);

// Builds the answer kept on disk again a while after a change of the
// document at `path` (store_answer.cpp).
void refresh_kept_answer_later(const std::filesystem::path& path);

}  // namespace dovize::history
