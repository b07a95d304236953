/*
 * Adapts the session's record calls to the history module: a request is copied into the history's
 * own struct, the matching history call is made, and the typed record that comes back is turned
 * into the JSON Record the session passes to its windows. Failures travel back as error results.
 * Where a record may already be final, the result is an empty optional or a status instead of an
 * error, and callers must tell the two apart. The calls that need the data folder look it up each
 * time, and the pool for assistant output is the only state kept here.
 */
#include "recording/history_records.hpp"

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "history/assistant_output.hpp"
#include "history/commands.hpp"
#include "history/kept_takes.hpp"
#include "history/store.hpp"
#include "history/writers.hpp"

namespace dovize::recording {

namespace {

// Goes through the history's own compact JSON text, so the field names in a Record are the ones
// the history serialises and no second mapping has to be kept in step.
Record as_record(const history::TranscriptionRecord& r) { return Json::parse(history::record_compact_text(r)); }

// The records a take writes from its stop go to its own file first
// (history::kept_takes()), which the history takes in on a thread of its
// own: the take costs its own size, whatever the history holds, and another
// program that holds the data folder delays only the history's copy. Every
// writer of the history finds the take where it is kept.
class HistoryRecords final : public SessionHistory {
 public:
  Result<Record> create_take_record(TakeKind kind, const std::vector<std::uint8_t>& wav,
                                    const std::optional<std::string>& provider, const std::optional<std::string>& model,
                                    const std::optional<FocusInfo>& focus) override {
    // Any kind other than assistant is kept as voice input, so a new TakeKind needs its own case
    // here.
    const auto as =
        kind == TakeKind::assistant ? history::TakeRecordKind::voice_assistant : history::TakeRecordKind::voice_input;
    DOVIZE_TRY_ASSIGN(auto r, history::keep_take(as, wav, provider, model, focus));
    return as_record(r);
  }
  // Adds the spoken instruction and the recognition details to an assistant record that already
  // exists under this id, and returns the record as it then stands.
  Result<Record> describe_assistant_request(const std::string& id, const std::string& instruction,
                                            const std::optional<std::string>& provider,
                                            const std::optional<std::string>& model,
                                            std::uint64_t asr_duration_ms) override {
    DOVIZE_TRY_ASSIGN(auto r,
                      history::describe_voice_assistant_request(id, instruction, provider, model, asr_duration_ms));
    return as_record(r);
  }
  // The data folder is resolved on each call; if that lookup fails, its error is returned and no
  // deletion is tried.
  Status remove_record(const std::string& id) override {
    DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
    return history::delete_transcription_in(data_dir, id);
  }
  void on_history_waiting(std::function<void()> told) override { history::kept_takes().on_waiting(std::move(told)); }
  void on_history_waiting_over(std::function<void()> told) override {
    history::kept_takes().on_waiting_over(std::move(told));
  }
  Status wait_take_on_disk(const std::string& id) override { return history::kept_takes().wait_on_disk(id); }
  bool finish_kept_takes(std::chrono::milliseconds limit) override { return history::kept_takes().finish(limit); }
  // Calls the history directly and not keep_take(). Dictation::empty_result_ending uses it for a
  // long capture without text that has no record from its stop.
  Result<Record> create_voice_input_processing_record(const std::vector<std::uint8_t>& wav,
                                                      const std::optional<std::string>& provider,
                                                      const std::optional<std::string>& model,
                                                      const std::optional<FocusInfo>& focus) override {
    DOVIZE_TRY_ASSIGN(auto r, history::create_voice_input_processing_record(wav, provider, model, focus));
    return as_record(r);
  }
  // An error means the write failed; an empty optional means no record was changed, which
  // stage_delivered_record reads as "final already". Callers therefore check both layers before
  // they use the Record.
  Result<std::optional<Record>> finalize_voice_input_record(const FinalizeRequest& q) override {
    // Copied field by field, with the id passed separately: a field added to FinalizeRequest
    // reaches the history only once it is copied here too.
    history::RecordOutcome o;
    o.text = q.text;
    o.status = q.status;
    o.original_text = q.original_text;
    o.normalized_text = q.normalized_text;
    o.ai_corrected_text = q.ai_corrected_text;
    o.ai_token_usage = q.ai_token_usage;
    o.ai_duration_ms = q.ai_duration_ms;
    o.ai_model = q.ai_model;
    o.asr_provider = q.asr_provider;
    o.asr_model = q.asr_model;
    o.asr_duration_ms = q.asr_duration_ms;
    o.error_message = q.error_message;
    DOVIZE_TRY_ASSIGN(auto r, history::finalize_voice_input_record(q.record_id, o));
    if (!r) return std::optional<Record>();
    return std::optional<Record>(as_record(*r));
  }
  // Takes raw samples, unlike the create calls, which expect finished WAV bytes.
  // Dictation::recognition_error_tail uses it when no protected record can carry the error.
  Result<Record> save_error_record(const Samples& samples, const std::string& error, const std::optional<std::string>&,
                                   const std::optional<std::string>&, const std::optional<FocusInfo>& focus) override {
    DOVIZE_TRY_ASSIGN(auto r, history::save_error_record(samples, error, focus));
    return as_record(r);
  }
  // Writes a whole new record in one call, with the status the caller chose. A delivery without a
  // protected record comes here as "processing" and is settled later.
  Result<Record> save_transcription_record(const NewRecordRequest& q) override {
    history::NewTranscription t;
    t.text = q.text;
    t.original_text = q.original_text;
    t.normalized_text = q.normalized_text;
    t.ai_corrected_text = q.ai_corrected_text;
    t.ai_token_usage = q.ai_token_usage;
    t.ai_duration_ms = q.ai_duration_ms;
    t.ai_model = q.ai_model;
    t.asr_provider = q.asr_provider;
    t.asr_model = q.asr_model;
    t.asr_duration_ms = q.asr_duration_ms;
    // The request calls this field focus and the history calls it focus_info; the other fields
    // keep their names.
    t.focus_info = q.focus;
    t.record_type = q.record_type;
    t.voice_instruction = q.voice_instruction;
    t.screenshot_path = q.screenshot_path;
    t.agent_run_id = q.agent_run_id;
    t.status = q.status;
    t.error_message = q.error_message;
    // The audio is not part of NewTranscription and goes beside it as its own argument.
    DOVIZE_TRY_ASSIGN(auto r, history::save_transcription_record(t, q.wav));
    return as_record(r);
  }
  Result<Record> create_voice_assistant_processing_record(const std::vector<std::uint8_t>& wav,
                                                          const std::string& instruction,
                                                          const std::optional<std::string>& provider,
                                                          const std::optional<std::string>& model,
                                                          std::uint64_t asr_duration_ms,
                                                          const std::optional<FocusInfo>& focus) override {
    DOVIZE_TRY_ASSIGN(auto r, history::create_voice_assistant_processing_record(wav, instruction, provider, model,
                                                                                asr_duration_ms, focus));
    return as_record(r);
  }
  // Ends an assistant record that has no answer to store. For a finished answer with output and
  // token details, complete_voice_assistant_record is the call to use.
  Result<std::optional<Record>> finalize_voice_assistant_record(const std::string& id, const std::string& status,
                                                                const std::string& error) override {
    DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
    history::AssistantOutcome outcome;
    // The error serves as the visible text as well as the error message, so the entry shows the
    // reason where an answer would stand.
    outcome.text = error;
    outcome.status = status;
    outcome.error_message = error;
    DOVIZE_TRY_ASSIGN(auto r,
                      history::finish_voice_assistant_record(data_dir, id, outcome, std::nullopt, std::nullopt));
    if (!r) return std::optional<Record>();
    return std::optional<Record>(as_record(*r));
  }
  // Has three results: an error when the folder or the write fails, a record when the path was
  // attached, and no record but a final status when the record had ended first.
  Result<ScreenshotAttach> attach_eager_screenshot(const std::string& id, const std::string& path) override {
    DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
    DOVIZE_TRY_ASSIGN(auto attached, history::attach_assistant_screenshot(data_dir, id, path));
    // The status goes back in place of the record, so the caller can see how the record ended and
    // does not take this for a failed write.
    if (!attached.record) return ScreenshotAttach{std::nullopt, attached.final_status};
    return ScreenshotAttach{as_record(*attached.record), {}};
  }
  // The request is taken by value because this is a coroutine: a reference could dangle once the
  // task is suspended.
  Task<Result<std::optional<Record>>> complete_voice_assistant_record(AssistantCompletion q) override {
    history::AssistantOutcome outcome;
    outcome.text = q.text;
    outcome.status = q.status;
    outcome.error_message = q.error_message;
    outcome.updates.ai_token_usage = q.ai_token_usage;
    outcome.updates.ai_duration_ms = q.ai_duration_ms;
    outcome.updates.ai_model = q.ai_model;
    outcome.updates.asr_provider = q.asr_provider;
    outcome.updates.asr_model = q.asr_model;
    outcome.updates.asr_duration_ms = q.asr_duration_ms;
    outcome.updates.screenshot_path = q.screenshot_path;
    outcome.updates.agent_run_id = q.agent_run_id;
    // The output is moved, not copied, so q.output must not be read after this line.
    outcome.output = std::move(q.output);
    auto r = co_await history::finalize_voice_assistant_record_output(q.record_id, std::move(outcome), pool_);
    // Checked by hand where the plain methods use DOVIZE_TRY_ASSIGN, since a coroutine has to
    // leave with co_return. The first test is for a failure, the second for a record that was not
    // changed; only then is **r valid.
    if (!r) co_return std::move(r).take_error();
    if (!*r) co_return std::optional<Record>();
    co_return std::optional<Record>(as_record(**r));
  }

 private:
  // Handed to the output writer as a shared pointer, so a writer that holds its copy keeps the
  // pool alive even if this object goes first.
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>();
};

}  // namespace

// Each call builds a new object with a pool of its own; callers that should share one pool must
// share the returned pointer.
std::shared_ptr<SessionHistory> make_history_records() { return std::make_shared<HistoryRecords>(); }

}  // namespace dovize::recording
