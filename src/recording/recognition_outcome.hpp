// What the dictation session does once a recognition has ended: the text to
// the pipeline, or the failure's record, notice and return to idle; the
// clean-up after a failed live session; the voice assistant's pending record
// after an interruption. The session decides all of it here, through the
// operations of `RecognitionEffects` (its own state, windows and history).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/front/batch_outcome.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/focus_info.hpp"

namespace dovize::recording {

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
  // Moves the recording overlay off screen.
  virtual void park_overlay_offscreen() = 0;

  // --- Session state
  // The recording flag.
  virtual bool is_recording() = 0;
  // Whether a dictation session is current.
  virtual bool has_current_session() = 0;
  // Clears the processing flag.
  virtual void clear_processing() = 0;
  // The focused-window record captured at the last trigger press.
  virtual FocusInfo cached_focus() = 0;

  // --- Pipeline and records
  // Hands a recognised text to the post-recognition pipeline (rules,
  // correction, delivery, history, status) and completes when it is done.
  virtual Task<void> process_transcription_result(std::string text, std::vector<int16_t> recording,
                                                  std::string trigger_source,
                                                  std::chrono::steady_clock::time_point started) = 0;
  // Marks the current recording's protected history record as failed with
  // `text`; false when the recording has none (shorter than 5 s).
  virtual Task<bool> finalize_protected_record_as_error(std::string text, std::string provider,
                                                        std::optional<std::string> model) = 0;
  // Saves a new history record with status "error" and the recording; the
  // saved record as the "transcription-added" payload.
  virtual Task<Result<nlohmann::ordered_json>> save_error_record(std::vector<int16_t> recording, std::string text,
                                                                 FocusInfo focus) = 0;

  // --- Clean-up after a failed live session, in the order it runs
  // Asks the capture thread (if any) to leave streaming mode.
  virtual Status stop_capture_streaming() = 0;
  virtual void release_bluetooth_audio_thread() = 0;
  // Restores the system output mute.
  virtual void restore_mute() = 0;
  // Clears the recording flag.
  virtual void clear_recording_flag() = 0;
  // Aborts the tasks of the two session slots and clears the last start instant.
  virtual void reset_session_slots() = 0;

  // --- The voice assistant's pending record
  // Takes the pending record id out of its slot (leaving it empty).
  virtual std::optional<std::string> take_pending_assistant_record_id() = 0;
  // Finalises that record as failed with `message`.
  virtual Task<void> finalize_voice_assistant_record(std::string message, std::string record_id) = 0;
};

using RecognitionEffectsPtr = std::shared_ptr<RecognitionEffects>;

// A finished recording's outcome: the text to the pipeline with the trigger
// source, or the failure's record (the protected record finalised, else a
// new error record with the audio), its notice, and the return to idle when
// no new recording has started since.
Task<void> settle_batch_outcome(asr::BatchOutcome outcome, std::string trigger_source, RecognitionEffectsPtr effects);

// After a failed live session: stops capture streaming, releases a Bluetooth
// capture, restores the mute, clears the recording flag and the session
// slots; `tag` names the failure in the log lines.
void cleanup_streaming_resources(RecognitionEffects& effects, std::string_view tag);

// Finalises the voice assistant's pending record (if any) as failed with
// `message`; the slot is left empty.
Task<void> finalize_pending_assistant_record(std::string message, RecognitionEffectsPtr effects);

}  // namespace dovize::recording
