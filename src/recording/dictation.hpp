// The dictation session: the start and stop gates the triggers call, the
// start and stop flows around the capture thread, the recording limit, and
// the session's own slots. What a take does after its stop belongs to the
// session's parts, each over the session's context: the recognition and its
// outcome step (recognition.hpp), the voice-input road (voice_input.hpp),
// the assistant's turn (assistant/voice_assistant.hpp) and the cancel with
// its undo (dictation_cancel.hpp).
//
// The gates run on the caller's thread and never wait; everything else runs
// as tasks of the session's runtime, and blocking work (capture replies, the
// wait for the samples, history writes, the paste) on its blocking pool.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "history/store.hpp"
#include "recording/assistant/voice_assistant.hpp"
#include "recording/dictation_cancel.hpp"
#include "recording/processing_timeout.hpp"
#include "recording/recognition.hpp"
#include "recording/recognition_hooks.hpp"
#include "recording/services.hpp"
#include "recording/session_context.hpp"
#include "recording/session_notices.hpp"
#include "recording/slot_records.hpp"
#include "recording/voice_input.hpp"

namespace dovize::recording {

class Dictation : public input::RecordingGateway, public std::enable_shared_from_this<Dictation>, SessionPart {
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
  Task<void> cancel_recording() { return cancel_.cancel_recording(); }
  // `undo_cancel_task`: resumes the cancelled dictation, or "Undo has expired".
  Task<Status> undo_cancel_task() { return cancel_.undo_cancel_task(); }
  // The command's answers.
  std::string recording_status() const;
  std::string recording_mode_name() const;

  // `start_recording`/`start_test_recording` and the toggles (null or the
  // start flow's error).
  Status command_start(bool test_mode);
  Status command_toggle(bool test_mode);
  // `stop_recording` and the toggles' stop: the gate with UI and its log line.
  void stop_recording_via_gateway();
  void finish_recording();

  // The outcome step of one recognition, Recognition's own: the hooks the
  // recognisers reach the session through call Recognition, not this entry.
  Task<void> process_transcription_result(RecognitionOutcome outcome, ProviderExtras extras, Instant started,
                                          Samples samples, std::string trigger_source) {
    return recognition_.process_transcription_result(std::move(outcome), std::move(extras), started, std::move(samples),
                                                     std::move(trigger_source));
  }
  // The session's protected record settled as a recognition with no text, or
  // as a failed one; false when there is none.
  Task<bool> finalize_failed_or_empty_record(std::optional<std::uint64_t> asr_duration_ms,
                                             std::optional<std::string> provider, std::optional<std::string> model) {
    return records_.finalize_failed_or_empty_record(asr_duration_ms, std::move(provider), std::move(model));
  }
  Task<bool> finalize_protected_record_as_error(std::optional<std::uint64_t> asr_duration_ms, std::string error,
                                                std::optional<std::string> provider, std::optional<std::string> model) {
    return records_.finalize_protected_record_as_error(asr_duration_ms, std::move(error), std::move(provider),
                                                       std::move(model));
  }
  // Back to idle unless a recording or an undoable cancel owns the session.
  Task<void> emit_overlay_idle() { return cx_.emit_overlay_idle(); }

  // The application side the recognition front reaches the session through.
  const std::shared_ptr<asr::RecognitionHooks>& recognition_hooks() const { return sides_.front_hooks; }
  // The screen capture an assistant session started with its recording.
  const std::shared_ptr<agent::ScreenCaptureSlot>& screenshot_prefetch() const {
    return assistant_.screenshot_prefetch();
  }

  Runtime& runtime() { return *rt_; }
  // The program ends: waits at most `limit` until every accepted stop has
  // kept its take (audio and record on disk), so that a quit right after a
  // stop leaves the take for the next start. False when one still runs.
  bool wait_for_kept_takes(std::chrono::milliseconds limit) { return cx_.take_records.wait_kept(limit); }
  // Then the takes kept beside their recordings go into the history,
  // waiting at most `limit` for the data folder; what is left stays kept
  // for the next start. False when some is left.
  bool finish_kept_takes(std::chrono::milliseconds limit) { return svc_.history->finish_kept_takes(limit); }

 private:
  explicit Dictation(std::unique_ptr<SessionContext> context);

  // The connection warm-ups of a new recording (fire and forget).
  void start_warmups();
  bool recognition_ready(const config::AppConfig& settings, std::string& provider);

  // The gates' tasks and the recording limit (gateway.cpp).
  Task<void> gateway_start_task();
  // The recording limit of a take that started: 5 minutes, then a stop.
  void arm_recording_limit();
  Task<void> recording_limit_task();
  // `keeping` is held from the stop's acceptance until the task ends.
  Task<void> stop_recording_task(std::optional<std::uint64_t> session_ms, std::string trigger_source, bool streaming,
                                 TakeRecords::Keeping keeping);

  // The flows (flows.cpp).
  // The start flow without the gate.
  Task<Status> start_recording_flow(bool test_mode);
  Task<Status> stop_recording_internal(std::optional<std::uint64_t> session_ms, std::string trigger_source,
                                       bool streaming);
  // Files the record a take's stop wrote: a dictation's becomes the
  // protected record, told of at once from the protected length on
  // (`audio_ms`) and else kept untold; an assistant's waits untold for its
  // request.
  Task<void> file_take_record(std::optional<Record> record, TakeKind kind, std::uint64_t audio_ms);
  Task<void> process_audio_task(BatchRequest request);
  Task<Status> prepare_streaming(const std::string& provider);

  // The context first: the parts hold it, and go before it.
  std::unique_ptr<SessionContext> context_;
  SessionNotices notices_;
  SlotRecords records_;
  ProcessingTimeout timeout_;
  VoiceInput voice_input_;
  VoiceAssistant assistant_;
  Recognition recognition_;
  DictationCancel cancel_;
  DictationSides sides_;
};

using history::ensure_transcription_failed_prefix;

}  // namespace dovize::recording
