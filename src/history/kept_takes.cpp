/*
 * Keeps each finished take as a small file beside its recording until the history document can be
 * written, then folds it in and deletes the file. add() and change() write the take file first and
 * update the entry in memory after it; a background thread, or a caller of fold_now() and
 * fold_if_free(), later moves the entries into the document. Removals asked for while another
 * program holds the data folder are kept as files too, and carried out by a later fold. fold_mu_
 * allows one fold at a time and mu_ guards the shared state; fold_mu_ is taken first, and a fold
 * does its document writes without mu_. Each entry's gen counts its changes and folded_gen the
 * last one the document holds, so a take waits while the two differ.
 */
#include "history/kept_takes.hpp"

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/data_folder_lock.hpp"
#include "core/deferred_flush.hpp"
#include "core/json/record.hpp"
#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "history/record_files.hpp"
#include "history/recordings.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

// The take file's bytes: a document of one record, masked as the store
// masks its own.
std::string take_file_text(const TranscriptionRecord& record) {
  // The record is wrapped in a store so that parse_transcription_store() can read the file back
  // the same way as the document.
  TranscriptionStore one;
  one.records.push_back(record);
  return secrets::mask_known_secrets_in_json(store_file_text(one));
}

// With AtomicFlush::by_caller the bytes go through the unflushed writer and the caller owes the
// flush: add() queues one for its flusher thread. The other callers take the default.
Status write_take_file(const fs::path& data_dir, const TranscriptionRecord& record,
                       AtomicFlush flush = AtomicFlush::now) {
  const fs::path file = take_file_path(data_dir, record);
  const std::string text = take_file_text(record);
  if (auto written =
          flush == AtomicFlush::now ? write_file_atomic(file, text) : write_file_atomic_unflushed(file, text);
      !written.ok())
    return err("Failed to keep the take's record: " + written.error());
  return {};
}

// A file already gone counts as removed. After any other failure the file stays, and a later
// fold_take_files() replaces its record by id instead of adding a second one.
void remove_take_file(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    log::warn("[Transcription] Could not remove the folded take file {}: {}", file.string(), last_os_error_text());
}

// The take file `file` set aside under "<stem>.take.broken-<ms>.json", its
// bytes kept as they are.
void set_take_file_aside(const fs::path& file, const std::string& stem) {
  const std::string millis = std::to_string(SystemClock::instance().unix_millis());
  // The first try has no number and later ones do: stem "a" at 1700 ms gives
  // "a.take.broken-1700.json", then "a.take.broken-1700-1.json".
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path aside = file.parent_path() / (stem + std::string(kBrokenTakeInfix) + millis +
                                                 (attempt > 0 ? "-" + std::to_string(attempt) : "") + ".json");
    // RENAME_NOREPLACE keeps an earlier file of the same name from being overwritten; EEXIST then
    // moves on to the next number.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log::warn("[Transcription] A take file that does not read was set aside as {}", aside.string());
      return;
    }
    if (errno == EEXIST) continue;
    // EINVAL is the answer of a file system that does not know the flag. link() also refuses an
    // existing target, so the second name is made without replacing anything before the old name
    // is dropped.
    if (errno == EINVAL && ::link(file.c_str(), aside.c_str()) == 0) {
      (void)::unlink(file.c_str());
      log::warn("[Transcription] A take file that does not read was set aside as {}", aside.string());
      return;
    }
    // Another name would not help against any other error, so the file stays under its old one.
    break;
  }
  log::warn("[Transcription] A take file that does not read stays as it is ({}): {}", file.string(),
            last_os_error_text());
}

// Where a take to fold may stand in the document.
enum class Presence {
  fresh,  // never put there: goes in front
  maybe,  // folded there by another start, or not: replaced, else in front
  held,   // put there by this run: replaced, else it was removed and stays so
};

// Puts `count` takes (oldest first; `each(i)` gives the record and its
// Presence) into the document at `path`. The caller holds the data folder
// and transcription_store_lock().
template <class Each>
Status fold_into(const fs::path& path, std::size_t count, const Each& each) {
  // Lives outside the lambda because the lambda can run more than once, and each run opens the
  // document afresh.
  bool again = false;
  return saved_once_more_if_refused(path, [&]() -> Status {
    DOVIZE_TRY_ASSIGN(auto edit, edit_transcription_store(path, EditReach::front));
    // Made again: the other program may have saved on this one's file while
    // it stood in place a moment, and so hold the records already.
    const bool look_first = std::exchange(again, true);
    bool changed = false;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [record, presence] = each(i);
      // Looking an id up is skipped for a fresh take on the first run, as no document can hold it
      // yet. A null result means the document has no record of that id.
      TranscriptionRecord* there = presence != Presence::fresh || look_first ? edit.change(record.id) : nullptr;
      if (there) {
        *there = record;
        changed = true;
      } else if (presence != Presence::held) {
        // Takes come oldest first and each goes to the very front, so the newest ends on top: A
        // then B in front of [x] gives [B, A, x].
        edit.insert_front(record);
        changed = true;
      }
    }
    // Reached, for example, when the one take is `held` and its record has since been removed. The
    // edit is ended without writing the document.
    if (!changed) {
      edit.unchanged();
      return {};
    }
    return edit.save(path);
  });
}

// A pending removal's file: the ids of the records it removes.
struct PendingRemoval {
  std::vector<std::string> ids;
};

const json::Record<PendingRemoval>& describe_json(json::Tag<PendingRemoval>) {
  static const json::Record<PendingRemoval> record{"PendingRemoval",
                                                   json::field("ids", &PendingRemoval::ids, json::kOrDefault)};
  return record;
}

// The size test asks for at least one character between prefix and suffix, and stops the two from
// matching overlapping text.
bool is_pending_removal_name(std::string_view name) {
  return name.starts_with(kPendingRemovalPrefix) && name.ends_with(kPendingRemovalSuffix) &&
         name.size() > kPendingRemovalPrefix.size() + kPendingRemovalSuffix.size();
}

// The pending removals' files of `data_dir`, each with its ids; one that
// does not read is logged and left out.
std::vector<std::pair<fs::path, std::vector<std::string>>> pending_removal_files(const fs::path& data_dir) {
  std::vector<std::pair<fs::path, std::vector<std::string>>> found;
  std::error_code ec;
  // A folder that is missing or cannot be opened sets ec and yields an empty list; the callers
  // then see no pending removals rather than an error.
  for (fs::directory_iterator it(data_dir / kRecordingsDirName, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!is_pending_removal_name(it->path().filename().string())) continue;
    auto text = read_file(it->path());
    auto removal = text.ok() ? json::from_text<PendingRemoval>(*text) : Result<PendingRemoval>(Error{text.error()});
    if (!removal.ok()) {
      log::warn("[Transcription] A pending removal does not read ({}): {}", it->path().string(), removal.error());
      continue;
    }
    found.emplace_back(it->path(), std::move(removal->ids));
  }
  // Directory order is arbitrary; sorting by path makes the result the same on each call.
  std::sort(found.begin(), found.end());
  return found;
}

// Writes the pending removal of `ids` beside the recordings, under a name of
// its own (another program may write its own meanwhile).
Status write_pending_removal(const fs::path& data_dir, const std::vector<std::string>& ids) {
  // The counter separates removals written by this process within one millisecond, and the process
  // id separates those of different programs: "1700-42-1" and "1700-42-2" stand between prefix and
  // suffix.
  static std::atomic<std::uint64_t> count{0};
  DOVIZE_TRY_ASSIGN(auto dir, ensure_recordings_dir(data_dir));
  const std::string name = std::string(kPendingRemovalPrefix) + std::to_string(SystemClock::instance().unix_millis()) +
                           "-" + std::to_string(::getpid()) + "-" + std::to_string(++count) +
                           std::string(kPendingRemovalSuffix);
  if (auto written = write_file_atomic(dir / name, json::to_text(PendingRemoval{ids})); !written.ok())
    return err("Failed to keep the removal until the data folder is free: " + written.error());
  return {};
}

}  // namespace

// Audio "x/a.wav" gives the name "a" plus the suffix, always in the recordings folder; a record
// without audio is named by its id. The path is worked out from the record on each use and not
// stored, so audio_file must stay the same while the take file stands, or the file is no longer
// found.
fs::path take_file_path(const fs::path& data_dir, const TranscriptionRecord& record) {
  std::string name = fs::path(record.audio_file).filename().string();
  if (name.ends_with(".wav")) name.resize(name.size() - 4);
  if (name.empty()) name = record.id;
  return data_dir / kRecordingsDirName / (name + std::string(kTakeFileSuffix));
}

// Gives back "a" for a take file of "a" and also for "a.take.broken-1700.json", so a file set
// aside still counts as belonging to its recording. An empty result means the name is not a take
// file; names starting with a dot are refused first.
std::string take_file_stem(std::string_view name) {
  if (name.starts_with(".")) return {};
  if (name.ends_with(kTakeFileSuffix)) return std::string(name.substr(0, name.size() - kTakeFileSuffix.size()));
  if (const auto at = name.find(kBrokenTakeInfix); at != std::string_view::npos && at > 0 && name.ends_with(".json"))
    return std::string(name.substr(0, at));
  return {};
}

// The caller must hold the data folder and transcription_store_lock(), since fold_into() needs
// both and neither is taken here. Returns how many takes were folded; a recordings folder that
// does not exist counts as none.
Result<std::size_t> fold_take_files(const fs::path& data_dir) {
  const fs::path dir = data_dir / kRecordingsDirName;
  struct Found {
    fs::path file;
    TranscriptionRecord record;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::size_t{0};
    return err("Failed to read recordings directory: " + os_error_text(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err("Failed to read recordings directory: " + os_error_text(ec));
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kTakeFileSuffix) || name.starts_with(".")) continue;
    // A read error may pass, so the file is left under its name for the next call. Text that was
    // read but is not a valid take is set aside below instead, so that it is not tried again.
    auto text = read_file(it->path());
    if (!text.ok()) {
      log::warn("[Transcription] A take file could not be read ({}): {}", name, text.error());
      continue;
    }
    auto one = parse_transcription_store(*text);
    // Exactly one record with an id is required, because fold_into() finds and replaces records by
    // id.
    if (!one.ok() || one->records.size() != 1 || one->records.front().id.empty()) {
      set_take_file_aside(it->path(), take_file_stem(name));
      continue;
    }
    found.push_back({it->path(), std::move(one->records.front())});
  }
  if (found.empty()) return std::size_t{0};
  // Oldest first, as fold_into() expects; the path decides between equal timestamps.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.record.timestamp, a.file) < std::tie(b.record.timestamp, b.file);
  });
  const fs::path path = transcriptions_path(data_dir);
  DOVIZE_TRY(fold_into(path, found.size(), [&](std::size_t i) {
    // Any of them may be in the document already (folded before a kill
    // came between the write and the file's removal).
    return std::pair<const TranscriptionRecord&, Presence>(found[i].record, Presence::maybe);
  }));
  // The files go only after the document was saved. If the process ends in between, the next call
  // finds both, and Presence::maybe makes it replace the record instead of adding a copy.
  for (const auto& f : found) remove_take_file(f.file);
  log::info("[Transcription] Folded {} kept take(s) into the history", found.size());
  return found.size();
}

// Accepts the same files as fold_take_files() but changes nothing on disk: files that cannot be
// read or parsed are skipped silently and stay in place. The result is oldest first.
std::vector<TranscriptionRecord> read_take_files(const fs::path& data_dir) {
  std::vector<TranscriptionRecord> found;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / kRecordingsDirName, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kTakeFileSuffix) || name.starts_with(".")) continue;
    auto text = read_file(it->path());
    if (!text.ok()) continue;
    auto one = parse_transcription_store(*text);
    if (!one.ok() || one->records.size() != 1 || one->records.front().id.empty()) continue;
    found.push_back(std::move(one->records.front()));
  }
  std::sort(found.begin(), found.end(), [](const TranscriptionRecord& a, const TranscriptionRecord& b) {
    return std::tie(a.timestamp, a.audio_file) < std::tie(b.timestamp, b.audio_file);
  });
  return found;
}

// Merges the listed ids so that the document is edited once: files with {a, b} and {b, c} remove
// three ids and return 2, the number of files. A file is deleted only after the document edit
// succeeded, so a failure leaves them all to be done again. do_removals() calls this with the data
// folder and the store lock held.
Result<std::size_t> do_pending_removals(const fs::path& data_dir) {
  const auto files = pending_removal_files(data_dir);
  if (files.empty()) return std::size_t{0};
  std::set<std::string, std::less<>> ids;
  for (const auto& [file, listed] : files) ids.insert(listed.begin(), listed.end());
  DOVIZE_TRY(remove_records_in_document(data_dir, ids));
  for (const auto& [file, listed] : files)
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      log::warn("[Transcription] Could not remove the done removal {}: {}", file.string(), last_os_error_text());
  log::info("[Transcription] Removed {} record(s) whose removal waited for the data folder", ids.size());
  return files.size();
}

KeptTakes& kept_takes() {
  // Never destroyed: its thread is ended by finish() at the end of a run.
  static KeptTakes* const one = new KeptTakes();
  return *one;
}

// Overlays the kept takes on the document. A take whose id the document holds is shown in that
// record's place, the others go in front in listed order, and removed ids are left out of both.
// Document [c, b, a] with takes [d, b] and removed {a} gives take 0, document 0, take 1.
std::vector<ShownRecord> shown_records(const std::deque<TranscriptionRecord>& records,
                                       const KeptTakes::Listed& listed) {
  // The takes not placed yet, by id.
  std::map<std::string_view, std::size_t> unplaced;
  for (std::size_t i = 0; i < listed.takes.size(); ++i)
    if (!listed.removed.contains(listed.takes[i].id)) unplaced.emplace(listed.takes[i].id, i);
  std::vector<ShownRecord> in_document;
  in_document.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (listed.removed.contains(records[i].id)) continue;
    if (auto at = unplaced.find(records[i].id); at != unplaced.end()) {
      in_document.push_back({ShownRecord::From::take, at->second});
      // Taken out once placed, or the loop below would show the same take a second time in front.
      unplaced.erase(at);
    } else {
      in_document.push_back({ShownRecord::From::document, i});
    }
  }
  std::vector<ShownRecord> shown;
  shown.reserve(unplaced.size() + in_document.size());
  for (std::size_t i = 0; i < listed.takes.size(); ++i)
    if (unplaced.contains(listed.takes[i].id)) shown.push_back({ShownRecord::From::take, i});
  shown.insert(shown.end(), in_document.begin(), in_document.end());
  return shown;
}

// The pointers lead into `records` and `listed.takes`, so both must outlive the result and stay
// unchanged while it is used.
std::vector<const TranscriptionRecord*> shown_record_refs(const std::deque<TranscriptionRecord>& records,
                                                          const KeptTakes::Listed& listed) {
  std::vector<const TranscriptionRecord*> refs;
  for (const ShownRecord& at : shown_records(records, listed))
    refs.push_back(at.from == ShownRecord::From::take ? &listed.takes[at.index] : &records[at.index]);
  return refs;
}

// Joins the threads if finish() has not done so; after an earlier finish() no further fold is
// made.
KeptTakes::~KeptTakes() { (void)finish(std::chrono::milliseconds(0)); }

// Enter with `lock` held; it is held again on return. It is released during the disk work so that
// other calls are not blocked by a slow disk, which is why the job carries its own copies of the
// paths and is not tied to the entry.
void KeptTakes::flush_one(std::unique_lock<std::mutex>& lock, Flush job) {
  lock.unlock();
  // The audio first, then the record that names it, then their names.
  Status flushed = job.wav.empty() ? Status() : flush_to_disk(job.wav);
  if (flushed.ok()) flushed = flush_to_disk(job.take_file);
  if (flushed.ok()) flushed = flush_folder_to_disk(job.take_file.parent_path());
  if (!flushed.ok())
    log::warn("[Transcription] The take {} could not be flushed to disk: {}", job.id, flushed.error());
  else
    log::info("[Transcription] The take {} is on disk", job.id);
  lock.lock();
  // Kept for wait_on_disk() to report. The entry is looked up anew, as it may have been dropped
  // while the lock was free.
  if (!flushed.ok())
    if (auto at = entries_.find(job.id); at != entries_.end()) at->second.unflushed = flushed.error();
  // Advances after a failure too; otherwise wait_on_disk() and fold_takes() would wait forever for
  // this number. The maximum keeps it from going back when jobs finish out of order.
  flushed_through_ = std::max(flushed_through_, job.seq);
  flushed_.notify_all();
}

void KeptTakes::flush_run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // flushed_ serves both directions, new jobs for this thread and finished ones for the waiters,
    // so its notifiers use notify_all().
    flushed_.wait(lock, [&] { return flush_stop_ || !flushes_.empty(); });
    // Every take asked for is flushed before the thread ends.
    if (flushes_.empty()) return;
    Flush job = std::move(flushes_.front());
    flushes_.pop_front();
    flush_one(lock, std::move(job));
  }
}

// The caller holds mu_, so the new thread, which takes mu_ first, sees the caller's change
// complete. After finish() no thread is started again, and takes stay in their files.
void KeptTakes::start_locked() {
  if (thread_.joinable() || finished_) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // The takes stay in their files: a change folds them (fold_if_free),
    // else the next start.
    log::warn("[Transcription] No thread folds the kept takes: {}", e.what());
  }
}

// The take file is written before anything is registered, so a failed write returns an error and
// leaves no entry. Returning success does not yet mean the take is flushed; wait_on_disk() waits
// for that.
Status KeptTakes::add(const fs::path& data_dir, const TranscriptionRecord& record) {
  std::unique_lock lock(mu_);
  DOVIZE_TRY(write_take_file(data_dir, record, AtomicFlush::by_caller));
  Entry entry;
  entry.data_dir = data_dir;
  entry.record = record;
  entry.seq = ++next_seq_;
  // A running number for this flush request. wait_on_disk() waits until flushed_through_ reaches
  // it.
  entry.flush = ++flushes_asked_;
  Flush flush{entry.flush, record.id, record.audio_file.empty() ? fs::path() : data_dir / record.audio_file,
              take_file_path(data_dir, record)};
  entries_.insert_or_assign(record.id, std::move(entry));
  // The flusher is started with the first take. If it cannot start, or finish() has already set
  // flush_stop_, the flush runs on the calling thread below.
  if (!flusher_.joinable() && !flush_stop_) {
    try {
      flusher_ = std::thread([this] { flush_run(); });
    } catch (const std::system_error& e) {
      log::warn("[Transcription] No thread flushes the kept takes: {}", e.what());
    }
  }
  if (flusher_.joinable() && !flush_stop_) {
    flushes_.push_back(std::move(flush));
    flushed_.notify_all();
  } else {
    // No thread beside: flushed here, as the stop's own write.
    flush_one(lock, std::move(flush));
  }
  start_locked();
  cv_.notify_all();
  return {};
}

// Takes over records that already have take files. Only those in `changed` are written again; if
// that fails the entry still carries the new record, and just the file keeps the old one.
void KeptTakes::adopt(const fs::path& data_dir, const std::vector<TranscriptionRecord>& records,
                      const std::set<std::string>& changed, Repairs repairs) {
  // Read before the lock is taken, so that the folder scan does not hold up other calls.
  const auto removals = pending_removal_files(data_dir);
  std::lock_guard lock(mu_);
  for (const auto& record : records) {
    if (changed.contains(record.id))
      if (auto written = write_take_file(data_dir, record); !written.ok())
        log::warn("[Transcription] The settled take {} stays as its file had it: {}", record.id, written.error());
    Entry entry;
    entry.data_dir = data_dir;
    entry.record = record;
    entry.seq = ++next_seq_;
    // An earlier run may have put the record into the document before its file was removed, so the
    // fold must look for it by id (Presence::maybe) or risk a duplicate.
    entry.folded_elsewhere = true;
    entries_.insert_or_assign(record.id, std::move(entry));
  }
  for (const auto& [file, ids] : removals) removals_[data_dir].insert(ids.begin(), ids.end());
  if (repairs) repairs_[data_dir] = std::move(repairs);
  start_locked();
  cv_.notify_all();
}

namespace {

// Looks through the removals of every folder, because find() and change() are given an id and no
// folder.
bool pending_in(const std::map<fs::path, std::set<std::string, std::less<>>>& removals, std::string_view id) {
  return std::any_of(removals.begin(), removals.end(), [&](const auto& r) { return r.second.contains(id); });
}

Error not_found(std::string_view id) { return err("Record not found: " + std::string(id)); }

}  // namespace

// Three answers: nullopt when no such take is kept here, an error when its removal is pending,
// else a copy of the record. The removal is checked first, so that a record waiting to go already
// looks gone.
std::optional<Result<TranscriptionRecord>> KeptTakes::find(std::string_view id) {
  std::lock_guard lock(mu_);
  if (pending_in(removals_, id)) return Result<TranscriptionRecord>(not_found(id));
  auto at = entries_.find(id);
  if (at == entries_.end()) return std::nullopt;
  return Result<TranscriptionRecord>(at->second.record);
}

KeptTakes::Listed KeptTakes::listed(const fs::path& data_dir) {
  Listed out;
  std::lock_guard lock(mu_);
  std::vector<const Entry*> of_folder;
  for (const auto& [id, e] : entries_)
    if (e.data_dir == data_dir) of_folder.push_back(&e);
  // Highest seq first, which is the newest-first order shown_records() puts in front of the
  // document. The pointers are good only while mu_ is held, so the records are copied out before
  // returning.
  std::sort(of_folder.begin(), of_folder.end(), [](const Entry* a, const Entry* b) { return a->seq > b->seq; });
  for (const Entry* e : of_folder) out.takes.push_back(e->record);
  if (auto at = removals_.find(data_dir); at != removals_.end()) out.removed = at->second;
  return out;
}

// `change` works on a copy and runs under mu_, so it must not call back into this object. Its
// error is passed on, and false gives an empty optional with nothing written; nullopt means the
// take is not kept here.
std::optional<Result<std::optional<TranscriptionRecord>>> KeptTakes::change(std::string_view id, const Change& change) {
  using Answer = Result<std::optional<TranscriptionRecord>>;
  std::lock_guard lock(mu_);
  if (pending_in(removals_, id)) return Answer(not_found(id));
  auto at = entries_.find(id);
  if (at == entries_.end()) return std::nullopt;
  Entry& entry = at->second;
  // The entry says a take file stands but it is gone: another program has folded it. The next fold
  // must then look for the record in the document instead of adding it.
  if (entry.file && !fs::exists(take_file_path(entry.data_dir, entry.record))) entry.folded_elsewhere = true;
  TranscriptionRecord record = entry.record;
  auto changed = change(record);
  if (!changed.ok()) return Answer(std::move(changed).take_error());
  if (!*changed) return Answer(std::optional<TranscriptionRecord>());
  // File first, memory second: if the write fails, the entry still matches the old file.
  if (auto written = write_take_file(entry.data_dir, record); !written.ok())
    return Answer(std::move(written).take_error());
  entry.record = record;
  entry.file = true;
  // Marks the entry as newer than any fold already under way, so that fold will not delete the
  // file just written.
  ++entry.gen;
  start_locked();
  cv_.notify_all();
  return Answer(std::optional<TranscriptionRecord>(std::move(record)));
}

// Returns true when the take is still kept here after one try at folding, and false when it is
// not, whether it was folded or never known. Busy folders are expected and not logged.
bool KeptTakes::hand_over_if_free(std::string_view id) {
  const auto let_go = [&] {
    std::lock_guard lock(mu_);
    auto at = entries_.find(id);
    if (at == entries_.end()) return true;
    // The latest change is not in the document yet; dropping the entry now would lose sight of it.
    if (at->second.gen != at->second.folded_gen) return false;
    entries_.erase(at);
    return true;
  };
  if (let_go()) return false;
  if (auto folded = fold_now(std::chrono::milliseconds(0)); !folded.ok() && !data_folder_busy(folded.error()))
    log::warn("[Transcription] The take {} stays kept beside its recording: {}", id, folded.error());
  return !let_go();
}

Status KeptTakes::fold_if_free() {
  // A fold under way (the thread's, waiting for the folder) takes this
  // change in its turn: the caller does not wait for it.
  std::unique_lock fold(fold_mu_, std::try_to_lock);
  if (!fold.owns_lock()) return {};
  auto folded = fold_locked(std::chrono::milliseconds(0));
  // A busy folder counts as success: the takes stay in their files and the thread tries again.
  if (!folded.ok() && data_folder_busy(folded.error())) return {};
  return folded;
}

// The caller holds mu_. Deletes the take file and the recording, then the entry, after which `at`
// and references into the entry are invalid.
void KeptTakes::drop_locked(std::map<std::string, Entry, std::less<>>::iterator at) {
  const Entry& e = at->second;
  remove_take_file(take_file_path(e.data_dir, e.record));
  if (!e.record.audio_file.empty()) (void)::unlink((e.data_dir / e.record.audio_file).c_str());
  entries_.erase(at);
}

// The removal is on disk before memory changes, so it survives a restart, when adopt() reads it
// back. From then on find() and listed() treat the ids as removed, and their kept takes are
// dropped at once.
Status KeptTakes::keep_removal(const fs::path& data_dir, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  DOVIZE_TRY(write_pending_removal(data_dir, ids));
  std::lock_guard lock(mu_);
  auto& pending = removals_[data_dir];
  for (const auto& id : ids) {
    pending.insert(id);
    if (auto at = entries_.find(id); at != entries_.end()) drop_locked(at);
  }
  log::info(
      "[Transcription] Another program holds the data folder: the removal of {} record(s) is kept until it lets go",
      ids.size());
  start_locked();
  cv_.notify_all();
  return {};
}

Status KeptTakes::remove(const fs::path& data_dir, std::string_view id) {
  // No fold puts the take into the document meanwhile.
  std::lock_guard fold(fold_mu_);
  auto folder = hold_data_folder(data_dir, std::chrono::milliseconds(0));
  if (!folder.ok()) {
    if (!data_folder_busy(folder.error())) return std::move(folder).take_error();
    return keep_removal(data_dir, {std::string(id)});
  }
  {
    // A take no document ever held goes without the document being read.
    std::lock_guard lock(mu_);
    // No fold of this run, no sign of another program's, and the file still in place: together
    // these show that no document has the record.
    if (auto at = entries_.find(id); at != entries_.end() && at->second.folded_gen == 0 &&
                                     !at->second.folded_elsewhere &&
                                     fs::exists(take_file_path(at->second.data_dir, at->second.record))) {
      drop_locked(at);
      return {};
    }
  }
  {
    // The store lock is released before mu_ is taken, the same order as in fold_takes().
    std::lock_guard store(transcription_store_lock());
    DOVIZE_TRY(remove_records_in_document(data_dir, {std::string(id)}));
  }
  // The take is dropped only after the document edit succeeded; on an error above, file, recording
  // and entry remain.
  std::lock_guard lock(mu_);
  if (auto at = entries_.find(id); at != entries_.end()) drop_locked(at);
  return {};
}

// With the folder free, the given callback clears the document and the entries follow only if it
// succeeds. With it busy, the ids known now are written down as a pending removal, so takes added
// later are not touched. An id collected twice does no harm, as the ids end up in sets.
Status KeptTakes::clear(const fs::path& data_dir, const ClearDocument& clear_document) {
  std::lock_guard fold(fold_mu_);
  auto folder = hold_data_folder(data_dir, std::chrono::milliseconds(0));
  if (!folder.ok()) {
    if (!data_folder_busy(folder.error())) return std::move(folder).take_error();
    // Every record the history shows now goes once the folder frees.
    std::vector<std::string> ids;
    DOVIZE_TRY(read_kept_transcriptions_in(data_dir, [&](const TranscriptionStore& store) {
      ids.reserve(store.records.size());
      for (const auto& record : store.records) ids.push_back(record.id);
    }));
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, e] : entries_)
        if (e.data_dir == data_dir) ids.push_back(id);
    }
    return keep_removal(data_dir, ids);
  }
  DOVIZE_TRY(clear_document(data_dir));
  std::lock_guard lock(mu_);
  // Their files went with the recordings.
  std::erase_if(entries_, [&](const auto& e) { return e.second.data_dir == data_dir; });
  removals_.erase(data_dir);
  return {};
}

// run() copies the callback and calls it with mu_ released, so it may use this object. It runs on
// the folding thread.
void KeptTakes::on_waiting(std::function<void()> told) {
  std::lock_guard lock(mu_);
  waiting_ = std::move(told);
}

void KeptTakes::on_waiting_over(std::function<void()> told) {
  std::lock_guard lock(mu_);
  waiting_over_ = std::move(told);
}

// An unknown id, such as one already folded and let go, returns success at once. The flush number
// is copied before waiting and the entry looked up again after, because the wait releases mu_ and
// the entry may go meanwhile.
Status KeptTakes::wait_on_disk(std::string_view id) {
  std::unique_lock lock(mu_);
  auto at = entries_.find(id);
  if (at == entries_.end()) return {};
  const std::uint64_t flush = at->second.flush;
  flushed_.wait(lock, [&] { return flushed_through_ >= flush; });
  if (at = entries_.find(id); at != entries_.end() && !at->second.unflushed.empty())
    return err("The take could not be flushed to disk: " + at->second.unflushed);
  return {};
}

// Waits for a fold already under way to end, unlike fold_if_free(). `wait` applies to each attempt
// to get a data folder, not to the call as a whole.
Status KeptTakes::fold_now(std::chrono::milliseconds wait) {
  std::lock_guard fold(fold_mu_);
  return fold_locked(wait);
}

// The caller holds fold_mu_. Returns the first error, yet a failure other than a busy folder does
// not stop the later steps: if the takes fail on a full disk, the removals are still tried and the
// disk error is returned.
Status KeptTakes::fold_locked(std::chrono::milliseconds wait) {
  Status first = fold_takes(wait);
  // The folder another program holds is not waited for again.
  if (!first.ok() && data_folder_busy(first.error())) return first;
  // The removals and repairs come after the takes they may concern.
  if (auto removed = do_removals(wait); first.ok() && !removed.ok()) first = std::move(removed);
  if (!first.ok() && data_folder_busy(first.error())) return first;
  if (auto repaired = do_repairs(wait); first.ok() && !repaired.ok()) first = std::move(repaired);
  return first;
}

// Works in three steps: copies the waiting takes under mu_, writes them to the documents without
// it, then takes mu_ again to settle each entry. Changes may arrive during the writing, so the
// last step compares generations.
Status KeptTakes::fold_takes(std::chrono::milliseconds wait) {
  std::vector<Folding> batch;
  {
    // The document names no recording before that is on disk.
    std::unique_lock lock(mu_);
    // Only the flushes asked for up to now are waited for, so a steady stream of new takes cannot
    // keep the fold waiting.
    const std::uint64_t asked = flushes_asked_;
    flushed_.wait(lock, [&] { return flushed_through_ >= asked; });
    for (auto& [id, e] : entries_) {
      if (e.gen == e.folded_gen) continue;
      if (e.file && !fs::exists(take_file_path(e.data_dir, e.record))) e.folded_elsewhere = true;
      batch.push_back({e.data_dir, e.record, e.seq, e.gen, e.folded_gen != 0, e.folded_elsewhere});
    }
  }
  if (batch.empty()) return {};
  // Puts the takes of one folder side by side, oldest first. With folders [A, A, B] the loop below
  // handles 0 to 2, then 2 to 3, and so writes each document once.
  std::sort(batch.begin(), batch.end(), [](const Folding& a, const Folding& b) {
    return std::tie(a.data_dir, a.seq) < std::tie(b.data_dir, b.seq);
  });
  Status first;
  for (std::size_t from = 0, to = 0; from < batch.size(); from = to) {
    while (to < batch.size() && batch[to].data_dir == batch[from].data_dir) ++to;
    const fs::path& data_dir = batch[from].data_dir;
    // The folder first, then the store's own lock: waiting for another
    // program keeps no reader of this one out.
    auto folder = hold_data_folder(data_dir, wait);
    Status folded = folder.ok() ? Status() : Status(std::move(folder).take_error());
    if (folded.ok()) {
      std::lock_guard store(transcription_store_lock());
      folded = fold_into(transcriptions_path(data_dir), to - from, [&](std::size_t i) {
        const Folding& f = batch[from + i];
        // `held` comes first: once this run has put the record there, its absence means it was
        // removed, and it must not come back. `maybe` costs a lookup that `fresh` can skip.
        const Presence presence = f.in_document ? Presence::held : f.elsewhere ? Presence::maybe : Presence::fresh;
        return std::pair<const TranscriptionRecord&, Presence>(f.record, presence);
      });
    }
    // One folder that cannot take its takes keeps no other's waiting.
    if (!folded.ok()) {
      if (first.ok()) first = std::move(folded);
      continue;
    }
    std::lock_guard lock(mu_);
    for (std::size_t i = from; i < to; ++i) {
      auto at = entries_.find(batch[i].record.id);
      if (at == entries_.end()) continue;
      Entry& e = at->second;
      e.folded_gen = std::max(e.folded_gen, batch[i].gen);
      // A change came in during the fold. If generation 3 was folded and the entry is now at 4,
      // its file and entry stay, and the next fold takes 4 in.
      if (e.gen != batch[i].gen) continue;
      if (e.file) remove_take_file(take_file_path(e.data_dir, e.record));
      // Without this, change() and the next fold would take the missing file for another program's
      // work. A take still "processing" keeps its entry, so its next change is written to a file
      // again and folded as `held`.
      e.file = false;
      // A settled take is the document's from now on.
      if (e.record.status != "processing") entries_.erase(at);
    }
  }
  return first;
}

// Copies the ids and edits the documents without mu_. What to remove is read from the files by
// do_pending_removals(); the copy serves to clear the ids in memory afterwards.
Status KeptTakes::do_removals(std::chrono::milliseconds wait) {
  std::vector<std::pair<fs::path, std::set<std::string, std::less<>>>> folders;
  {
    std::lock_guard lock(mu_);
    for (const auto& [data_dir, ids] : removals_)
      if (!ids.empty()) folders.emplace_back(data_dir, ids);
  }
  Status first;
  for (const auto& [data_dir, ids] : folders) {
    auto folder = hold_data_folder(data_dir, wait);
    Status done = folder.ok() ? Status() : Status(std::move(folder).take_error());
    if (done.ok()) {
      std::lock_guard store(transcription_store_lock());
      if (auto removed = do_pending_removals(data_dir); !removed.ok()) done = std::move(removed).take_error();
    }
    if (!done.ok()) {
      if (first.ok()) first = std::move(done);
      continue;
    }
    std::lock_guard lock(mu_);
    auto at = removals_.find(data_dir);
    if (at == removals_.end()) continue;
    // Only the copied ids are cleared, since adopt() can add more meanwhile: from {a, b, c} with
    // {a, b} copied, c remains.
    for (const auto& id : ids) at->second.erase(id);
    if (at->second.empty()) removals_.erase(at);
  }
  return first;
}

// Takes all repairs out first so that they run without mu_. One that meets a busy folder is put
// back for the next fold; after another failure it is logged and not tried again.
Status KeptTakes::do_repairs(std::chrono::milliseconds wait) {
  std::map<fs::path, Repairs> owed;
  {
    std::lock_guard lock(mu_);
    owed.swap(repairs_);
  }
  Status first;
  for (auto& [data_dir, repairs] : owed) {
    auto done = repairs(wait);
    if (done.ok()) continue;
    if (data_folder_busy(done.error())) {
      std::lock_guard lock(mu_);
      // try_emplace() leaves in place repairs that adopt() set for the same folder in the
      // meantime.
      repairs_.try_emplace(data_dir, std::move(repairs));
    } else {
      log::warn("[Transcription] The start-up repairs that waited for the data folder failed: {}", done.error());
    }
    if (first.ok()) first = std::move(done);
  }
  return first;
}

// An entry kept only because its take is still "processing" has equal generations and does not
// count as waiting.
bool KeptTakes::takes_wait_locked() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const auto& e) { return e.second.gen != e.second.folded_gen; });
}

bool KeptTakes::pending_locked() const { return !repairs_.empty() || !removals_.empty() || takes_wait_locked(); }

// Sleeps until something is pending, gives new changes a moment to gather, then folds. After a
// failure it pauses: kFoldSlice when the folder is held, a growing backoff otherwise. mu_ is
// released for folds and callbacks.
void KeptTakes::run() {
  using Clock = std::chrono::steady_clock;
  // Since when the folder has been found held (while `waiting`).
  bool waiting = false;
  Clock::time_point waiting_since{};
  // Whether on_waiting told of takes that wait, and on_waiting_over is owed.
  bool told = false;
  std::chrono::milliseconds backoff{1000};
  std::unique_lock lock(mu_);
  for (;;) {
    // A wait that was told goes on until a fold has had the folder, whoever's
    // (a change's own fold may have taken the takes in meanwhile).
    cv_.wait(lock, [&] { return stop_ || pending_locked() || told; });
    // A moment for the take's next changes (its text, its outcome), so that
    // one write of the history takes them all.
    if (!waiting && cv_.wait_for(lock, kFoldDelay, [&] { return stop_; })) return;
    if (stop_) return;
    lock.unlock();
    // Run without mu_, which the fold takes itself. Folding in slices limits how long finish()
    // waits for this thread when another program holds the folder.
    auto folded = fold_now(kFoldSlice);
    lock.lock();
    const bool held = !folded.ok() && data_folder_busy(folded.error());
    // The takes told of are in the document once a fold has had the folder
    // and no take waits any more (one removed meanwhile waits for nothing).
    if (told && !held && !takes_wait_locked()) {
      // Cleared before the lock is let go, so one told wait gets one call of waiting_over_.
      told = false;
      if (auto tell = waiting_over_) {
        lock.unlock();
        tell();
        lock.lock();
      }
    }
    if (folded.ok()) {
      if (std::exchange(waiting, false))
        log::info("[Transcription] The data folder is free again: the kept takes are in the history");
      backoff = std::chrono::milliseconds(1000);
      continue;
    }
    // Taken before the backoff doubles, so the pause matches the seconds in the log: 1 s after the
    // first failure, 2 s after the second.
    std::chrono::milliseconds pause = backoff;
    if (held) {
      if (!waiting) {
        waiting = true;
        waiting_since = Clock::now();
        log::warn(
            "[Transcription] Another program holds the data folder: the takes stay kept beside their "
            "recordings until it lets go");
      }
      pause = kFoldSlice;
      // Told of the takes only (a removal or a repair waits unseen).
      if (!told && takes_wait_locked() && Clock::now() - waiting_since >= kWaitNoticeAfter) {
        // Set even when no callback is registered, so the notice is tried once per wait.
        told = true;
        if (auto tell = waiting_) {
          lock.unlock();
          tell();
          lock.lock();
        }
      }
    } else {
      // A document that cannot be written (a full disk): tried again less
      // and less often, the takes kept meanwhile.
      log::warn("[Transcription] Folding the kept takes into the history failed (tried again in {} s): {}",
                backoff.count() / 1000, folded.error());
      // Grows 1, 2, 4, 8, 16, 32 and then stays at 60 seconds; a successful fold sets it back to
      // 1.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(60'000));
    }
    // Only a stop cuts the pause short; a new take does not.
    cv_.wait_for(lock, pause, [&] { return stop_; });
  }
}

// May be called again: later calls find the threads joined and make no last fold. Returns true
// when no take waits for the document; pending removals and repairs are not counted. A later add()
// still writes its file and flushes it on the calling thread.
bool KeptTakes::finish(std::chrono::milliseconds limit) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !std::exchange(finished_, true);
    stop_ = true;
    flush_stop_ = true;
    cv_.notify_all();
    flushed_.notify_all();
  }
  // Joined without mu_, which both threads need to end. The flusher empties its queue first, and
  // the folding thread may be waiting in fold_takes() for just those flushes.
  if (flusher_.joinable()) flusher_.join();
  if (thread_.joinable()) thread_.join();
  if (first) {
    // The last fold, on the caller's thread, within the limit.
    if (auto folded = fold_now(limit); !folded.ok())
      log::warn("[Transcription] Takes stay kept beside their recordings for the next start: {}", folded.error());
  }
  std::lock_guard lock(mu_);
  return !takes_wait_locked();
}

}  // namespace dovize::history
