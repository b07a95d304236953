// The session's notices beside the overlay (each shown by a detached task
// on the blocking pool), and what they call the microphone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "recording/session_context.hpp"

namespace dovize::recording {

// The notice of takes kept while another program holds the data folder,
// which stays until they are in the history; and the one that tells so.
inline constexpr std::string_view kHistoryWaitingKind = "history-waiting";
inline constexpr std::string_view kHistoryWaitingNotice =
    "Your dictation is kept, but it is not in the history yet: another program is using the Dovize data folder. "
    "It goes into the history as soon as that program lets go of the folder.";
inline constexpr std::string_view kHistorySavedKind = "history-saved";
inline constexpr std::string_view kHistorySavedNotice =
    "The other program let go of the Dovize data folder: everything you dictated meanwhile is in the history now.";

class SessionNotices : SessionPart {
 public:
  explicit SessionNotices(SessionContext& cx) : SessionPart(cx) {}

  // The notification of `kind`; a failure to show it is logged after
  // `failure_line` (at warning level with `warn_level`); with `park` the
  // overlay leaves the screen afterwards unless a recording runs.
  Task<void> notice_task(std::string kind, std::optional<std::string> message, bool park, std::string failure_line,
                         bool warn_level);
  void show_device_error_notice(bool keep_overlay);
  void show_task_busy_card();
  void show_llm_not_configured_notice();
  void show_asr_error_notice(std::string kind);
  // "microphone-error" with the device text; with `rebind` the capture thread
  // rebuilds its stream once idle.
  void show_no_speech_notification(std::optional<std::string> message, bool rebind);
  // Tells the user through the notification window that a delivered
  // dictation's history record could not be written, with the reason.
  void show_unsaved_record_notice(const std::string& reason, bool protected_record);
  // What the microphone notices call the microphone: "Auto Select" for the
  // automatic choice, else the chosen device's name (its id while no listed
  // device matches it).
  Task<std::string> microphone_label();
};

}  // namespace dovize::recording
