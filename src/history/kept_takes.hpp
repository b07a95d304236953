// A take kept at its own cost: from its stop until the document holds it,
// a take's record lives in a small file of its own beside its WAV, and is
// folded into `transcriptions.json` afterwards, off the road the user waits
// on, and whenever another program lets go of the data folder.
//
//  - "recordings/<the WAV's name without .wav>.take.json": one record, as
//    a document of one record (the store's own form), written whole (0600,
//    renamed into place) at the stop and at each change the session makes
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
//
// The next start folds what is left (fold_take_files) before it settles
// the records still "processing", so a quit at any moment after the stop
// finds the take there, ready for a retry. Folding is idempotent: a record
// the document holds already is replaced by the take's, a missing one is put
// in front.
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "history/store.hpp"
#include "history/writers.hpp"
#include "platform/focus_info.hpp"

namespace dovize::history {

inline constexpr std::string_view kTakeFileSuffix = ".take.json";
// What a take file is set aside under: "<stem>.take.broken-<ms>.json".
inline constexpr std::string_view kBrokenTakeInfix = ".take.broken-";

// Where the take file of `record` lies: beside its WAV, named after it.
std::filesystem::path take_file_path(const std::filesystem::path& data_dir, const TranscriptionRecord& record);
// Whether the file `name` of `recordings` is a take file, kept or set aside;
// and the stem it shares with its WAV ("" for any other name).
std::string take_file_stem(std::string_view name);

// Folds every take file of `data_dir` into its document: one write for all,
// then the files are removed; a damaged one is set aside. The number folded.
// The caller holds transcription_store_lock() (the start-up repairs).
Result<std::size_t> fold_take_files(const std::filesystem::path& data_dir);

// The takes of this run that the document does not hold as they now stand,
// and the thread that folds them in. Any thread.
class KeptTakes {
 public:
  KeptTakes() = default;
  KeptTakes(const KeptTakes&) = delete;
  KeptTakes& operator=(const KeptTakes&) = delete;
  ~KeptTakes();

  // A take's record at its stop (keep_take_record): its WAV and its take
  // file written, their flush to disk and the fold asked for.
  Result<TranscriptionRecord> keep(TakeRecordKind kind, std::span<const std::uint8_t> wav,
                                   std::optional<std::string> asr_provider, std::optional<std::string> asr_model,
                                   std::optional<FocusInfo> focus_info);

  // A change of the take `id` kept here, written to its take file: `change`
  // answers whether it changed the record (false: nothing to write, the
  // answer is nothing) or its refusal (nothing written). Nothing at all when
  // `id` is no take kept here: the caller changes the document itself.
  using Change = std::function<Result<bool>(TranscriptionRecord&)>;
  std::optional<Result<std::optional<TranscriptionRecord>>> change(std::string_view id, const Change& change);

  // For a change the document must make itself: folds the take `id`, when it
  // is kept here, waiting for the data folder as a write does, and lets it
  // go, so that the caller writes the document for it from now on.
  Status hand_over(std::string_view id);

  // Folds now when the data folder is free (one try, on the caller's
  // thread): the refusal of a document that cannot take the takes (they stay
  // kept in their files, and the thread tries again later); nothing when
  // another program holds the folder (the thread folds them once it lets go).
  Status fold_if_free();

  // Waits until the WAV and the take file that keep() wrote for the take
  // `id` are flushed to disk: the failure of that flush, if any. Nothing to
  // wait for when `id` is no take kept here (folded, dropped or never kept).
  Status wait_on_disk(std::string_view id);

  // Removes the take `id` that the document never held, its take file and
  // its WAV: true when it was one.
  bool drop_unfolded(std::string_view id);

  // Called once (from the folding thread) when a fold has waited a moment
  // for another program that holds the data folder, and once more for each
  // later wait after a fold went through.
  void on_waiting(std::function<void()> told);
  // Called once (from the folding thread) when a fold goes through after
  // such a wait was told: the takes that waited are in the document now.
  void on_waiting_over(std::function<void()> told);

  // Folds what is left, waiting at most `limit`, then folds no more in this
  // run (a later change stays in its take file for the next start). Whether
  // the document holds every take. Joins the folding thread.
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
    // Why the flush of what keep() wrote failed (empty: it did not).
    std::string unflushed;
  };
  // The flush of what keep() wrote for the take of `seq`.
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
  // `wait` for the data folder.
  Status fold_now(std::chrono::milliseconds wait);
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
  std::uint64_t next_seq_ = 0;
  bool stop_ = false;
  bool finished_ = false;
  std::function<void()> waiting_;
  std::function<void()> waiting_over_;
  std::thread thread_;
  // The flushes asked for, the takes on disk up to the seq of
  // `flushed_through_`, and the thread that flushes them.
  std::deque<Flush> flushes_;
  std::uint64_t flushed_through_ = 0;
  bool flush_stop_ = false;
  std::condition_variable flushed_;
  std::thread flusher_;
  // One fold at a time (the thread's, or a hand-over's).
  std::mutex fold_mu_;
};

}  // namespace dovize::history
