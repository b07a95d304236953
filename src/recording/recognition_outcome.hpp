// What the dictation session does once a recognition has ended, on either
// road (a finished recording, or a live session): the text to the pipeline,
// or the failure's record, notice and return to idle; the clean-up after a
// failed live session; the voice assistant's pending record after an
// interruption. The session decides all of it here, through the operations
// of `RecognitionEffects` (its own state, windows and history).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/front/batch_outcome.hpp"
#include "asr/front/streaming.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/focus_info.hpp"

namespace dovize::recording {

// Values a provider may supply besides the text.
struct ProviderExtras {
  std::optional<std::uint64_t> ai_duration_ms;
  std::optional<std::pair<std::string, std::string>> text_pair;  // original, corrected
  std::optional<std::string> trace;
};

// A recognised text on its road to the field and the history, built once
// by the pipeline's outcome step and carried whole by every step after it:
// the text as recognised, the text before the provider's own correction
// (else the text), what the provider supplied besides the text, the
// recording (48 kHz mono), when recognition began and how long it took, and
// the provider and model names its record carries.
struct RecognisedText {
  std::string text;
  std::string original;
  ProviderExtras extras;
  std::vector<int16_t> samples;
  std::chrono::steady_clock::time_point started;
  std::uint64_t asr_duration_ms = 0;
  std::optional<std::string> provider;
  std::optional<std::string> model;
};

// The id of a history record as the events carry it ("id"), or empty.
inline std::string record_id(const nlohmann::ordered_json& r) {
  return r.contains("id") && r["id"].is_string() ? r["id"].get<std::string>() : "";
}

// The protected record of a failed recording once finalised: its id, and the
// finalised record (none when the history no longer holds it) or the
// history's failure. `first_told`: the windows were not told of the record
// at the stop (a recording shorter than 5 s) and hear of it now, as a new
// record ("transcription-added").
struct FinalizedProtectedRecord {
  std::string id;
  Result<std::optional<nlohmann::ordered_json>> record;
  bool first_told = false;
};

class RecognitionEffects {
 public:
  virtual ~RecognitionEffects() = default;

  // --- Events and windows
  // Sends a named event to every window.
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Sends it through one window; false when that window does not exist.
  virtual bool emit_to(std::string_view window, std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Shows the notification of `kind` ("asr-error", "member-login-required")
  // beside the overlay; completes once it is shown.
  virtual Task<void> show_notification(std::string kind) = 0;
  // The same with the notification's payload; the failure to show it is the
  // caller's to report.
  virtual Task<Status> show_notification_with(std::string kind, std::optional<std::string> payload) = 0;
  // Places the recording overlay where the notifications expect it.
  virtual Status position_overlay() = 0;
  // Moves the recording overlay off screen.
  virtual void park_overlay_offscreen() = 0;
  // What the microphone notices call the chosen microphone.
  virtual Task<std::string> microphone_label() = 0;

  // --- Session state
  // The recording flag.
  virtual bool is_recording() = 0;
  // Whether a dictation session is current.
  virtual bool has_current_session() = 0;
  // Whether a cancelled dictation can still be undone.
  virtual bool cancel_pending() = 0;
  // Clears the processing flag.
  virtual void clear_processing() = 0;
  // The focused-window record captured at the last trigger press.
  virtual FocusInfo cached_focus() = 0;
  // The focus the session kept at its last stop or cancel, if any.
  virtual std::optional<FocusInfo> session_focus() = 0;
  // The focus of the current dictation session, if one is current and has it.
  virtual std::optional<FocusInfo> current_session_focus() = 0;

  // --- Pipeline and records
  // Hands a recognised text to the post-recognition pipeline (rules,
  // correction, delivery, history, status) with what the provider supplied
  // besides the text, and completes when it is done.
  virtual Task<void> process_transcription_result(std::string text, std::vector<int16_t> recording,
                                                  std::string trigger_source,
                                                  std::chrono::steady_clock::time_point started,
                                                  ProviderExtras extras) = 0;
  // Marks the current recording's protected history record as failed with
  // `text`; false when the recording has none.
  virtual Task<bool> finalize_protected_record_as_error(std::string text, std::string provider,
                                                        std::optional<std::string> model) = 0;
  // Removes the current recording's protected record, audio included, when
  // the windows were never told of it (shorter than 5 s): for the failures
  // that keep no record of such a recording.
  virtual Task<void> drop_untold_protected_record() = 0;
  // Takes the protected record's id out of its slot and finalises that
  // record with status "error", the message "Transcription failed: {error}"
  // and the error itself (and the provider and model names when given);
  // none when the slot was empty. The caller announces the record.
  virtual Task<std::optional<FinalizedProtectedRecord>> finalize_protected_record(std::string error,
                                                                                  std::optional<std::string> provider,
                                                                                  std::optional<std::string> model) = 0;
  // Puts a protected record's id back into its empty slot (a finalisation
  // that failed leaves the record to a later one).
  virtual void keep_protected_record_id(std::string id) = 0;
  // The provider and model names a record of the current settings carries.
  virtual std::pair<std::optional<std::string>, std::optional<std::string>> active_asr_model_name() = 0;
  // Saves a new history record with status "error" and the recording; the
  // saved record as the "transcription-added" payload.
  virtual Task<Result<nlohmann::ordered_json>> save_error_record(std::vector<int16_t> recording, std::string text,
                                                                 std::optional<FocusInfo> focus) = 0;

  // --- Clean-up after a failed live session, in the order it runs
  // Runs `job` on the session's blocking pool; resumes once it has run.
  virtual Task<void> off_thread(std::function<void()> job) = 0;
  // Asks the capture thread (if any) to leave streaming mode.
  virtual Status stop_capture_streaming() = 0;
  virtual void release_bluetooth_audio_thread() = 0;
  // Restores the system output mute.
  virtual void restore_mute() = 0;
  // Clears the recording flag.
  virtual void clear_recording_flag() = 0;
  // Aborts the tasks of the two session slots and clears the last start instant.
  virtual void reset_session_slots() = 0;
  // Asks the capture thread (if any) to rebuild its stream once idle; `reason`
  // names the cause in its log.
  virtual void rebind_capture_if_idle(std::string reason) = 0;

  // --- The voice assistant's pending record
  // Takes the pending record id out of its slot (leaving it empty).
  virtual std::optional<std::string> take_pending_assistant_record_id() = 0;
  // Finalises that record as failed with `message`.
  virtual Task<void> finalize_voice_assistant_record(std::string message, std::string record_id) = 0;
};

using RecognitionEffectsPtr = std::shared_ptr<RecognitionEffects>;

// A live session's text as the session settles it: the recording streamed
// (48 kHz mono), when recognition of it began and what the provider supplied
// besides the text.
struct StreamingText {
  std::string text;
  std::vector<int16_t> samples;
  std::chrono::steady_clock::time_point started;
  ProviderExtras extras;
};

// A live session's failure, as the recognition front ends it: its error
// text and the audio captured so far (48 kHz mono). One type from the
// session to the settling here.
using asr::StreamingFailure;

// How a recognition ended, on the finished-recording road (`BatchText`,
// `BatchFailure`) or the live road (`StreamingText`, `StreamingFailure`).
using RecognitionEnd = std::variant<asr::BatchText, asr::BatchFailure, StreamingText, StreamingFailure>;
inline RecognitionEnd recognition_end(asr::BatchOutcome outcome) {
  return std::visit([](auto&& ended) -> RecognitionEnd { return std::move(ended); }, std::move(outcome));
}

// The outcome of a recognition on either road: the text to the pipeline
// with the trigger source, or the failure's ending.
//
// A finished recording's failure: its record (the protected record
// finalised, else a new error record with the audio), its notice, and the
// return to idle when no new recording has started since.
//
// A live session's failure ends in one of three ways, each after the
// clean-up of the live session: an expired sign-in ("AUTH_EXPIRED:") tells
// the windows and asks to sign in; a silent capture (at least one second,
// every sample below 10) shows the microphone notice and has the capture
// rebuilt; any other failure keeps the audio in a record and shows the
// error with that record's id. Each returns to idle only while no new
// recording (nor an undoable cancel) owns the state.
Task<void> settle_recognition_outcome(RecognitionEnd outcome, std::string trigger_source,
                                      RecognitionEffectsPtr effects);

// After a failed live session: stops capture streaming, releases a Bluetooth
// capture, restores the mute, clears the recording flag and the session
// slots; `tag` names the failure in the log lines.
void cleanup_streaming_resources(RecognitionEffects& effects, std::string_view tag);

// Finalises the voice assistant's pending record (if any) as failed with
// `message`; the slot is left empty.
Task<void> finalize_pending_assistant_record(std::string message, RecognitionEffectsPtr effects);

}  // namespace dovize::recording
