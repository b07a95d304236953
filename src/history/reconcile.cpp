#include "history/reconcile.hpp"

#include "core/data_folder_lock.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "history/kept_takes.hpp"
#include "history/transcription_output.hpp"
#include "history/store.hpp"
#include "history/record_files.hpp"
#include "history/recordings.hpp"
#include "history/store_file.hpp"
#include "history/store_index.hpp"
#include "history/writers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <future>
#include <initializer_list>
#include <optional>
#include <set>
#include <unordered_set>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

// The common opening: the document, nothing when it does not exist. The
// three repairs of a start share the one read of the kept records.
Result<std::optional<StoreEdit>> edit_for_repair(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<StoreEdit>();
    return err("Failed to read transcriptions: " + last_os_error_text());
  }
  DOVIZE_TRY_ASSIGN(auto edit, edit_transcription_store(path));
  return std::optional<StoreEdit>(std::move(edit));
}

// What the repairs know of the document without reading it: the index taken
// or made at the start of the repairs while it describes the file as it
// stands, else the index beside it.
struct KnownIndex {
  std::optional<StoreIndex> index;
  std::optional<StoreIndex> of(const fs::path& path) const {
    if (index && file_stamp(path) == index->document) return index;
    return current_store_index(path);
  }
};

// The ids a repair of "processing" records is to settle; none: all of them.
using OnlyIds = std::optional<std::set<std::string>>;

// The repairs below run under transcription_store_lock(), taken by the caller.
// Where the index describes the document as it stands and says there is
// nothing to repair, a long history is not read for nothing.
template <class Repair>
Result<std::size_t> repair_processing(const KnownIndex& known, const OnlyIds& only, std::string_view record_type,
                                      std::string_view kind, Repair repair) {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  const fs::path path = transcriptions_path(data_dir);
  if (only && only->empty()) return std::size_t{0};
  if (auto index = known.of(path)) {
    const auto processing =
        record_type == "voice_assistant" ? index->processing_voice_assistant : index->processing_voice_input;
    if (processing == 0) return std::size_t{0};
  }
  DOVIZE_TRY_ASSIGN(auto edit, edit_for_repair(path));
  if (!edit) return std::size_t{0};
  std::size_t count = 0;
  const auto& records = edit->view().records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].record_type != record_type || records[i].status != "processing") continue;
    if (only && !only->contains(records[i].id)) continue;
    repair(edit->change_at(i));
    ++count;
  }
  if (count == 0) {
    edit->unchanged();
    return count;
  }
  DOVIZE_TRY(write_transcription_store(path, edit->view()));
  log::info("[Transcription] Reconciled {} stale {} processing record(s)", count, kind);
  return count;
}

void settle_stale_voice_assistant(TranscriptionRecord& r) {
  const std::string message = "ZI Vavev was interrupted. Please try again.";
  r.text = message;
  r.status = "error";
  r.error_message = message;
  r.output_summary = history::text_only_output_summary(r.text, r.status);
}

void settle_stale_voice_input(TranscriptionRecord& r) {
  if (r.error_message == kDeliveryInterrupted) {
    // The program ended while the text was being delivered: whether it
    // arrived cannot be known, so the record keeps the text as not
    // delivered, to be copied from the history.
    r.status = "error";
    return;
  }
  if (r.error_message == kRecognitionInterrupted) {
    // The program ended while the take's audio was being recognised: a
    // failed recognition, its audio kept for a retry.
    r.text = ensure_transcription_failed_prefix(kRecognitionInterrupted);
    r.status = "error";
    return;
  }
  const std::string message = "No text generated. You can retry.";
  r.text = message;
  r.status = "empty";
  r.error_message = message;
}

Result<std::size_t> repair_voice_assistant_records(const KnownIndex& known, const OnlyIds& only = std::nullopt) {
  return repair_processing(known, only, "voice_assistant", "voice assistant", settle_stale_voice_assistant);
}

Result<std::size_t> repair_voice_input_records(const KnownIndex& known, const OnlyIds& only = std::nullopt) {
  return repair_processing(known, only, "voice_input", "voice input", settle_stale_voice_input);
}

// Whether the data folder holds a damaged document kept aside: the records it
// held that did not read may still name their recordings.
bool damaged_document_kept(const fs::path& data_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with(kDamagedDocumentPrefix)) return true;
  return ec.value() != 0;
}

// The index only tells that every folder has its owner, so that nothing is to
// go but the staging folder; which folders go is decided from the document.
// Nothing goes while a damaged document is kept aside (or the read here
// keeps one): the records it held that did not read may own folders.
Result<std::size_t> repair_output_history(const KnownIndex& known) {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  const fs::path path = transcriptions_path(data_dir);
  if (damaged_document_kept(data_dir)) return std::size_t{0};
  // No other process stages or publishes a folder from the listing to the
  // last removal: a staged value holds the folder until it is published.
  DOVIZE_TRY_ASSIGN(auto folder, hold_data_folder(data_dir));
  if (auto index = known.of(path)) {
    const OutputHistoryOwners owners(index->available_output_ids.begin(), index->available_output_ids.end());
    DOVIZE_TRY_ASSIGN(const auto names, history::output_history_names(data_dir));
    if (std::all_of(names.begin(), names.end(), [&](const std::string& name) { return owners.contains(name); }))
      return history::prune_output_history_keeping(data_dir, owners);
  }
  DOVIZE_TRY_ASSIGN(auto edit, edit_for_repair(path));
  static const std::deque<TranscriptionRecord> kNone;
  if (!edit) return history::prune_output_history(data_dir, kNone);
  edit->unchanged();
  if (damaged_document_kept(data_dir)) return std::size_t{0};
  return history::prune_output_history(data_dir, edit->view().records);
}

// The WAVs of `recordings` last changed before `before`, by file name,
// but for those with a take file beside them (history/kept_takes.hpp), kept
// or set aside: their record is that file's.
Result<std::vector<std::string>> recordings_older_than(const fs::path& dir, std::int64_t before_ns) {
  std::vector<std::string> names;
  std::unordered_set<std::string> taken;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    return err("Failed to read recordings directory: " + os_error_text(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err("Failed to read recordings directory: " + os_error_text(ec));
    const std::string name = it->path().filename().string();
    if (auto stem = take_file_stem(name); !stem.empty()) taken.insert(stem + ".wav");
    if (!name.ends_with(".wav")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const FileStamp stamp = file_stamp_of(st);
    if (std::max(stamp.mtime_ns, stamp.ctime_ns) < before_ns) names.push_back(name);
  }
  std::erase_if(names, [&](const std::string& name) { return taken.contains(name); });
  return names;
}

// Removes the WAVs that no record names (a save ended between its audio and
// its record), older than `before_ns`, so that no save of this run is taken
// for one. Decided from the document read whole, never from the index: the
// index only tells that there are no more WAVs than records naming one.
Result<std::size_t> repair_recordings(const KnownIndex& known, std::int64_t before_ns) {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  const fs::path path = transcriptions_path(data_dir);
  const fs::path dir = data_dir / kRecordingsDirName;
  DOVIZE_TRY_ASSIGN(auto names, recordings_older_than(dir, before_ns));
  if (names.empty()) return std::size_t{0};
  if (auto index = known.of(path); index && names.size() <= index->audio_files) return std::size_t{0};
  if (damaged_document_kept(data_dir)) return std::size_t{0};
  DOVIZE_TRY_ASSIGN(auto edit, edit_for_repair(path));
  if (!edit) return std::size_t{0};
  edit->unchanged();
  if (!edit->read_whole() || damaged_document_kept(data_dir)) return std::size_t{0};
  // A record names a WAV however its path is spelt: compared in their
  // normal forms.
  const fs::path recordings = dir.lexically_normal();
  std::unordered_set<std::string> named;
  for (const auto& record : edit->view().records) {
    const fs::path audio = (data_dir / record.audio_file).lexically_normal();
    if (audio.parent_path() == recordings) named.insert(audio.filename().string());
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    if (named.contains(name)) continue;
    if (::unlink((dir / name).c_str()) == 0) ++removed;
  }
  if (removed > 0) log::info("[Transcription] Removed {} recording(s) that no record names", removed);
  return removed;
}

// Removes the screenshots and run records a removal listed and a kill left
// behind (the document without their records written, the files not yet
// removed), where no record names them: decided from the document read
// whole, never from the index, and nothing beside a damaged document kept
// aside, whose lost records may name them (the list then waits).
Result<std::size_t> repair_record_files() {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  if (!record_files_listed(data_dir) || damaged_document_kept(data_dir)) return std::size_t{0};
  // No other process lists or removes from the read of the list to its end.
  DOVIZE_TRY_ASSIGN(auto folder, hold_data_folder(data_dir));
  DOVIZE_TRY_ASSIGN(auto edit, edit_for_repair(transcriptions_path(data_dir)));
  static const std::deque<TranscriptionRecord> kNone;
  if (!edit) return sweep_listed_record_files(data_dir, kNone);
  edit->unchanged();
  if (!edit->read_whole() || damaged_document_kept(data_dir)) return std::size_t{0};
  return sweep_listed_record_files(data_dir, edit->view().records);
}

std::int64_t now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A save waiting for the lock has written its WAV a moment ago; the file
// clock may lag the real one by a tick.
constexpr std::int64_t kRecentNs = 2'000'000'000;

// The index of the document as the repairs of a lean start find it: the one
// beside it, else one made from the document read in pieces and written for
// the next start; none without a document, or when it does not read so (the
// repairs then read it whole).
KnownIndex index_for_lean_start() {
  KnownIndex known;
  auto data_dir = config_dir();
  if (!data_dir.ok()) return known;
  const fs::path path = transcriptions_path(*data_dir);
  known.index = current_store_index(path);
  if (known.index) return known;
  known.index = scan_store_index(path);
  if (known.index) write_store_index_later(path, *known.index);
  return known;
}

// The repairs after the fold of the take files, under the history's lock,
// its kept records' hold and the data folder, all taken by the caller;
// `only`: the "processing" records to settle (all of them when none).
void repairs_after_fold(RecordsAfterRepairs after, const RepairFailed& failed, std::int64_t recordings_before_ns,
                        const OnlyIds& only) {
  const bool lean = after == RecordsAfterRepairs::let_go;
  const KnownIndex known = lean ? index_for_lean_start() : KnownIndex{};
  std::size_t step = 0;
  auto assistant = [&](const KnownIndex& k) { return repair_voice_assistant_records(k, only); };
  auto input = [&](const KnownIndex& k) { return repair_voice_input_records(k, only); };
  for (const auto& repair : std::initializer_list<std::function<Result<std::size_t>(const KnownIndex&)>>{
           assistant, input, repair_output_history}) {
    auto done = repair(known);
    if (!done.ok() && failed) failed(step, done.error());
    ++step;
  }
  if (auto swept = repair_recordings(known, recordings_before_ns); !swept.ok())
    log::warn("[Transcription] Startup cleanup of recordings failed: {}", swept.error());
  if (auto swept = repair_record_files(); !swept.ok())
    log::warn("[Transcription] Startup cleanup of removed records' files failed: {}", swept.error());
  // The repairs come before any other reader: records kept now were read
  // for them alone.
  if (lean) let_go_of_kept_transcriptions();
}

// A start that finds the data folder held by another program: the take files
// are kept as this run's takes, settled as the repairs settle them, and the
// repairs wait for the folder on the folding thread, settling then only the
// records "processing" now (not those of this run's own takes), so that the
// start and its first list do not wait. Under the history's lock and its
// kept records' hold, taken by the caller.
void leave_repairs_to_the_folder(const fs::path& data_dir, RecordsAfterRepairs after, RepairFailed failed,
                                 std::int64_t recordings_before_ns) {
  log::warn("[Transcription] Another program holds the data folder: the start-up repairs wait for it");
  auto takes = read_take_files(data_dir);
  std::set<std::string> settled;
  for (auto& take : takes) {
    if (take.status != "processing") continue;
    if (take.record_type == "voice_assistant")
      settle_stale_voice_assistant(take);
    else
      settle_stale_voice_input(take);
    settled.insert(take.id);
  }
  std::set<std::string> processing;
  if (auto read = read_kept_transcriptions_in(data_dir,
                                              [&](const TranscriptionStore& store) {
                                                for (const auto& r : store.records)
                                                  if (r.status == "processing") processing.insert(r.id);
                                              });
      !read.ok())
    log::warn("[Transcription] The history could not be read for the start-up repairs: {}", read.error());
  if (after == RecordsAfterRepairs::let_go) let_go_of_kept_transcriptions();
  auto repairs = [data_dir, after, failed = std::move(failed), recordings_before_ns,
                  only = OnlyIds(std::move(processing))](std::chrono::milliseconds wait) -> Status {
    DOVIZE_TRY_ASSIGN(auto folder, hold_data_folder(data_dir, wait));
    std::unique_lock store(transcription_store_lock());
    auto records = hold_transcription_store();
    repairs_after_fold(after, failed, recordings_before_ns, only);
    log::info("[Transcription] The start-up repairs that waited for the data folder are done");
    return {};
  };
  kept_takes().adopt(data_dir, takes, settled, std::move(repairs));
}

// The repairs of a start, under the history's lock and its kept records'
// hold, both taken by the caller.
void run_repairs(RecordsAfterRepairs after, const RepairFailed& failed, std::int64_t recordings_before_ns) {
  std::optional<DataFolderHold> folder;
  if (auto data_dir = config_dir(); data_dir.ok()) {
    auto held = hold_data_folder(*data_dir, std::chrono::milliseconds(0));
    if (!held.ok() && data_folder_busy(held.error())) {
      leave_repairs_to_the_folder(*data_dir, after, failed, recordings_before_ns);
      return;
    }
    if (held.ok()) folder.emplace(std::move(*held));
    // The takes a quit or a held data folder left in their own files go into
    // the history first, so that the repairs below settle them with the rest,
    // then the removals that waited for the folder.
    if (auto folded = fold_take_files(*data_dir); !folded.ok())
      log::warn("[Transcription] Folding the kept takes into the history failed: {}", folded.error());
    if (auto removed = do_pending_removals(*data_dir); !removed.ok())
      log::warn("[Transcription] The removals that waited for the data folder failed: {}", removed.error());
  }
  repairs_after_fold(after, failed, recordings_before_ns, std::nullopt);
}

}  // namespace

Result<std::size_t> reconcile_recordings() {
  std::lock_guard lock(transcription_store_lock());
  return repair_recordings(KnownIndex{}, now_ns() - kRecentNs);
}

Result<std::size_t> reconcile_record_files() {
  std::lock_guard lock(transcription_store_lock());
  return repair_record_files();
}

Result<std::size_t> reconcile_stale_voice_assistant_records() {
  std::lock_guard lock(transcription_store_lock());
  return repair_voice_assistant_records(KnownIndex{});
}

Result<std::size_t> reconcile_stale_voice_input_records() {
  std::lock_guard lock(transcription_store_lock());
  return repair_voice_input_records(KnownIndex{});
}

Result<std::size_t> reconcile_output_history() {
  std::lock_guard lock(transcription_store_lock());
  return repair_output_history(KnownIndex{});
}

std::thread start_startup_repairs(RecordsAfterRepairs after, RepairFailed failed) {
  std::promise<void> holding;
  auto held = holding.get_future();
  const std::int64_t began_ns = now_ns() - kRecentNs;
  std::thread thread([after, failed = std::move(failed), holding = std::move(holding), began_ns]() mutable {
    std::unique_lock store(transcription_store_lock());
    auto records = hold_transcription_store();
    holding.set_value();
    run_repairs(after, failed, began_ns);
  });
  held.wait();
  return thread;
}

void run_startup_repairs(RecordsAfterRepairs after, const RepairFailed& failed) {
  std::unique_lock store(transcription_store_lock());
  auto records = hold_transcription_store();
  run_repairs(after, failed, now_ns() - kRecentNs);
}

}  // namespace dovize::history
