// Finalising a voice-assistant history record: its reply, its output summary
// and, when the assistant produced output worth keeping, the record's output
// history folder. The folder is staged first, on a thread for blocking work
// and outside the store lock; then, under the lock, the record is read, the
// folder published by one rename and the record written; a record that
// cannot be written takes its published folder away again.
#pragma once

#include "core/runtime.hpp"
#include "history/store.hpp"
#include "history/transcription_output.hpp"

#include <functional>
#include <optional>
#include <string>

namespace dovize {
class BlockingPool;
}

namespace dovize::history {

struct AssistantOutcome {
  std::string text;
  std::string status;  // "success", "error", "cancelled"
  std::optional<std::string> error_message;
  RecordUpdates updates;  // token usage, durations, models, screenshot, agent run id
  std::optional<history::OutputHistoryInput> output;
};

// How the record is written; tests put a failing writer in its place.
using StoreWriter = std::function<Status(const std::filesystem::path&, StoreEdit&)>;
// The writer of the store itself.
Status save_store_edit(const std::filesystem::path& path, StoreEdit& edit);

// The record as written; nothing when it was already finalised and nothing
// was written; or an error text. Suspends once, while the staging runs.
Task<Result<std::optional<TranscriptionRecord>>> finalize_voice_assistant_record_output(
    std::string record_id, AssistantOutcome outcome, std::shared_ptr<BlockingPool> pool,
    StoreWriter writer = save_store_edit);

// A take the history does not hold yet (kept_takes()) settles beside its
// recording: no output is staged for it while the folder is held.
//
// The part under the store lock, after the staging: `candidate` is the
// "unavailable" summary of a given output, `staged` the staged output if
// staging succeeded. Blocking.
Result<std::optional<TranscriptionRecord>> finish_voice_assistant_record(
    const std::filesystem::path& data_dir, std::string_view record_id, const AssistantOutcome& outcome,
    std::optional<TranscriptionOutputSummary> candidate, std::optional<history::StagedOutputHistory> staged,
    const StoreWriter& writer = save_store_edit);

// The eager screenshot of a "processing" or "cancelled" voice-assistant
// record, wherever it is kept: the record as changed, or nothing and the
// status it was finalised as.
struct ScreenshotAttached {
  std::optional<TranscriptionRecord> record;
  std::string final_status;
};
Result<ScreenshotAttached> attach_assistant_screenshot(const std::filesystem::path& data_dir,
                                                       std::string_view record_id, const std::string& path);

}  // namespace dovize::history
