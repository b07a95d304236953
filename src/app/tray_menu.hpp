// The tray icon: a left click toggles the main window, a right click toggles
// the "tray-menu" window just above the click point. Without a tray host the
// main window's close button minimises it instead of hiding it, so that it
// can always be reached again.
#pragma once

#include "app/startup.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"
#include "platform/tray.hpp"
#include "plugins/app_tray_icon.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace dovize::app {

inline constexpr const char* kTrayIconId = "main";
inline constexpr double kTrayMenuOffset = 88;  // logical pixels above the click

// The embedded icon: a 32 x 32 RGBA PNG.
std::span<const std::uint8_t> tray_icon_png();

// Builds the icon "main" and registers it with the shell's tray.
Status create_tray_icon(const platform::AppHandle& app);
// The same with another image (tests give it broken bytes).
Status create_tray_icon(const platform::AppHandle& app, std::span<const std::uint8_t> png);
// The icon's event handler (runs on the UI thread).
void handle_tray_icon_event(const platform::AppHandle& app, const platform::TrayEvent& event);

// Top-left corner of the tray menu for a click at (x, y) physical pixels on
// a monitor of `scale` (88 when no monitor is under the click).
platform::Point tray_menu_position(double x, double y, std::optional<double> scale);

// True when the shell has a tray and a host shows its icons.
bool tray_host_present(const platform::AppHandle& app);

// The tray step of the start-up hook (fatal when the icon cannot be made).
void register_tray_startup_steps(StartupHook& hook);

}  // namespace dovize::app
