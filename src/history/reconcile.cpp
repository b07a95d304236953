#include "history/reconcile.hpp"

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "history/transcription_output.hpp"
#include "history/store.hpp"
#include "history/store_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>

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

// The repairs below run under transcription_store_lock(), taken by the caller.
// Where the index beside the document describes it as it stands and says
// there is nothing to repair, a long history is not read for nothing.
template <class Repair>
Result<std::size_t> repair_processing(std::string_view record_type, std::string_view kind, Repair repair) {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  const fs::path path = transcriptions_path(data_dir);
  if (auto index = current_store_index(path)) {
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

Result<std::size_t> repair_voice_assistant_records() {
  return repair_processing("voice_assistant", "voice assistant", [](TranscriptionRecord& r) {
    const std::string message = "ZI Vavev was interrupted. Please try again.";
    r.text = message;
    r.status = "error";
    r.error_message = message;
    r.output_summary = history::text_only_output_summary(r.text, r.status);
  });
}

Result<std::size_t> repair_voice_input_records() {
  return repair_processing("voice_input", "voice input", [](TranscriptionRecord& r) {
    const std::string message = "No text generated. You can retry.";
    r.text = message;
    r.status = "empty";
    r.error_message = message;
  });
}

// The index only tells that every folder has its owner, so that nothing is to
// go but the staging folder; which folders go is decided from the document.
Result<std::size_t> repair_output_history() {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  const fs::path path = transcriptions_path(data_dir);
  if (auto index = current_store_index(path)) {
    const OutputHistoryOwners owners(index->available_output_ids.begin(), index->available_output_ids.end());
    DOVIZE_TRY_ASSIGN(const auto names, history::output_history_names(data_dir));
    if (std::all_of(names.begin(), names.end(), [&](const std::string& name) { return owners.contains(name); }))
      return history::prune_output_history_keeping(data_dir, owners);
  }
  DOVIZE_TRY_ASSIGN(auto edit, edit_for_repair(path));
  static const std::deque<TranscriptionRecord> kNone;
  if (!edit) return history::prune_output_history(data_dir, kNone);
  edit->unchanged();
  return history::prune_output_history(data_dir, edit->view().records);
}

}  // namespace

Result<std::size_t> reconcile_stale_voice_assistant_records() {
  std::lock_guard lock(transcription_store_lock());
  return repair_voice_assistant_records();
}

Result<std::size_t> reconcile_stale_voice_input_records() {
  std::lock_guard lock(transcription_store_lock());
  return repair_voice_input_records();
}

Result<std::size_t> reconcile_output_history() {
  std::lock_guard lock(transcription_store_lock());
  return repair_output_history();
}

std::thread start_startup_repairs(std::function<void(std::size_t step, const std::string& error)> failed) {
  std::promise<void> holding;
  auto held = holding.get_future();
  std::thread thread([failed = std::move(failed), holding = std::move(holding)]() mutable {
    std::unique_lock store(transcription_store_lock());
    auto records = hold_transcription_store();
    holding.set_value();
    std::size_t step = 0;
    for (auto repair : {repair_voice_assistant_records, repair_voice_input_records, repair_output_history}) {
      auto done = repair();
      if (!done.ok() && failed) failed(step, done.error());
      ++step;
    }
  });
  held.wait();
  return thread;
}

}  // namespace dovize::history
