// What the recognition front needs of the running application: the sign-in
// and the settings it recognises with, the member correction context, and
// the sign-in prompt it raises when a live session or the speed test finds
// the member service signed out.
//
// Implemented by the dictation session's application side; the shell
// installs one implementation once the application handle exists. Tests use
// a recording fake. Code holding no hooks (no application yet) emits nothing
// and skips this work. What follows a recognition (the pipeline, records,
// notices, the return to idle) is the dictation session's, which the front
// hands its outcome to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::asr {

class RecognitionHooks {
 public:
  virtual ~RecognitionHooks() = default;

  // --- The sign-in prompt
  // Sends a named event to every window ("auth-expired").
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Shows the notification of `kind` ("member-login-required") beside the
  // overlay; completes once it is shown.
  virtual Task<void> show_notification(std::string kind) = 0;

  // --- Application state
  // The signed-in session token; none when signed out (absent or empty).
  virtual std::optional<std::string> session_token() = 0;
  // A copy of the live settings.
  virtual config::AppConfig current_settings() = 0;
  // The member correction options for a recognition with these settings and
  // trigger source (skills included), or none.
  virtual std::optional<nlohmann::ordered_json> member_correction_context(const config::AppConfig& settings,
                                                                          std::string_view trigger_source) = 0;
};

using RecognitionHooksPtr = std::shared_ptr<RecognitionHooks>;

}  // namespace dovize::asr
