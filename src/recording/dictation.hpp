// The dictation session: the start and stop gates the triggers call, the
// start and stop flows around the capture thread, the streaming recognition
// task, the processing timeout and recording limit, the notices, and the
// road of a recognised dictation to the focused field and the history.
//
// The gates run on the caller's thread and never wait; everything else runs
// as tasks of the session's runtime, and blocking work (capture replies, the
// wait for the samples, history writes, the paste) on its blocking pool.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "asr/front/front_hooks.hpp"
#include "recording/recognition_outcome.hpp"
#include "history/store.hpp"
#include "history/writers.hpp"
#include "recording/services.hpp"
#include "recording/take_records.hpp"

namespace dovize::config {
enum class CorrectorProvider;
}  // namespace dovize::config

namespace dovize::agent {
struct ToolContext;
class ScreenCaptureSlot;
}  // namespace dovize::agent

namespace dovize::recording {

struct AssistantTurn;

template <class F>
Task<std::optional<std::invoke_result_t<F&>>> detail_run_value(F f) {
  co_return f();
}
template <class F>
Task<void> detail_run_void(F f) {
  f();
  co_return;
}

// The session's two sides of one object: the hooks the recognition front
// reaches it through, and the operations it settles outcomes through.
struct DictationSides {
  std::shared_ptr<asr::RecognitionHooks> front_hooks;
  RecognitionEffectsPtr effects;
};

// How a dictation's text goes into the field, and what the log says of it.
struct DeliveryOptions {
  bool type_directly = false;      // typed key by key instead of pasted
  bool restore_clipboard = false;  // a paste gives the earlier clipboard back
  bool mark_injecting = false;     // the injection flag is up while the text goes in
  const char* failure_line = "";   // the start of the log line of a failed delivery
  bool log_success = false;        // a delivered text is logged
};

// What the road of a recognised dictation is told besides its text.
struct VoiceInputOptions {
  bool correction_runs = false;    // a model corrects the text first (`correction_runs_for`)
  bool type_directly = false;      // typed key by key instead of pasted
  bool restore_clipboard = false;  // a paste gives the earlier clipboard back
};

// A correcting model's part in a dictation's record.
struct CorrectionFields {
  std::optional<std::string> corrected;  // the corrected text
  std::optional<std::string> model;
  std::optional<std::uint64_t> duration_ms;
  std::optional<config::TokenUsage> usage;
};

// A dictation's text after the correction step: the finished text to
// deliver, the way it goes into the field, and the model's part.
struct CorrectedText {
  std::string text;
  DeliveryOptions delivery;
  CorrectionFields ai;
};

// What a dictation's record takes from its take: the protected record's id
// (when the recording has one) and the focus the record carries.
struct TakeRecord {
  std::optional<std::string> protected_id;
  std::optional<FocusInfo> focus;
};

// A delivery under way: the paste's task, and where it tells whether the
// text reached the window (before the wait to give the earlier clipboard
// back).
struct DeliveryWatch;
struct Delivered {
  TaskHandle<void> rest;
  std::shared_ptr<DeliveryWatch> watch;
};

// The record of a dictation that reached the window in no way: its
// `error_message` begins with this, followed by the reason.
inline constexpr std::string_view kNotDeliveredPrefix = history::kNotDeliveredPrefix;
// The notices of such a dictation: its text left on the clipboard, or not
// (followed by the reason).
inline constexpr std::string_view kUndeliveredOnClipboard =
    "The focused window did not take the text, and it could not be typed either. The text is on the clipboard: "
    "paste it by hand. It is also in the history.";
inline constexpr std::string_view kUndeliveredText =
    "The text did not reach the focused window; it is in the history. Reason: ";

class Dictation : public input::RecordingGateway, public std::enable_shared_from_this<Dictation> {
 public:
  static std::shared_ptr<Dictation> create(SessionServices services);
  ~Dictation() override;

  // The gates (any thread; never wait).
  bool request_start_recording(RecordingMode mode, TriggerSource source) override;
  bool request_stop(TriggerSource source);
  void request_stop_recording(TriggerSource source) override { (void)request_stop(source); }
  // ESC: true when it started a cancel (the key is consumed); false leaves
  // the key to the next handler.
  bool request_esc_cancel() override;

  // Cancels whatever runs; a plain dictation with audio keeps it for the
  // undo window. Never fails.
  Task<void> cancel_recording();
  // Tells the running agent run to stop: raises its cancel flag, logs the
  // reason and tells the windows.
  void cancel_agent_run(const std::string& reason);
  // `undo_cancel_task`: resumes the cancelled dictation, or "Undo has expired".
  Task<Status> undo_cancel_task();
  // The command's answers.
  std::string recording_status() const;
  std::string recording_mode_name() const;

  // The command start path: the start flow without the gate.
  Task<Status> start_recording_flow(bool test_mode);
  // `start_recording`/`start_test_recording` and the toggles (null or the
  // start flow's error).
  Status command_start(bool test_mode);
  Status command_toggle(bool test_mode);
  // `stop_recording` and the toggles' stop: the gate with UI and its log line.
  void stop_recording_via_gateway();
  void finish_recording();

  // The pipeline entry of one recognition outcome.
  Task<void> process_transcription_result(RecognitionOutcome outcome, ProviderExtras extras, Instant started,
                                          Samples samples, std::string trigger_source);

  // State helpers shared with the other session parts.
  void reset_session_slots();
  void clear_processing_audio();
  void rearm_processing_timeout(std::uint64_t seconds);
  Task<void> emit_overlay_idle();
  Task<bool> finalize_failed_or_empty_record(std::optional<std::uint64_t> asr_duration_ms,
                                             std::optional<std::string> provider, std::optional<std::string> model);
  // Finalises the record `id` as "empty" and announces it.
  Task<void> finalize_record_as_empty(std::string id, std::optional<std::uint64_t> asr_duration_ms,
                                      std::optional<std::string> provider, std::optional<std::string> model);
  // Stores a cancelled dictation's audio as a "cancelled" record.
  Task<void> finalize_cancelled_undo_record(std::shared_ptr<PendingCancel> snapshot);
  Task<bool> finalize_protected_record_as_error(std::optional<std::uint64_t> asr_duration_ms, std::string error,
                                                std::optional<std::string> provider, std::optional<std::string> model);
  // The records written at a take's stop that the windows were not told of
  // (TakeRecords). Whether the windows hear of the finalised record `id`
  // for the first time ("transcription-added"): it was untold, and no longer
  // is.
  bool first_told(const std::string& id);
  // Tells the windows of the finalised record `id`: "transcription-added"
  // (to the main window) when it was untold, else "transcription-updated".
  Task<void> tell_settled(const std::string& id, const Record& record);
  // Tells the windows of the untold record `id`, as written at its stop.
  Task<void> tell_untold(const std::string& id);
  // Removes the untold record `id` with its audio: its take ends in a way
  // that keeps no record. False when it was told of (or is not one).
  Task<bool> drop_untold(const std::string& id);
  // The same for the protected record, which then leaves its slot.
  Task<void> drop_untold_protected_record();
  // Removes the assistant records of takes up to `take` that no recognised
  // request took.
  Task<void> drop_untold_assistant_records(std::uint64_t take);
  // Removes the record `id` written at a take's stop (a failure is logged).
  Task<void> remove_take_record(const std::string& id);

  // The notices (detached tasks).
  void show_device_error_notice(bool keep_overlay);
  void show_task_busy_card();
  void show_llm_not_configured_notice();
  void show_asr_error_notice(std::string kind);
  // "microphone-error" with the device text; with `rebind` the capture thread
  // rebuilds its stream once idle.
  void show_no_speech_notification(std::optional<std::string> message, bool rebind);
  // What the microphone notices call the microphone: "Auto Select" for the
  // automatic choice, else the chosen device's name (its id while no listed
  // device matches it).
  Task<std::string> microphone_label();

  void release_bluetooth_audio_thread();
  // The application side the recognition front reaches the session through.
  const std::shared_ptr<asr::RecognitionHooks>& recognition_hooks() const { return sides_.front_hooks; }

  const std::shared_ptr<config::AppState>& state() const { return s_; }
  const SessionServices& services() const { return svc_; }
  Runtime& runtime() { return *rt_; }
  // Waits until every task of the session has ended (tests).
  bool wait_idle(std::chrono::milliseconds limit);
  // The program ends: waits at most `limit` until every accepted stop has
  // kept its take (audio and record on disk), so that a quit right after a
  // stop leaves the take for the next start. False when one still runs.
  bool wait_for_kept_takes(std::chrono::milliseconds limit) { return take_records_.wait_kept(limit); }

  // Runs `f` on the blocking pool and resumes the calling task with its value.
  // The job is a named object of the caller: GCC 12 mishandles lambda and
  // braced temporaries inside a co_await expression, so none is made there.
  //
  // An abort of the calling task is not passed on to the job: the job holds
  // references into the caller's frame, so the caller waits for it and the
  // abort takes effect at its next wait. (Passed on, the job's coroutine, which
  // never suspends, would throw the abort on its way back and end the
  // process.)
  // clang-format off
  template <class F>
    requires(!std::is_void_v<std::invoke_result_t<F&>>)
  Task<std::invoke_result_t<F&>> blocking(F& f) {
    // clang-format on
    auto r = co_await boost::asio::co_spawn(blocking_.get_executor(), detail_run_value(std::ref(f)), unaborted());
    co_return std::move(*r);
  }
  // clang-format off
  template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
  Task<void> blocking(F& f) {
    // clang-format on
    co_await boost::asio::co_spawn(blocking_.get_executor(), detail_run_void(std::ref(f)), unaborted());
  }

 private:
  explicit Dictation(SessionServices services);
  // The awaitable completion with no cancellation slot.
  static auto unaborted() {
    return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  }

  Instant now() const { return clock_->now(); }
  void spawn_detached(Task<void> task);
  // The connection warm-ups of a new recording (fire and forget).
  void start_warmups();
  bool recognition_ready(const config::AppConfig& settings, std::string& provider);

  Task<void> gateway_start_task();
  // `keeping` is held from the stop's acceptance until the task ends.
  Task<void> stop_recording_task(std::optional<std::uint64_t> session_ms, std::string trigger_source, bool streaming,
                                 TakeRecords::Keeping keeping);
  Task<Status> stop_recording_internal(std::optional<std::uint64_t> session_ms, std::string trigger_source,
                                       bool streaming);
  // Files the record a take's stop wrote (flows.cpp): a dictation's becomes the
  // protected record, told of at once from the protected length on
  // (`audio_ms`) and else kept untold; an assistant's waits untold for its
  // request.
  Task<void> file_take_record(std::optional<Record> record, TakeKind kind, std::uint64_t audio_ms);
  Task<void> process_audio_task(BatchRequest request);
  // `cancelled` is set by a cancel's stop signal.
  Task<void> streaming_asr_task(std::string provider, Task<std::variant<StreamingResult, StreamingFailure>> session,
                                std::shared_ptr<std::atomic<bool>> cancelled);
  Task<void> recording_limit_task();
  Task<void> processing_timeout_task(std::uint64_t seconds);
  Task<void> notice_task(std::string kind, std::optional<std::string> message, bool park, std::string failure_line,
                         bool warn_level);
  Task<Status> prepare_streaming(const std::string& provider);
  Task<void> finalize_pending_assistant_record(std::string message);
  bool idle_owned() const;
  // Each start of a take (a recording, or an undo that resumes one) counts
  // here; a task that outlives its take reads a newer count and leaves the
  // session's slots to the take that owns them.
  std::uint64_t current_take() const { return takes_.load(); }
  bool owns_session(std::uint64_t take) const { return idle_owned() && takes_.load() == take; }
  // A take whose text goes to the field from here on no longer belongs to
  // the session's slots: its task leaves the recognition slot (a new start
  // neither aborts it nor waits for it) and its protected record `id` leaves
  // the protected slot (no new start finalises it as empty).
  void release_take_for_delivery(const std::optional<std::string>& protected_id);

  // The cancel and its undo window.
  bool cancel_with_undo_window(Samples samples, std::string trigger_source);
  Task<void> undo_window_expiry_task();
  Task<void> undo_reprocess_task(BatchRequest request);
  Task<void> cancel_ai_draft();
  // Raises the cancel flag of the agent run in progress, if any.
  void stop_agent_run_quietly();
  Task<void> esc_cancel();
  // Recognises a finished recording and settles its outcome; one that could
  // not start settles as a failed recognition with its reason.
  Task<Status> recognise_and_settle(BatchRequest request);

  // The assistant after its recognised utterance: the pending record, the
  // model configuration, the run, the delivery and the record.
  Task<void> assistant_path(std::shared_ptr<AssistantTurn> turn);
  Task<void> run_voice_assistant(std::shared_ptr<AssistantTurn> turn);
  bool show_agent_log_window_early(const std::string& transcript);
  // The screen capture an assistant session will want, started with it.
  void prefetch_recording_start_screenshot(const std::string& trigger, std::optional<FocusInfo> focus);
  // The eager screenshot: the capture awaited at most 3 s.
  struct EagerShot;
  Task<EagerShot> await_eager_screenshot(std::shared_ptr<agent::ToolContext> context);
  Task<void> attach_eager_screenshot(const std::string& record_id, const std::optional<std::string>& path);
  // A session that ends without a reply; `not_configured` for a failure of
  // the model configuration, else a failed run.
  Task<void> end_assistant_with_failure(std::optional<std::string> record_id, std::string kind,
                                        std::optional<std::string> message, bool not_configured);
  Task<void> end_cancelled_run(std::shared_ptr<AssistantTurn> turn);
  Task<void> show_ai_not_configured(std::string kind);
  Task<void> show_ai_chat_error(std::string kind, std::optional<std::string> message);
  Task<void> hide_agent_log_later();
  Task<void> deliver_assistant_reply(std::shared_ptr<AssistantTurn> turn);
  Task<void> deliver_reply_bundle(std::shared_ptr<AssistantTurn> turn);
  Task<void> finish_assistant_delivery(std::shared_ptr<AssistantTurn> turn);
  Task<void> complete_assistant_record(std::shared_ptr<AssistantTurn> turn, std::string record_text,
                                       history::OutputHistoryInput description);
  // The notification of a delivery step; a failure is logged with `line`.
  Task<void> notify(std::string kind, std::optional<std::string> message, std::string line);
  void emit_agent_event(const std::string& type, const std::string& message, const std::optional<std::string>& run_id);
  // The target the session recorded, and the window in front now.
  std::optional<FocusInfo> recorded_target_focus();
  std::optional<FocusInfo> delivery_focus();
  // The delivery of a dictation's text; the organiser and correction paths
  // mark the injection. The take is released first (its protected record
  // `protected_id` with it): the delivery and the record that follows run
  // to their end whatever starts meanwhile.
  // Resumes once the paste has been started; `delivery_outcome` then waits
  // until it is known whether the text reached the field.
  Task<Delivered> deliver(std::string text, DeliveryOptions options, const std::optional<std::string>& protected_id);
  // Nothing when the wait ended without an answer (the session's runtime
  // shuts down).
  Task<std::optional<input::DeliveryOutcome>> delivery_outcome(const Delivered& delivery);
  // The record of a delivered dictation, written while the delivery still
  // waits to be told whether the text reached the window ("processing", with
  // the text and the reason a start gives it should the program end before
  // the delivery does); the staged record, or why it could not be written.
  Task<Result<Record>> stage_delivered_record(const std::optional<std::string>& protected_id, FinalizeRequest fields,
                                              NewRecordRequest request);
  // Tells the user through the notification window that a dictation did not
  // reach the focused window, and where its text is; or that it was typed
  // after a paste key the window did not take as one.
  void show_delivery_notice(const input::DeliveryOutcome& outcome);
  // Tells the user through the notification window that a delivered
  // dictation's history record could not be written, with the reason.
  void show_unsaved_record_notice(const std::string& reason, bool protected_record);
  // The pipeline.
  Task<void> recognition_error_tail(std::string message, Samples samples);
  // The end of a final result without usable text.
  Task<void> empty_result_ending(std::uint64_t asr_duration_ms, std::optional<std::string> provider,
                                 std::optional<std::string> model, Samples samples, std::string trigger_source,
                                 bool all_zero, float duration);
  // The road of a recognised dictation (voice_input.cpp), its steps in
  // turn: a blank text ends here; else corrected (`correct_dictation`, which
  // finishes the text), delivered (`deliver`) and recorded
  // (`record_dictation`).
  Task<void> voice_input_path(RecognisedText heard, VoiceInputOptions options);
  // The finished text to deliver and how: as it is when correction does not
  // run or its provider id no longer parses, else the member organiser's or
  // the model's text (the recognised one when that fails).
  Task<CorrectedText> correct_dictation(const RecognisedText& heard, const VoiceInputOptions& options);
  // The member organiser's finished text (else the recognised one), its part
  // written into `ai` on success.
  Task<std::string> organize_with_member(const RecognisedText& heard, const config::AppConfig& settings,
                                         CorrectionFields& ai);
  // The model `id`'s finished correction (else the recognised text), its
  // part written into `ai`.
  Task<std::string> correct_with_model(const RecognisedText& heard, const config::AppConfig& settings,
                                       const std::string& id, config::CorrectorProvider provider, CorrectionFields& ai);
  // The record of a delivered dictation: staged before the delivery's waits,
  // the delivery's notice once its outcome is known, then settled (or the
  // protected record ended as empty when the finished text is blank);
  // completes when the paste has run to its end.
  Task<void> record_dictation(const RecognisedText& heard, const VoiceInputOptions& options,
                              const CorrectedText& corrected, const TakeRecord& take, Delivered& paste);
  // Settles a staged record (or, when staging failed, writes the protected
  // record or a new one) with the delivery's status.
  Task<void> settle_dictation_record(const std::optional<std::string>& protected_id, const Result<Record>& staged,
                                     FinalizeRequest& fields, const NewRecordRequest& request);
  Task<void> emit_if_main(const std::string& event, const Json& payload);

  SessionServices svc_;
  std::shared_ptr<config::AppState> s_;
  const Clock* clock_;
  std::unique_ptr<Runtime> rt_;
  boost::asio::thread_pool blocking_;
  DictationSides sides_;
  // The screen capture an assistant session started with its recording;
  // the assistant run takes it (every start drops the one before).
  std::shared_ptr<agent::ScreenCaptureSlot> screenshot_prefetch_;
  std::atomic<std::uint64_t> takes_{0};
  TakeRecords take_records_;

 public:
  const std::shared_ptr<agent::ScreenCaptureSlot>& screenshot_prefetch() const { return screenshot_prefetch_; }
};

using history::ensure_transcription_failed_prefix;

// Whether model correction runs for a dictation with these settings:
// correction on with a usable provider that is not "dovize_member" (whose
// recogniser corrects on the server).
bool correction_runs_for(const config::AppConfig& settings);

}  // namespace dovize::recording
