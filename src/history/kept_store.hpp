// The process-wide copy of the history's records that store_cache.cpp keeps
// and store_answer.cpp builds the history command's answer from. Internal to
// the store.
#pragma once

#include <filesystem>
#include <memory>
#include <condition_variable>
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

// What the kept copy is. `store` and `path` mean something in every state
// but none, `stamp` only in the states of a file (whole, front_only,
// written); the others say which members they use beside them.
enum class Kept {
  // Nothing kept: every member but those drop() keeps is empty, and `path`
  // and `stamp` are left from before and not looked at.
  none,
  // The document at `path` does not exist: `store` is empty, nothing else
  // is kept of a file.
  no_file,
  // Every record of the file at `path` with `stamp`, from a whole read of
  // it or the writes after one; `texts` (when valid) and `place` say where
  // they lie in it.
  whole,
  // Only the records in front that this process wrote or read (`store`);
  // the others lie in the file at `texts.rest`, not read, their counts and
  // sums in `rest_index`, and `place` holds. A reader or an edit that needs
  // them all reads the file (complete(), which leaves `whole`, or sets
  // `broken` within an edit).
  front_only,
  // Every record the process holds, written to the file, but not of a whole
  // read: the part of a damaged file that still read, or records put where
  // there was no file or where the front-only records were written without
  // a rest. StoreEdit::read_whole() says no.
  written,
};

// The one lock, `mu`, covers every member: each is read and changed only
// under it. It is recursive since an edit (StoreEdit) holds it from its start
// to its end and the store's functions it calls (loaded(), the write) take it
// again; hold_transcription_store() hands it to callers that need the records
// to stay as they are across several calls.
//
// `trusted` and `dirty` stand beside the state: `trusted` only in a state of
// a file (whole, front_only, written), `dirty` only within an edit.
struct StoreCache {
  std::recursive_mutex mu;
  Kept kept = Kept::none;
  bool trusted = false;  // the stamp may be taken for the content
  bool dirty = false;    // an edit may have changed the records unwritten

  // Whether the kept records are those of a file (any state but none and
  // no_file).
  bool of_file() const { return kept != Kept::none && kept != Kept::no_file; }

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
  // Whether a caller is reading the answer kept on disk (without `mu`): one
  // that comes meanwhile waits on `snapshot_read` for that read rather than
  // making a second one beside it.
  bool snapshot_reading = false;
  std::condition_variable_any snapshot_read;
  // Where the records lie in the file, when the bytes around them are the
  // writer's own (what the index tells the next process).
  std::optional<RecordSpan> place;
  // The counts and sums of the records not read (front_only only).
  StoreIndex rest_index;
  // Why the records could not be completed within an edit: its write fails.
  std::optional<std::string> broken;
  // The generation of the known secrets the records not read were last
  // looked through for.
  std::uint64_t rest_secrets_looked = 0;
};

// The one copy.
StoreCache& cache();

// Forgets the kept records and what was made of them: the state becomes
// none, with `store`, `texts`, the answer, the snapshot, `place`,
// `rest_index`, `broken` and the secrets look-through emptied. It keeps what
// does not depend on the records: the size of the last answer and its
// storage (`answer_size`, `spare`, to build the next one without growing),
// the agent runs' images (`runs`, each checked against its own file's
// stamp), and the paths (`snapshot_path`, `runs_dir`, `path`).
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
