// What the recognition front needs of the running application: events and
// notifications, the overlay, the state cells of the dictation session, the
// post-recognition pipeline, the history's protected and error records, the
// cached focus, and the clean-up after a failed live session.
//
// Implemented by the dictation session's application side (with the history
// for the record operations); the shell installs one implementation once the
// application handle exists. Tests use a recording fake. Code holding no
// hooks (no application yet) emits nothing and skips this work.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/focus_info.hpp"

namespace dovize::asr {

class RecognitionHooks {
 public:
  virtual ~RecognitionHooks() = default;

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

  // --- Application state
  // The signed-in session token; none when signed out (absent or empty).
  virtual std::optional<std::string> session_token() = 0;
  // The recording flag.
  virtual bool is_recording() = 0;
  // Whether a dictation session is current.
  virtual bool has_current_session() = 0;
  // Clears the processing flag.
  virtual void clear_processing() = 0;
  // A copy of the live settings.
  virtual config::AppConfig current_settings() = 0;
  // The member correction options for a recognition with these settings and
  // trigger source (skills included), or none.
  virtual std::optional<nlohmann::ordered_json> member_correction_context(const config::AppConfig& settings,
                                                                          std::string_view trigger_source) = 0;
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

  // --- Clean-up after a failed live session, in the order the front calls them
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

using RecognitionHooksPtr = std::shared_ptr<RecognitionHooks>;

}  // namespace dovize::asr
