// The transcription history: the document `transcriptions.json` in the data
// folder (version text and records, newest first) and the one way it is read
// and written.
//
// The store's files, all in the data folder:
//  - "transcriptions.json": the document, the only copy of the records.
//  - "recordings/": one WAV per record, named by it (history/recordings.hpp).
//  - "recordings/<wav name>.take.json": a take's record until the document
//    holds it (history/kept_takes.hpp), folded in by the history's kept
//    takes or at the next start.
//  - "recordings/removal-<...>.pending.json": the ids of records a delete or
//    clear removes once another program lets go of the data folder
//    (history/kept_takes.hpp), done then or at the next start.
//  - "transcriptions.list.cache" and "transcriptions.index.json": derived
//    files (core/derived_file.hpp), safe to delete and rebuilt: the history
//    list's answer and the counts a start needs (list_snapshot.hpp,
//    store_index.hpp).
//  - ".transcriptions.XXXXXX.tmp": a write in progress, or left by a killed one.
//  - "transcriptions.removing.json": the screenshots and run records of
//    records being deleted or cleared, while their files go, or left by a
//    killed removal for the start-up sweep (history/record_files.hpp).
//
// What each read costs:
//  - The first read of the records in a process (a list without a kept
//    answer, a search, a write, a repair with work to do): the whole
//    document read and parsed. Later ones: one stat while the document keeps
//    its stamp.
//  - transcriptions_answer_text: the first of a launch reads the kept answer
//    (one read, its checksum, one stat per agent run it shows); else it is
//    built once from the records and kept in memory until they change. A
//    change drops the kept answer, and it is built again for the disk on a
//    thread of its own ten seconds after the last change (or as the run
//    ends), from the kept records or the file read there.
//  - transcription_totals_in and the start-up repairs with nothing to do: the
//    index (one small read), or the records when it does not describe the
//    document (the repairs of a start that may stay hidden: the document
//    read for its index a piece at a time, nothing kept).
//  - A write of a new record, or of a change to one the process holds (the
//    writers' EditReach::front): where the index describes the document and
//    tells where its records lie, and the bytes around them are the writer's
//    own, the others are not read: the document is written anew with the
//    new texts in front and the others copied as they stand (in the kernel),
//    then looked through once on a thread of its own for the secrets known
//    now (one holding one is masked by a whole write).
//  - Any other write: the records (see the first read), then the whole
//    document written anew, the texts of unchanged records copied from the
//    file.
//
// Every change is a whole-document read-modify-write under
// transcription_store_lock(): take the lock, read (or edit) the store, change,
// write_transcription_store, release. The lock is held only across file
// work. An edit, from its read to its end, and every write also hold the
// data folder's write lock (core/data_folder_lock.hpp), so that another
// process writing the same folder (another session on a shared home) never
// comes between the read and the write. Readers that change nothing
// (load_transcriptions) take no lock: the document is only ever replaced by
// renaming a complete, flushed file.
//
// The process keeps the document it last read or wrote in memory, with the
// file's device, inode, size and change times: a read whose file still has
// them takes the kept records instead of parsing the file again, so a change
// made on disk by anyone else is still seen. A file changed in the last
// moments before it was read is read again the next time, as a change within
// one tick of the file times would not show in them.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/outgoing_records.hpp"
#include "core/data_folder_lock.hpp"
#include "core/result.hpp"

namespace dovize::history {

using config::TokenUsage;
using config::TranscriptionOutputSummary;
using config::TranscriptionRecord;

inline constexpr std::string_view kStoreVersion = "1.0";
inline constexpr std::string_view kStoreFileName = "transcriptions.json";
inline constexpr std::string_view kRecordingsDirName = "recordings";

// The records newest first: a new one goes in at the front, which a deque
// does without moving the others.
struct TranscriptionStore {
  std::string version{kStoreVersion};
  std::deque<TranscriptionRecord> records;
  bool operator==(const TranscriptionStore&) const = default;
};
const json::Record<TranscriptionStore>& describe_json(json::Tag<TranscriptionStore>);

// The text of `transcriptions.json` as a store, or the reader's message.
Result<TranscriptionStore> parse_transcription_store(std::string_view text);

// The file form: two-space indent, no line feed at the end.
std::string store_file_text(const TranscriptionStore& store);
// The compact forms sent to the pages (the history command, the saved record,
// the "transcription-added" and "transcription-updated" payloads).
std::string store_compact_text(const TranscriptionStore& store);
std::string record_compact_text(const TranscriptionRecord& record);

// The process-wide lock of every read-modify-write of the document. Not
// re-entrant.
std::mutex& transcription_store_lock();

// data folder / "transcriptions.json".
std::filesystem::path transcriptions_path(const std::filesystem::path& data_dir);

// For read-modify-write under the lock: a missing file is a new empty store;
// errors "Failed to read transcriptions: " / "Failed to parse transcriptions: ".
Result<TranscriptionStore> read_transcription_store(const std::filesystem::path& path);

// The stricter read of the finalise and update writers, the retry and the
// start-up repair: a missing file is "Transcriptions file not found".
Result<TranscriptionStore> read_existing_transcription_store(const std::filesystem::path& path);

// Replaces the document atomically (".transcriptions.XXXXXX.tmp" beside it,
// written, flushed, renamed, folder flushed), with the bytes of
// store_file_text masked. The caller holds the lock. The written records
// become the kept ones; given the kept records themselves (a StoreEdit's
// view()), the texts of those no tracked change touched are copied from the
// file they were last written to or read from (read: where the file holds
// them exactly as this writer puts them down).
Status write_transcription_store(const std::filesystem::path& path, const TranscriptionStore& store);

// Whether a write failed because another program wrote the document while
// it was being saved (the write then left the other program's version in
// place): an edit made again on the document as it now stands may be saved.
bool save_refused_as_changed(std::string_view error);
// Before a refused save is made again: waits (a few seconds at most) until
// the document at `path` has stood still for a moment, so that a program
// still writing it in place is done, and logs the new attempt.
void before_save_made_again(const std::filesystem::path& path);

// `attempt` (an edit of the document at `path` and its save, answering a
// Result or a Status) made once more when its save was refused so: on the
// document as it now stands, which the edit reads again, so that the other
// program's change and this one are both kept.
template <class Attempt>
auto saved_once_more_if_refused(const std::filesystem::path& path, Attempt attempt) -> decltype(attempt()) {
  auto first = attempt();
  if (first.ok() || !save_refused_as_changed(first.error())) return first;
  before_save_made_again(path);
  return attempt();
}

// What an edit needs of the document: every record, or only a new one put
// in front and the records it changes by id (front: where the document's
// index tells where its records lie, they are not read; view(), store(),
// change_at() and erase() read them, and so does change() of an id not
// among those held).
enum class EditReach { whole, front };

// An edit of the kept records in place, for read-modify-write under the lock
// without a copy of the document: change the records, then hand view() to
// write_transcription_store. An edit that ends without a successful write
// drops the kept records, so the next read takes the file again; one that
// changed nothing says so with unchanged().
//
// The write puts down again only the records the tracked changes
// (insert_front, change, change_at, erase) touched and copies the text of
// the others from the file; a change through store() may touch any record,
// so after it every record is written anew.
class StoreEdit {
 public:
  StoreEdit(StoreEdit&&) noexcept;
  StoreEdit& operator=(StoreEdit&&) = delete;
  ~StoreEdit();
  // Every record (read first where the edit holds only those in front).
  const TranscriptionStore& view() const;
  TranscriptionStore& store() const;
  // write_transcription_store of the records, without reading those not
  // held first.
  Status save(const std::filesystem::path& path);
  void unchanged();
  // Whether the records are the whole document (read whole, or written
  // since), not the part of a damaged one that still read.
  bool read_whole() const;

  // A new record before all others (the newest).
  TranscriptionRecord& insert_front(TranscriptionRecord record);
  // The first record with this id, from the front, to be changed; nullptr
  // when none (or when the records behind those held could not be read,
  // which the save then reports).
  TranscriptionRecord* change(std::string_view id);
  // The record at `index` of view().records, to be changed.
  TranscriptionRecord& change_at(std::size_t index);
  // Removes the record at `index` of view().records and hands it back.
  TranscriptionRecord erase(std::size_t index);

 private:
  friend Result<StoreEdit> edit_transcription_store(const std::filesystem::path& path, EditReach reach);
  friend Result<StoreEdit> edit_existing_transcription_store(const std::filesystem::path& path, EditReach reach);
  StoreEdit(DataFolderHold folder, std::unique_lock<std::recursive_mutex> hold, TranscriptionStore* store);
  void make_whole() const;
  // Let go last, after the kept records' lock.
  DataFolderHold folder_;
  std::unique_lock<std::recursive_mutex> hold_;
  TranscriptionStore* store_ = nullptr;
};
// With the rules and errors of read_transcription_store.
Result<StoreEdit> edit_transcription_store(const std::filesystem::path& path, EditReach reach = EditReach::whole);
// With the rules and errors of read_existing_transcription_store.
Result<StoreEdit> edit_existing_transcription_store(const std::filesystem::path& path,
                                                    EditReach reach = EditReach::whole);

// Holds the kept records' lock: every read and edit of the document by
// another thread waits until it is released. Taken after
// transcription_store_lock(), never before it.
std::unique_lock<std::recursive_mutex> hold_transcription_store();

// Lets the kept records and answer go, and hands the heap's freed pages back
// to the system: for a reader that read the history for one piece of work
// nobody else takes up (the start-up repairs of a start that may stay
// hidden), so that a long history is not held for the rest of the run. The
// next read takes the file again. Not while an edit is open. Whether any
// records were kept.
bool let_go_of_kept_transcriptions();

// The compact text of load_transcriptions_in(data_dir) (the history command's
// answer), kept until the document or a record's agent run changes. Kept on
// disk too ("transcriptions.list.cache", written a few seconds after it was
// built), so that the next start answers it before reading the document.
//
// Asked by a page, it is always given. Asked to warm up (built ahead of the
// first page's call), it is null when the launch has written the history
// without reading it: the answer is then built again for the disk shortly.
enum class AnswerAsk { page, warm_up };
Result<std::shared_ptr<const std::string>> transcriptions_answer_text(const std::filesystem::path& data_dir,
                                                                      AnswerAsk ask = AnswerAsk::page);

// Puts the answer down on disk now if its write is still waiting (at the end
// of a run).
void keep_transcriptions_answer_now();

// The sums of the history that the usage events report: the dictation time
// of every record that did not fail. Taken from the kept records, or from
// the index beside the document when they are not read, so that a start
// need not read a long history for them.
struct TranscriptionTotals {
  std::uint64_t total_duration_ms = 0;
};
Result<TranscriptionTotals> transcription_totals_in(const std::filesystem::path& data_dir);

// The store to display: read without the lock; records without a stored
// screenshot list get the one collect_screenshot_paths gathers (in memory).
Result<TranscriptionStore> load_transcriptions();
Result<TranscriptionStore> load_transcriptions_in(const std::filesystem::path& data_dir);

// Calls `read` with the kept records of the data folder's document (read
// again when the file changed, as load_transcriptions_in does) under the kept
// records' lock, without copying them: for a reader that takes what it needs
// before it returns and changes nothing. The records carry only their stored
// screenshot lists. Errors as load_transcriptions_in's.
Status read_kept_transcriptions_in(const std::filesystem::path& data_dir,
                                   const std::function<void(const TranscriptionStore&)>& read);

// The screenshot paths of a record: its own path, then the images of its
// agent run's messages, each once, trimmed.
std::vector<std::string> collect_screenshot_paths(const std::filesystem::path& data_dir,
                                                  const std::optional<std::string>& screenshot_path,
                                                  const std::optional<std::string>& agent_run_id);

// Appends the trimmed path unless it is blank or already listed.
void push_unique_path(std::vector<std::string>& list, std::string_view path);

// "Transcription failed: " + the trimmed message, unless it already begins
// with "Transcription failed:".
std::string ensure_transcription_failed_prefix(std::string_view message);

// Lines as "- " bullets: headings ("#") and blank lines dropped, leading "-"
// and "*" markers removed.
std::string format_bullet_lines(std::string_view text);

// Overwrites each field whose argument holds a value; never clears one.
struct RecordUpdates {
  std::optional<TokenUsage> ai_token_usage;
  std::optional<std::uint64_t> ai_duration_ms;
  std::optional<std::string> ai_model;
  std::optional<std::string> asr_provider;
  std::optional<std::string> asr_model;
  std::optional<std::uint64_t> asr_duration_ms;
  std::optional<std::string> screenshot_path;
  std::optional<std::string> agent_run_id;
};
void apply_record_updates(TranscriptionRecord& record, const RecordUpdates& updates);

// The first record with this id, from the front (the newest); nullptr when none.
TranscriptionRecord* find_record(TranscriptionStore& store, std::string_view id);
const TranscriptionRecord* find_record(const TranscriptionStore& store, std::string_view id);

}  // namespace dovize::history
