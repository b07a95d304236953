// The running triggers of the process as the commands and a settings save
// reach them: the event source, the triggers over it and their application
// side, held in a managed slot. The application's start-up step fills the
// slot (or records why it could not) and empties it when the run ends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "input/recording_gateway.hpp"
#include "input/triggers.hpp"
#include "platform/focused_window.hpp"
#include "platform/global_input.hpp"
#include "platform/shell.hpp"

namespace dovize::input {

// The event source, the triggers over it and their application side.
struct TriggerRuntime {
  std::unique_ptr<platform::GlobalInput> input;
  std::shared_ptr<platform::FocusedWindowSource> focus;
  std::unique_ptr<Triggers> triggers;
  std::shared_ptr<TriggerApp> app;

  TriggerRuntime() = default;
  TriggerRuntime(const TriggerRuntime&) = delete;
  TriggerRuntime& operator=(const TriggerRuntime&) = delete;
  ~TriggerRuntime();  // stops the monitors before their event source closes
};

// The managed slot through which the commands reach the triggers: the
// runtime while they run, else the reason there is none.
struct TriggerSlot {
  std::mutex mu;
  std::shared_ptr<TriggerRuntime> runtime;
  std::string error = "Keyboard and mouse triggers are not started";
};

// The runtime in the slot of `app`, or none.
std::shared_ptr<TriggerRuntime> running_triggers(const platform::AppHandle& app);

// The monitors as a settings save brings them in line. Each does nothing and
// answers false or none when the triggers are not running in this process.
bool remove_keyboard_monitor(const platform::AppHandle& app);
// The record of the window in the foreground, else the one cached at the
// last hotkey press; nothing when the triggers are not running.
std::optional<FocusInfo> foreground_focus_info(const platform::AppHandle& app);
// Starts the keyboard monitor from the live settings; the error text of the start.
std::optional<Status> start_keyboard_monitor(const platform::AppHandle& app);
// Stops the mouse monitor and starts it again when the live settings still
// need it; the error text of the stop or the start.
std::optional<Status> apply_mouse_monitor_mode(const platform::AppHandle& app);

}  // namespace dovize::input
