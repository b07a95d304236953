#include "history/kept_takes.hpp"

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/data_folder_lock.hpp"
#include "core/deferred_flush.hpp"
#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

// The take file's bytes: a document of one record, masked as the store
// masks its own.
std::string take_file_text(const TranscriptionRecord& record) {
  TranscriptionStore one;
  one.records.push_back(record);
  return secrets::mask_known_secrets_in_json(store_file_text(one));
}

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

void remove_take_file(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    log::warn("[Transcription] Could not remove the folded take file {}: {}", file.string(), last_os_error_text());
}

// The take file `file` set aside under "<stem>.take.broken-<ms>.json", its
// bytes kept as they are.
void set_take_file_aside(const fs::path& file, const std::string& stem) {
  const std::string millis = std::to_string(SystemClock::instance().unix_millis());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path aside = file.parent_path() / (stem + std::string(kBrokenTakeInfix) + millis +
                                                 (attempt > 0 ? "-" + std::to_string(attempt) : "") + ".json");
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log::warn("[Transcription] A take file that does not read was set aside as {}", aside.string());
      return;
    }
    if (errno == EEXIST) continue;
    if (errno == EINVAL && ::link(file.c_str(), aside.c_str()) == 0) {
      (void)::unlink(file.c_str());
      log::warn("[Transcription] A take file that does not read was set aside as {}", aside.string());
      return;
    }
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
  bool again = false;
  return saved_once_more_if_refused(path, [&]() -> Status {
    DOVIZE_TRY_ASSIGN(auto edit, edit_transcription_store(path, EditReach::front));
    // Made again: the other program may have saved on this one's file while
    // it stood in place a moment, and so hold the records already.
    const bool look_first = std::exchange(again, true);
    bool changed = false;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [record, presence] = each(i);
      TranscriptionRecord* there = presence != Presence::fresh || look_first ? edit.change(record.id) : nullptr;
      if (there) {
        *there = record;
        changed = true;
      } else if (presence != Presence::held) {
        edit.insert_front(record);
        changed = true;
      }
    }
    if (!changed) {
      edit.unchanged();
      return {};
    }
    return edit.save(path);
  });
}

}  // namespace

fs::path take_file_path(const fs::path& data_dir, const TranscriptionRecord& record) {
  std::string name = fs::path(record.audio_file).filename().string();
  if (name.ends_with(".wav")) name.resize(name.size() - 4);
  if (name.empty()) name = record.id;
  return data_dir / kRecordingsDirName / (name + std::string(kTakeFileSuffix));
}

std::string take_file_stem(std::string_view name) {
  if (name.starts_with(".")) return {};
  if (name.ends_with(kTakeFileSuffix)) return std::string(name.substr(0, name.size() - kTakeFileSuffix.size()));
  if (const auto at = name.find(kBrokenTakeInfix); at != std::string_view::npos && at > 0 && name.ends_with(".json"))
    return std::string(name.substr(0, at));
  return {};
}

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
    auto text = read_file(it->path());
    if (!text.ok()) {
      log::warn("[Transcription] A take file could not be read ({}): {}", name, text.error());
      continue;
    }
    auto one = parse_transcription_store(*text);
    if (!one.ok() || one->records.size() != 1 || one->records.front().id.empty()) {
      set_take_file_aside(it->path(), take_file_stem(name));
      continue;
    }
    found.push_back({it->path(), std::move(one->records.front())});
  }
  if (found.empty()) return std::size_t{0};
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.record.timestamp, a.file) < std::tie(b.record.timestamp, b.file);
  });
  const fs::path path = transcriptions_path(data_dir);
  DOVIZE_TRY(fold_into(path, found.size(), [&](std::size_t i) {
    // Any of them may be in the document already (folded before a kill
    // came between the write and the file's removal).
    return std::pair<const TranscriptionRecord&, Presence>(found[i].record, Presence::maybe);
  }));
  for (const auto& f : found) remove_take_file(f.file);
  log::info("[Transcription] Folded {} kept take(s) into the history", found.size());
  return found.size();
}

KeptTakes::~KeptTakes() { (void)finish(std::chrono::milliseconds(0)); }

void KeptTakes::flush_one(std::unique_lock<std::mutex>& lock, Flush job) {
  lock.unlock();
  // The audio first, then the record that names it, then their names.
  Status flushed = flush_to_disk(job.wav);
  if (flushed.ok()) flushed = flush_to_disk(job.take_file);
  if (flushed.ok()) flushed = flush_folder_to_disk(job.take_file.parent_path());
  if (!flushed.ok())
    log::warn("[Transcription] The take {} could not be flushed to disk: {}", job.id, flushed.error());
  else
    log::info("[Transcription] The take {} is on disk", job.id);
  lock.lock();
  if (!flushed.ok())
    if (auto at = entries_.find(job.id); at != entries_.end()) at->second.unflushed = flushed.error();
  flushed_through_ = std::max(flushed_through_, job.seq);
  flushed_.notify_all();
}

void KeptTakes::flush_run() {
  std::unique_lock lock(mu_);
  for (;;) {
    flushed_.wait(lock, [&] { return flush_stop_ || !flushes_.empty(); });
    // Every take asked for is flushed before the thread ends.
    if (flushes_.empty()) return;
    Flush job = std::move(flushes_.front());
    flushes_.pop_front();
    flush_one(lock, std::move(job));
  }
}

void KeptTakes::start_locked() {
  if (thread_.joinable() || finished_) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // The takes stay in their files: a change folds them (hand_over), else
    // the next start.
    log::warn("[Transcription] No thread folds the kept takes: {}", e.what());
  }
}

Result<TranscriptionRecord> KeptTakes::keep(TakeRecordKind kind, std::span<const std::uint8_t> wav,
                                            std::optional<std::string> asr_provider,
                                            std::optional<std::string> asr_model, std::optional<FocusInfo> focus_info) {
  return keep_take_record(
      kind, wav, std::move(asr_provider), std::move(asr_model), std::move(focus_info),
      [this](const fs::path& data_dir, const TranscriptionRecord& record) -> Status {
        std::unique_lock lock(mu_);
        DOVIZE_TRY(write_take_file(data_dir, record, AtomicFlush::by_caller));
        Entry entry;
        entry.data_dir = data_dir;
        entry.record = record;
        entry.seq = ++next_seq_;
        Flush flush{entry.seq, record.id, data_dir / record.audio_file, take_file_path(data_dir, record)};
        entries_.insert_or_assign(record.id, std::move(entry));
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
      });
}

std::optional<Result<std::optional<TranscriptionRecord>>> KeptTakes::change(std::string_view id, const Change& change) {
  using Answer = Result<std::optional<TranscriptionRecord>>;
  std::lock_guard lock(mu_);
  auto at = entries_.find(id);
  if (at == entries_.end()) return std::nullopt;
  Entry& entry = at->second;
  if (entry.file && !fs::exists(take_file_path(entry.data_dir, entry.record))) entry.folded_elsewhere = true;
  TranscriptionRecord record = entry.record;
  auto changed = change(record);
  if (!changed.ok()) return Answer(std::move(changed).take_error());
  if (!*changed) return Answer(std::optional<TranscriptionRecord>());
  if (auto written = write_take_file(entry.data_dir, record); !written.ok())
    return Answer(std::move(written).take_error());
  entry.record = record;
  entry.file = true;
  ++entry.gen;
  start_locked();
  cv_.notify_all();
  return Answer(std::optional<TranscriptionRecord>(std::move(record)));
}

Status KeptTakes::hand_over(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    auto at = entries_.find(id);
    if (at == entries_.end()) return {};
    if (at->second.gen == at->second.folded_gen) {
      entries_.erase(at);
      return {};
    }
  }
  DOVIZE_TRY(fold_now(data_folder_wait()));
  std::lock_guard lock(mu_);
  if (auto at = entries_.find(id); at != entries_.end() && at->second.gen == at->second.folded_gen) entries_.erase(at);
  return {};
}

bool KeptTakes::drop_unfolded(std::string_view id) {
  // Not while a fold may be putting it in.
  std::lock_guard fold(fold_mu_);
  std::lock_guard lock(mu_);
  auto at = entries_.find(id);
  if (at == entries_.end() || at->second.folded_gen != 0) return false;
  remove_take_file(take_file_path(at->second.data_dir, at->second.record));
  if (!at->second.record.audio_file.empty())
    (void)::unlink((at->second.data_dir / at->second.record.audio_file).c_str());
  entries_.erase(at);
  return true;
}

Status KeptTakes::fold_if_free() {
  auto folded = fold_now(std::chrono::milliseconds(0));
  if (!folded.ok() && data_folder_busy(folded.error())) return {};
  return folded;
}

void KeptTakes::on_waiting(std::function<void()> told) {
  std::lock_guard lock(mu_);
  waiting_ = std::move(told);
}

void KeptTakes::on_waiting_over(std::function<void()> told) {
  std::lock_guard lock(mu_);
  waiting_over_ = std::move(told);
}

Status KeptTakes::wait_on_disk(std::string_view id) {
  std::unique_lock lock(mu_);
  auto at = entries_.find(id);
  if (at == entries_.end()) return {};
  const std::uint64_t seq = at->second.seq;
  flushed_.wait(lock, [&] { return flushed_through_ >= seq; });
  if (at = entries_.find(id); at != entries_.end() && !at->second.unflushed.empty())
    return err("The take could not be flushed to disk: " + at->second.unflushed);
  return {};
}

Status KeptTakes::fold_now(std::chrono::milliseconds wait) {
  std::lock_guard fold(fold_mu_);
  std::vector<Folding> batch;
  {
    // The document names no recording before that is on disk.
    std::unique_lock lock(mu_);
    const std::uint64_t kept = next_seq_;
    flushed_.wait(lock, [&] { return flushed_through_ >= kept; });
    for (auto& [id, e] : entries_) {
      if (e.gen == e.folded_gen) continue;
      if (e.file && !fs::exists(take_file_path(e.data_dir, e.record))) e.folded_elsewhere = true;
      batch.push_back({e.data_dir, e.record, e.seq, e.gen, e.folded_gen != 0, e.folded_elsewhere});
    }
  }
  if (batch.empty()) return {};
  std::sort(batch.begin(), batch.end(), [](const Folding& a, const Folding& b) {
    return std::tie(a.data_dir, a.seq) < std::tie(b.data_dir, b.seq);
  });
  for (std::size_t from = 0; from < batch.size();) {
    std::size_t to = from;
    while (to < batch.size() && batch[to].data_dir == batch[from].data_dir) ++to;
    const fs::path& data_dir = batch[from].data_dir;
    // The folder first, then the store's own lock: waiting for another
    // program keeps no reader of this one out.
    DOVIZE_TRY_ASSIGN(auto folder, hold_data_folder(data_dir, wait));
    std::lock_guard store(transcription_store_lock());
    DOVIZE_TRY(fold_into(transcriptions_path(data_dir), to - from, [&](std::size_t i) {
      const Folding& f = batch[from + i];
      const Presence presence = f.in_document ? Presence::held : f.elsewhere ? Presence::maybe : Presence::fresh;
      return std::pair<const TranscriptionRecord&, Presence>(f.record, presence);
    }));
    std::lock_guard lock(mu_);
    for (std::size_t i = from; i < to; ++i) {
      auto at = entries_.find(batch[i].record.id);
      if (at == entries_.end()) continue;
      Entry& e = at->second;
      e.folded_gen = std::max(e.folded_gen, batch[i].gen);
      if (e.gen != batch[i].gen) continue;
      if (e.file) remove_take_file(take_file_path(e.data_dir, e.record));
      e.file = false;
      // A settled take is the document's from now on.
      if (e.record.status != "processing") entries_.erase(at);
    }
    from = to;
  }
  return {};
}

void KeptTakes::run() {
  using Clock = std::chrono::steady_clock;
  // Since when a fold waits for another program (waiting: it does).
  bool waiting = false;
  Clock::time_point waiting_since{};
  bool told = false;
  std::chrono::milliseconds backoff{1000};
  std::unique_lock lock(mu_);
  for (;;) {
    const auto pending = [&] {
      return std::any_of(entries_.begin(), entries_.end(),
                         [](const auto& e) { return e.second.gen != e.second.folded_gen; });
    };
    // A wait that was told goes on until a fold goes through, whoever's.
    cv_.wait(lock, [&] { return stop_ || pending() || told; });
    // A moment for the take's next changes (its text, its outcome), so that
    // one write of the history takes them all.
    if (!waiting && cv_.wait_for(lock, kFoldDelay, [&] { return stop_; })) return;
    if (stop_) return;
    lock.unlock();
    auto folded = fold_now(kFoldSlice);
    lock.lock();
    if (folded.ok()) {
      if (std::exchange(waiting, false))
        log::info("[Transcription] The data folder is free again: the kept takes are in the history");
      backoff = std::chrono::milliseconds(1000);
      if (std::exchange(told, false))
        if (auto tell = waiting_over_) {
          lock.unlock();
          tell();
          lock.lock();
        }
      continue;
    }
    std::chrono::milliseconds pause = backoff;
    if (data_folder_busy(folded.error())) {
      if (!waiting) {
        waiting = true;
        waiting_since = Clock::now();
        log::warn(
            "[Transcription] Another program holds the data folder: the takes stay kept beside their "
            "recordings until it lets go");
      }
      pause = kFoldSlice;
      if (!told && Clock::now() - waiting_since >= kWaitNoticeAfter) {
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
      backoff = std::min(backoff * 2, std::chrono::milliseconds(60'000));
    }
    cv_.wait_for(lock, pause, [&] { return stop_; });
  }
}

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
  if (flusher_.joinable()) flusher_.join();
  if (thread_.joinable()) thread_.join();
  if (first) {
    // The last fold, on the caller's thread, within the limit.
    if (auto folded = fold_now(limit); !folded.ok())
      log::warn("[Transcription] Takes stay kept beside their recordings for the next start: {}", folded.error());
  }
  std::lock_guard lock(mu_);
  return std::none_of(entries_.begin(), entries_.end(),
                      [](const auto& e) { return e.second.gen != e.second.folded_gen; });
}

}  // namespace dovize::history
