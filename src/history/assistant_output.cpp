/*
 * Writes the result of a voice-assistant run, or its early screenshot, into the history record.
 * Each entry point first offers its change to kept_takes(), and only when that holds no such take
 * does it edit the document under the store lock. The coroutine prepares the output's summary and
 * staged folder before that lock is taken, then passes both to finish_voice_assistant_record(),
 * which decides from the record's status whether they are used. An output that cannot be staged or
 * published costs the record only its output: the reply is still written.
 */
#include "history/assistant_output.hpp"

#include "asr/front/front_context.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "history/kept_takes.hpp"

namespace dovize::history {

namespace fs = std::filesystem;

Status save_store_edit(const fs::path& path, StoreEdit& edit) { return edit.save(path); }

namespace {

// What an outcome makes of a voice-assistant record.
enum class AssistantChange {
  none,     // final already: nothing changes
  merged,   // a late success's details on a cancelled record
  settled,  // the outcome written; its output summary is the caller's
};

// Decides by the record's current status, so a second outcome cannot overwrite a first.
// "processing" takes the whole outcome; "cancelled" meeting "success" takes only the updates and
// keeps its own text, status and error message; any other pairing, such as "success" meeting
// "error", leaves the record untouched.
AssistantChange change_assistant_record(const fs::path& data_dir, TranscriptionRecord& record,
                                        const AssistantOutcome& outcome) {
  if (record.status != "processing") {
    if (record.status != "cancelled" || outcome.status != "success") {
      log::info("[Transcription] Voice assistant record {} already finalized as {}", record.id, record.status);
      return AssistantChange::none;
    }
    apply_record_updates(record, outcome.updates);
    // This must follow the updates, since they can bring the screenshot path and the run id the
    // list is collected from.
    record.screenshot_paths = collect_screenshot_paths(data_dir, record.screenshot_path, record.agent_run_id);
    log::info("[Transcription] Merged late voice assistant metadata into cancelled record {}", record.id);
    return AssistantChange::merged;
  }
  record.text = outcome.text;
  record.status = outcome.status;
  record.error_message = outcome.error_message;
  apply_record_updates(record, outcome.updates);
  record.screenshot_paths = collect_screenshot_paths(data_dir, record.screenshot_path, record.agent_run_id);
  return AssistantChange::settled;
}

}  // namespace

// Returns the record as written, an empty optional when it was final already, or an error. The
// kept take and the document's record go through the same change_assistant_record(), so both
// follow the same status rules.
Result<std::optional<TranscriptionRecord>> finish_voice_assistant_record(
    const fs::path& data_dir, std::string_view record_id, const AssistantOutcome& outcome,
    std::optional<TranscriptionOutputSummary> candidate, std::optional<history::StagedOutputHistory> staged,
    const StoreWriter& writer) {
  // A take kept beside its recording settles there, without the folder; a
  // staged output goes with it (it is published only beside the document).
  auto kept = kept_takes().change(record_id, [&](TranscriptionRecord& record) -> Result<bool> {
    // The summary is set only for a settled record; a merged one keeps the summary it had. The
    // returned bool says whether anything changed.
    const auto how = change_assistant_record(data_dir, record, outcome);
    if (how == AssistantChange::settled)
      record.output_summary = candidate ? *candidate : history::text_only_output_summary(outcome.text, outcome.status);
    return how != AssistantChange::none;
  });
  // An empty `kept` means no take of this id is held, and the document is tried next. A filled one
  // ends the call here, with its record or its error.
  if (kept) {
    staged.reset();
    DOVIZE_TRY_ASSIGN(auto record, std::move(*kept));
    // The statuses differ after a merge: a "cancelled" record given a "success" outcome stays
    // "cancelled", and the merge has been logged already.
    if (record && record->status == outcome.status)
      log::info("[Transcription] Finalized voice assistant record {} as {} beside its recording", record_id,
                record->status);
    return record;
  }
  // Dropping `staged` removes a staging folder that was not published.
  std::lock_guard lock(transcription_store_lock());
  const fs::path path = transcriptions_path(data_dir);
  DOVIZE_TRY_ASSIGN(auto edit, edit_existing_transcription_store(path, EditReach::front));
  TranscriptionRecord* record = edit.change(record_id);
  if (record == nullptr) {
    // The edit is told that nothing was altered on each path that leaves without calling the
    // writer.
    edit.unchanged();
    return err("Record not found: " + std::string(record_id));
  }
  const auto how = change_assistant_record(data_dir, *record, outcome);
  if (how != AssistantChange::settled) {
    // A merged or untouched record gets no output history, so the staged folder goes before
    // anything is written.
    staged.reset();
    if (how == AssistantChange::none) {
      edit.unchanged();
      return std::optional<TranscriptionRecord>();
    }
    // `record` points into the edit, so the answer is copied out before the writer gets hold of
    // it.
    TranscriptionRecord copy = *record;
    DOVIZE_TRY(writer(path, edit));
    return std::optional<TranscriptionRecord>(std::move(copy));
  }
  bool published = false;
  std::optional<TranscriptionOutputSummary> summary;
  if (staged) {
    // Publishing comes before the record is written, so that the summary stored describes a folder
    // already in place. A failure here is only logged, and `summary` stays empty for the fallback
    // below.
    auto st = history::publish_output_history(data_dir, record_id, *staged);
    if (st) {
      summary = staged->summary();
      published = true;
    } else {
      log::warn("[Transcription] Failed to publish multimodal output history: {}", st.error());
    }
  }
  // The fallback is `candidate`, which marks the output "unavailable", or a text-only summary when
  // the outcome had no output.
  if (!summary) summary = candidate ? *candidate : history::text_only_output_summary(outcome.text, outcome.status);
  record->output_summary = std::move(summary);
  TranscriptionRecord copy = *record;
  // The result is held rather than returned at once, because a failed write still has to undo the
  // publishing.
  auto written = writer(path, edit);
  staged.reset();
  if (!written) {
    // Only a folder published by this call is rolled back. If that fails too, it is logged and the
    // caller still gets the write error.
    if (published) {
      if (auto rb = history::roll_back_output_history(data_dir, record_id); !rb)
        log::warn("[Transcription] Failed to roll back output history after record write failure: {}", rb.error());
    }
    return Error{std::move(written).error()};
  }
  log::info("[Transcription] Finalized voice assistant record {} as {}", record_id, copy.status);
  return std::optional<TranscriptionRecord>(std::move(copy));
}

Result<ScreenshotAttached> attach_assistant_screenshot(const fs::path& data_dir, std::string_view record_id,
                                                       const std::string& path) {
  ScreenshotAttached out;
  // Shared by both places a record can be kept. For a final record it changes nothing, leaves its
  // status in `out` and returns false, which is an answer and not an error.
  auto attach = [&](TranscriptionRecord& record) -> Result<bool> {
    if (record.status != "processing" && record.status != "cancelled") {
      log::info("[Transcription] Voice assistant record {} finalized as {}", record_id, record.status);
      out.final_status = record.status;
      return false;
    }
    record.screenshot_path = path;
    record.screenshot_paths = collect_screenshot_paths(data_dir, path, record.agent_run_id);
    return true;
  };
  if (auto kept = kept_takes().change(record_id, attach)) {
    DOVIZE_TRY_ASSIGN(out.record, std::move(*kept));
  } else {
    std::lock_guard lock(transcription_store_lock());
    const auto file = transcriptions_path(data_dir);
    DOVIZE_TRY_ASSIGN(auto edit, edit_existing_transcription_store(file, EditReach::front));
    auto* record = edit.change(record_id);
    if (!record) {
      edit.unchanged();
      return err("Record not found: " + std::string(record_id));
    }
    DOVIZE_TRY_ASSIGN(const bool changed, attach(*record));
    if (!changed) {
      edit.unchanged();
      return out;
    }
    // Copied before the save; should the save fail, the error is returned and `out` is dropped
    // with it.
    out.record = *record;
    DOVIZE_TRY(edit.save(file));
  }
  if (out.record) log::info("[Transcription] Attached screenshot to voice assistant record {}", record_id);
  return out;
}

// The parameters are taken by value because the coroutine's frame must own them across its
// suspensions. Without an output neither pool job runs, and the record is finished straight away.
Task<Result<std::optional<TranscriptionRecord>>> finalize_voice_assistant_record_output(
    std::string record_id, AssistantOutcome outcome, std::shared_ptr<BlockingPool> pool, StoreWriter writer) {
  auto data_dir = config_dir();
  if (!data_dir.ok()) co_return Error{std::move(data_dir).error()};
  std::optional<TranscriptionOutputSummary> candidate;
  std::optional<history::StagedOutputHistory> staged;
  // The output is kept beside the document only: a take the history does
  // not hold yet goes there first when the folder is free, else it settles
  // beside its recording with its output not kept.
  bool kept = false;
  if (outcome.output) {
    auto id = std::make_shared<const std::string>(record_id);
    auto hand_over = [id] { return std::make_shared<bool>(kept_takes().hand_over_if_free(*id)); };
    auto handed = co_await asr::run_blocking(*pool, std::move(hand_over));
    // True means the take is still beside its recording. A job that came back without a result
    // counts the same, so no folder is staged on a guess.
    kept = !handed || **handed;
  }
  if (outcome.output && kept) {
    log::info("[Transcription] Another program holds the data folder: the reply of {} is kept without its output",
              record_id);
    candidate = history::build_output_summary(*outcome.output, "unavailable");
  } else if (outcome.output) {
    // Built before staging, so the record has a summary to fall back on if staging or publishing
    // fails.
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
    // Two failures are told apart: no result means the job itself did not finish, while a result
    // may still carry the write's own error. Both leave `staged` empty, and the record is finished
    // without the folder.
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
