// A take kept at its own cost: from its stop until the document holds it,
// a take's record lives in a small file of its own beside its WAV, and is
// folded into `transcriptions.json` afterwards, off the road the user waits
// on, and whenever another program lets go of the data folder.
//
//  - "recordings/<the WAV's name without .wav>.take.json": one record, as
//    a document of one record (the store's own form), written whole (0600,
//    renamed into place) at the stop and at each change of the record
//    while the document does not hold the change yet; removed once the
//    document with it is in place. Its WAV is written first.
//
// At the stop the WAV and the take file are in place at once, unflushed:
// every reader finds them and so does the next start after this program's
// crash. A thread of their own flushes them (and their folder) to disk
// beside the recognition; whatever must outlive the machine too waits for
// that (wait_on_disk: the text's delivery, a fold into the document). Each
// later change of a take file is flushed before it answers.
//  - A take file that does not read is set aside as
//    "<...>.take.broken-<ms>.json", its WAV kept beside it.
//  - "recordings/removal-<ms>-<pid>-<n>.pending.json": the ids of records to
//    remove ({"ids": [...]}) that a delete or clear met while another
//    program held the data folder, written whole before the delete or clear
//    answers; removed once the document without them is in place.
//
// The records kept so are the history's own (kept_takes()): every road that
// finds, changes, lists, retries or removes a record finds a take not yet
// folded as it finds one in the document, and a record pending removal as
// gone.
//
// The next start folds what is left (fold_take_files) and does the pending
// removals before it settles the records still "processing", so a quit at
// any moment after the stop finds the take there, ready for a retry, and a
// removal answered ok stays done. A start that finds the folder held takes
// the take files into its kept takes (settled as the start settles them)
// and leaves the rest to the folding thread once the folder frees. Folding
// is idempotent: a record the document holds already is replaced by the
// take's, a missing one is put in front.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "history/store.hpp"

namespace dovize::history {

inline constexpr std::string_view kTakeFileSuffix = ".take.json";
// What a take file is set aside under: "<stem>.take.broken-<ms>.json".
inline constexpr std::string_view kBrokenTakeInfix = ".take.broken-";
// The files of removals waiting for the folder: "removal-<...>.pending.json".
inline constexpr std::string_view kPendingRemovalPrefix = "removal-";
inline constexpr std::string_view kPendingRemovalSuffix = ".pending.json";

// Where the take file of `record` lies: beside its WAV, named after it.
std::filesystem::path take_file_path(const std::filesystem::path& data_dir, const TranscriptionRecord& record);
// Whether the file `name` of `recordings` is a take file, kept or set aside;
// and the stem it shares with its WAV ("" for any other name).
std::string take_file_stem(std::string_view name);

// Folds every take file of `data_dir` into its document: one write for all,
// then the files are removed; a damaged one is set aside. The number folded.
// The caller holds transcription_store_lock() (the start-up repairs).
Result<std::size_t> fold_take_files(const std::filesystem::path& data_dir);

// The records of the take files of `data_dir` that read, oldest first, for
// a start that finds the folder held (nothing is set aside or removed).
std::vector<TranscriptionRecord> read_take_files(const std::filesystem::path& data_dir);

// Removes from the document, with their files, the records that the pending
// removals of `data_dir` name, then the removals' files. The caller holds
// the data folder and transcription_store_lock(). The number of files done.
Result<std::size_t> do_pending_removals(const std::filesystem::path& data_dir);

// The takes that the document does not hold as they now stand, the
// removals waiting for the folder, and the thread that folds them in. Any
// thread.
class KeptTakes {
 public:
  KeptTakes() = default;
  KeptTakes(const KeptTakes&) = delete;
  KeptTakes& operator=(const KeptTakes&) = delete;
  ~KeptTakes();

  // A take's record at its stop (keep_take_record's `keep`, which wrote its
  // WAV unflushed): its take file written unflushed, the flush of both to
  // disk and the fold asked for.
  Status add(const std::filesystem::path& data_dir, const TranscriptionRecord& record);

  // The take files a start found while the folder was held, `records` as
  // the start settled them (their files written again where they changed):
  // kept as takes another program's start may have folded already, with the
  // pending removals of the folder; `repairs` runs on the folding thread
  // once it has folded them (given the wait it may spend on the folder; a
  // busy folder's error asks it to try again).
  using Repairs = std::function<Status(std::chrono::milliseconds wait)>;
  void adopt(const std::filesystem::path& data_dir, const std::vector<TranscriptionRecord>& records,
             const std::set<std::string>& changed, Repairs repairs);

  // The record `id` kept here (a take not folded, or one whose last change
  // the document does not hold yet); "Record not found" for a record pending
  // removal; nothing when it is neither (the caller looks in the document).
  std::optional<Result<TranscriptionRecord>> find(std::string_view id);

  // What the history's list shows beside the document's records: the takes
  // of `data_dir` kept here, newest first, and the ids pending removal.
  struct Listed {
    std::vector<TranscriptionRecord> takes;
    std::set<std::string, std::less<>> removed;
    bool empty() const { return takes.empty() && removed.empty(); }
  };
  Listed listed(const std::filesystem::path& data_dir);

  // A change of the take `id` kept here, written to its take file: `change`
  // answers whether it changed the record (false: nothing to write, the
  // answer is nothing) or its refusal (nothing written). "Record not found"
  // for a record pending removal. Nothing at all when `id` is no take kept
  // here: the caller changes the document itself.
  using Change = std::function<Result<bool>(TranscriptionRecord&)>;
  std::optional<Result<std::optional<TranscriptionRecord>>> change(std::string_view id, const Change& change);

  // For a change the document is to make itself when the folder is free:
  // folds the take `id` when nothing holds the data folder (one try) and
  // lets it go, so that the caller writes the document for it. Whether it
  // is still kept here (the folder was held, or the history could not take
  // it): the caller then changes it here.
  bool hand_over_if_free(std::string_view id);

  // Folds now when the data folder is free (one try, on the caller's
  // thread): the refusal of a document that cannot take the takes (they stay
  // kept in their files, and the thread tries again later); nothing when
  // another program holds the folder (the thread folds them once it lets go).
  Status fold_if_free();

  // Waits until the WAV and the take file that add() wrote for the take
  // `id` are flushed to disk: the failure of that flush, if any. Nothing to
  // wait for when `id` is no take kept here (folded, removed or never kept).
  Status wait_on_disk(std::string_view id);

  // Removes the record `id` of `data_dir` wherever it is: its take file and
  // WAV when it is kept here, its record and files from the document. With
  // the folder free, all of it now; while another program holds it, the
  // take's files now and the document's part kept as a pending removal
  // (written before this answers), done once the folder frees.
  Status remove(const std::filesystem::path& data_dir, std::string_view id);
  // Empties the history of `data_dir`: the document with the recordings and
  // the records' files (`clear_document`, with the folder held), and every
  // take kept here. While another program holds the folder, the takes' files
  // go now and the records the document holds are kept as a pending removal.
  using ClearDocument = std::function<Status(const std::filesystem::path& data_dir)>;
  Status clear(const std::filesystem::path& data_dir, const ClearDocument& clear_document);

  // Called once (from the folding thread) when a fold has waited a moment
  // for another program that holds the data folder, and once more for each
  // later wait after a fold went through.
  void on_waiting(std::function<void()> told);
  // Called once (from the folding thread) after such a wait was told, when
  // a fold has had the folder and no take waits any more: the takes that
  // waited are in the document now (or were removed meanwhile).
  void on_waiting_over(std::function<void()> told);

  // Folds what is left and does the pending removals, waiting at most
  // `limit`, then folds no more in this run (a later change stays in its
  // take file for the next start). Whether the document holds every take.
  // Joins the folding thread.
  bool finish(std::chrono::milliseconds limit);

  // How long the folding thread waits for the data folder at a time, and
  // after how long a wait it tells on_waiting.
  static constexpr std::chrono::milliseconds kFoldSlice{250};
  // How long the thread lets a take's changes gather before it folds them.
  static constexpr std::chrono::milliseconds kFoldDelay{1000};
  static constexpr std::chrono::milliseconds kWaitNoticeAfter{1500};

 private:
  struct Entry {
    std::filesystem::path data_dir;
    TranscriptionRecord record;
    std::uint64_t seq = 0;
    std::uint64_t gen = 1;
    std::uint64_t folded_gen = 0;  // 0: this run never folded it
    bool file = true;              // the take file holds `gen`
    // Its file went without this run's fold: another program's start folded
    // it, so the document may hold it already.
    bool folded_elsewhere = false;
    // The flush of what add() wrote (0: none owed), and why it failed
    // (empty: it did not).
    std::uint64_t flush = 0;
    std::string unflushed;
  };
  // The flush `seq` (of flushes_asked_): what add() wrote for the take `id`.
  struct Flush {
    std::uint64_t seq = 0;
    std::string id;
    std::filesystem::path wav, take_file;
  };
  struct Folding {
    std::filesystem::path data_dir;
    TranscriptionRecord record;
    std::uint64_t seq = 0, gen = 0;
    bool in_document = false;  // this run folded it before
    bool elsewhere = false;    // another program's start may have
  };
  // Folds every take whose change the document does not hold, waiting up to
  // `wait` for the data folder; then the pending removals and the repairs a
  // start left. The first failure, the rest tried all the same.
  Status fold_now(std::chrono::milliseconds wait);
  Status fold_locked(std::chrono::milliseconds wait);  // fold_mu_ held
  Status fold_takes(std::chrono::milliseconds wait);
  Status do_removals(std::chrono::milliseconds wait);
  Status do_repairs(std::chrono::milliseconds wait);
  // Under mu_: whether a take waits for the folder; whether anything does.
  bool takes_wait_locked() const;
  bool pending_locked() const;
  // Under mu_: the take file and WAV of entry `at` removed, the entry gone.
  void drop_locked(std::map<std::string, Entry, std::less<>>::iterator at);
  // The removal of `ids` kept on disk and here, the takes among them
  // dropped, for a folder another program holds.
  Status keep_removal(const std::filesystem::path& data_dir, const std::vector<std::string>& ids);
  void run();
  void start_locked();
  // The flushing thread: the flushes in the order of the takes.
  void flush_run();
  // Flushes one take's files, and notes it done; under mu_ (`lock`), which
  // is let go meanwhile.
  void flush_one(std::unique_lock<std::mutex>& lock, Flush job);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry, std::less<>> entries_;
  // By data folder: the ids pending removal, and the repairs a start left.
  std::map<std::filesystem::path, std::set<std::string, std::less<>>> removals_;
  std::map<std::filesystem::path, Repairs> repairs_;
  std::uint64_t next_seq_ = 0;
  bool stop_ = false;
  bool finished_ = false;
  std::function<void()> waiting_;
  std::function<void()> waiting_over_;
  std::thread thread_;
  // The flushes asked for (`flushes_asked_` of them so far), the takes on
  // disk up to the flush of `flushed_through_`, and the thread that flushes
  // them.
  std::deque<Flush> flushes_;
  std::uint64_t flushes_asked_ = 0;
  std::uint64_t flushed_through_ = 0;
  bool flush_stop_ = false;
  std::condition_variable flushed_;
  std::thread flusher_;
  // One fold or removal at a time (the thread's, a hand-over's, a delete's).
  std::mutex fold_mu_;
};

// The process's kept takes: the history's own, which every writer, the
// list, the retry and the removals go through.
KeptTakes& kept_takes();

// Where each record of the history lies as its readers (the list, the
// search, the totals) see it beside what the kept takes list, newest first:
// the takes the document's `records` do not hold, in their order, then the
// document's records in theirs, each in the version a take keeps of it, and
// none pending removal. Every record once.
struct ShownRecord {
  enum class From { take, document };
  From from;
  std::size_t index;  // into listed.takes or into records
};
std::vector<ShownRecord> shown_records(const std::deque<TranscriptionRecord>& records, const KeptTakes::Listed& listed);
// The same records themselves: pointers into `records` and `listed.takes`.
std::vector<const TranscriptionRecord*> shown_record_refs(const std::deque<TranscriptionRecord>& records,
                                                          const KeptTakes::Listed& listed);

}  // namespace dovize::history
