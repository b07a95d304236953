// The main window ("main") beyond its creation: bringing it to the front at
// its remembered geometry, the guard against a remembered size below the
// minimum, keeping the window-menu keys away from its native handling, and
// the application commands show_main_window, quit_app and set_app_theme.
#pragma once

#include "app/startup.hpp"
#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace dovize::app {

// Restores the saved size and position of the main window (a failure is
// ignored) and starts the size guard; returns at once with the guard's task.
TaskHandle<void> restore_main_window_geometry(const platform::AppHandle& app, std::shared_ptr<platform::Window> window);

// Ten samples, one every `interval`: the first sample whose logical size is
// below 1200 × 780 logs a warning and resets the window to 1200 × 780.
TaskHandle<void> main_window_size_guard(std::shared_ptr<platform::Window> window,
                                        std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// Installs the window-menu key suppression on a window and logs it.
Status install_alt_menu_suppression(platform::Window& window);

// show_main_window: restore, show, unminimise, focus; the first failing
// step's error ends it.
Status show_main_window(const platform::AppHandle& app);

// "dark" and "light" fix the theme; any other text follows the system.
std::optional<platform::WindowTheme> window_theme_from_text(const std::string& theme);
inline constexpr platform::Rgba kDarkBackground{17, 17, 17, 255};
inline constexpr platform::Rgba kLightBackground{242, 243, 245, 255};
// Sets the window's theme and its matching background colour.
Status apply_app_theme(platform::Window& window, const std::string& theme);

void register_main_window_commands(commands::CommandTable& table);
void register_main_window_startup_steps(StartupHook& hook);

}  // namespace dovize::app
