// What happens when start-up completes (the main window is shown and the
// pages hear "backend-ready") and when a window's close button is pressed.
#pragma once

#include "platform/shell.hpp"

#include <functional>
#include <string>
#include <vector>

namespace dovize::app {

// Hooks that later subsystems set: the main window's saved geometry and the
// overlay's off-screen parking.
struct WindowHooks {
  std::function<void(platform::Window&)> restore_main_geometry;
  std::function<Status(platform::Window&)> park_overlay;
};
WindowHooks& window_hooks();

// Whether the start shows "main": there is one, and the process was not
// started with exactly "--autostart" while `silent_start` is on.
bool main_window_shown_at_start(const platform::AppHandle& app, const std::vector<std::string>& args);

// On the ready event: shows "main" and emits "backend-ready" when
// main_window_shown_at_start.
void finish_startup_windows(const platform::AppHandle& app, const std::vector<std::string>& args);

// Close requests: "main" hides to the tray (or is minimised when no tray
// host shows the icon), "overlay" refuses to close, every other window closes.
void handle_window_event(const platform::AppHandle& app, platform::WindowEvent& event);

}  // namespace dovize::app
