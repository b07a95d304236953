// The global keyboard and mouse triggers plugged into the application: the
// trigger commands and the start-up step that starts the input monitors.
// Without an X display the event source cannot open: a warning is logged,
// start-up goes on and the commands answer the reason as their error text.
#pragma once

#include "app/startup.hpp"
#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "platform/focused_window.hpp"
#include "platform/focus_info.hpp"
#include "platform/global_input.hpp"

#include <functional>
#include <memory>

#include <optional>

namespace dovize::app {

// Where the input-monitors step gets its event source. A build that manages
// one before that step (tests, with scripted input) replaces the X display.
struct GlobalInputSource {
  std::function<Result<std::unique_ptr<platform::GlobalInput>>()> open;
  // The focused-window record read at a trigger; with a managed source and
  // none here, no record is taken.
  std::shared_ptr<platform::FocusedWindowSource> focus;
};

void register_trigger_commands(commands::CommandTable& table);
void register_trigger_startup_steps(StartupHook& hook);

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

}  // namespace dovize::app
