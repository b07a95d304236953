#include "history/assistant_output.hpp"

#include "asr/front/front_context.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace dovize::history {

namespace fs = std::filesystem;

Status save_store_edit(const fs::path& path, StoreEdit& edit) { return edit.save(path); }

Result<std::optional<TranscriptionRecord>> finish_voice_assistant_record(
    const fs::path& data_dir, std::string_view record_id, const AssistantOutcome& outcome,
    std::optional<TranscriptionOutputSummary> candidate, std::optional<history::StagedOutputHistory> staged,
    const StoreWriter& writer) {
  // Dropping `staged` removes a staging folder that was not published.
  std::lock_guard lock(transcription_store_lock());
  const fs::path path = transcriptions_path(data_dir);
  DOVIZE_TRY_ASSIGN(auto edit, edit_existing_transcription_store(path, EditReach::front));
  TranscriptionRecord* record = edit.change(record_id);
  if (record == nullptr) {
    edit.unchanged();
    return err("Record not found: " + std::string(record_id));
  }

  if (record->status != "processing") {
    staged.reset();
    if (record->status == "cancelled" && outcome.status == "success") {
      apply_record_updates(*record, outcome.updates);
      record->screenshot_paths = collect_screenshot_paths(data_dir, record->screenshot_path, record->agent_run_id);
      TranscriptionRecord copy = *record;
      DOVIZE_TRY(writer(path, edit));
      log::info("[Transcription] Merged late voice assistant metadata into cancelled record {}", record_id);
      return std::optional<TranscriptionRecord>(std::move(copy));
    }
    edit.unchanged();
    log::info("[Transcription] Voice assistant record {} already finalized as {}", record_id, record->status);
    return std::optional<TranscriptionRecord>();
  }

  record->text = outcome.text;
  record->status = outcome.status;
  record->error_message = outcome.error_message;
  bool published = false;
  std::optional<TranscriptionOutputSummary> summary;
  if (staged) {
    auto st = history::publish_output_history(data_dir, record_id, *staged);
    if (st) {
      summary = staged->summary();
      published = true;
    } else {
      log::warn("[Transcription] Failed to publish multimodal output history: {}", st.error());
    }
  }
  if (!summary) summary = candidate ? *candidate : history::text_only_output_summary(outcome.text, outcome.status);
  record->output_summary = std::move(summary);
  apply_record_updates(*record, outcome.updates);
  record->screenshot_paths = collect_screenshot_paths(data_dir, record->screenshot_path, record->agent_run_id);
  TranscriptionRecord copy = *record;
  auto written = writer(path, edit);
  staged.reset();
  if (!written) {
    if (published) {
      if (auto rb = history::roll_back_output_history(data_dir, record_id); !rb)
        log::warn("[Transcription] Failed to roll back output history after record write failure: {}", rb.error());
    }
    return Error{std::move(written).error()};
  }
  log::info("[Transcription] Finalized voice assistant record {} as {}", record_id, copy.status);
  return std::optional<TranscriptionRecord>(std::move(copy));
}

Task<Result<std::optional<TranscriptionRecord>>> finalize_voice_assistant_record_output(
    std::string record_id, AssistantOutcome outcome, std::shared_ptr<BlockingPool> pool, StoreWriter writer) {
  auto data_dir = config_dir();
  if (!data_dir.ok()) co_return Error{std::move(data_dir).error()};
  std::optional<TranscriptionOutputSummary> candidate;
  std::optional<history::StagedOutputHistory> staged;
  if (outcome.output) {
    candidate = history::build_output_summary(*outcome.output, "unavailable");
    // The job holds its data behind one pointer: nothing with inline storage
    // is copied across the coroutine's suspension.
    struct Job {
      fs::path dir;
      std::string record_id;
      history::OutputHistoryInput output;
    };
    auto job = std::make_shared<const Job>(Job{*data_dir, record_id, *outcome.output});
    auto stage = [job]() {
      return std::make_shared<Result<history::StagedOutputHistory>>(
          history::write_output_history(job->dir, job->record_id, job->output));
    };
    auto staging = co_await asr::run_blocking(*pool, std::move(stage));
    if (!staging) {
      log::warn("[Transcription] Failed to stage multimodal output history: {}",
                "Failed to join output history task: task aborted");
    } else if (!(*staging)->ok()) {
      log::warn("[Transcription] Failed to stage multimodal output history: {}", (*staging)->error());
    } else {
      staged.emplace(std::move(**staging).value());
    }
  }
  co_return finish_voice_assistant_record(*data_dir, record_id, outcome, std::move(candidate), std::move(staged),
                                          writer);
}

}  // namespace dovize::history
