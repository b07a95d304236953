// What the audio side needs from the running application: event emission to
// the web interface, the gateway's stop request, the dictation session's
// recording flag and the revert of the `audio_device` setting. The shell
// installs one implementation once the application handle exists; before
// that the audio side holds no hooks and skips this work.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace dovize::audio {

class AppHooks {
 public:
  virtual ~AppHooks() = default;
  // Sends a named event to every window.
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // The gateway's stop with the trigger source System.
  virtual void request_stop_recording_system() = 0;
  // The application state's recording flag.
  virtual bool is_recording() = 0;
  // Whether the application state is available (settings can be saved).
  virtual bool has_state() { return true; }
  // Sets `audio_device` to "system" and saves the settings with `source`.
  virtual Status revert_audio_device_to_system(std::string_view source) = 0;
};

using AppHooksPtr = std::shared_ptr<AppHooks>;

}  // namespace dovize::audio
