// What the keyboard and mouse triggers need from the rest of the application:
// the dictation gateway that starts and stops recordings, and the few pieces
// of shared application state the decisions read or write.
//
// The dictation session implements RecordingGateway; the shell implements
// TriggerApp over AppState. Tests use FakeTriggerApp (input/fake/fake_trigger_app.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "input/hotkey_types.hpp"
#include "platform/focus_info.hpp"

namespace dovize::input {

enum class RecordingMode : uint8_t { None = 0, PressHold = 1, Toggle = 2 };
enum class TriggerSource : uint8_t { Hook = 0, Poll, UI, Timeout, System };

std::string_view to_string(RecordingMode m);
std::string_view to_string(TriggerSource s);

class RecordingGateway {
 public:
  virtual ~RecordingGateway() = default;
  // Starts a recording; true when it started (the recording flag is then set
  // and the current mode is `mode`), false when a precheck refused it.
  virtual bool request_start_recording(RecordingMode mode, TriggerSource source) = 0;
  // Ends a running recording (debounced by the gateway). With a source other
  // than Hook the gateway also resets the keyboard and mouse trigger state.
  virtual void request_stop_recording(TriggerSource source) = 0;
  // ESC: true when it cancelled a running recording or its processing.
  virtual bool request_esc_cancel() = 0;
};

// The foreground window at the moment a trigger was pressed.
using FocusInfo = ::dovize::FocusInfo;

// The application as the trigger side reaches it ("the application handle").
class TriggerApp {
 public:
  virtual ~TriggerApp() = default;

  virtual RecordingGateway& gateway() = 0;

  // Shared state.
  virtual bool is_recording() const = 0;
  virtual RecordingMode current_recording_mode() const = 0;
  virtual std::string last_trigger_source() const = 0;
  virtual void set_last_trigger_source(std::string source) = 0;
  // True while the application itself types or pastes keystrokes.
  virtual bool key_injection_active() const = 0;
  // A copy of the trigger settings, taken under the settings lock.
  virtual TriggerSettings trigger_settings() const = 0;
  // Whether activity capture wants key and pointer activity (settings lock held briefly).
  virtual bool activity_capture_enabled() const { return input::activity_capture_enabled(trigger_settings()); }

  // Neighbouring services.
  virtual void cancel_on_esc() = 0;                           // the agent's ESC cancel
  virtual void record_input_activity(uint8_t code) = 0;       // activity capture
  virtual void detect_enter_send() = 0;                       // background task of activity capture
  virtual std::optional<FocusInfo> capture_focus_info() = 0;  // the foreground window
};

}  // namespace dovize::input
