// The settings page's save: `save_config` merges and saves a whole document
// and then brings the running services in line with what changed (network
// proxy, keyboard hook, mouse monitor). Its reading twin `get_config` is the
// settings store's (config/commands.hpp).
#pragma once

#include "commands/command_table.hpp"
#include "config/app_config.hpp"
#include "config/app_state.hpp"
#include "core/result.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace dovize::app {

inline constexpr const char* kDefaultSaveSource = "frontend.save_config";
inline constexpr std::chrono::milliseconds kKeyboardRestartPause{100};

// What a save touches outside the settings. The command uses the managed
// instance when there is one, otherwise the process's own services.
class SettingsFollowUps {
 public:
  virtual ~SettingsFollowUps() = default;
  // Before the save, for a changed network section.
  virtual Status check_proxy(const std::optional<config::NetworkSettings>& network) = 0;
  // After the save, for a changed network section.
  virtual Status apply_proxy(const std::optional<config::NetworkSettings>& network) = 0;
  // The keyboard restart after changed hotkeys: remove, pause, start.
  virtual void remove_keyboard_hook() = 0;
  virtual void pause(std::chrono::milliseconds d) = 0;
  virtual Status start_keyboard_monitor() = 0;
  // After a change of what the mouse monitor must do.
  virtual Status apply_mouse_monitor_mode() = 0;
};

// The services of the process behind `app`: the shared HTTP clients and the
// triggers (a save made while no triggers run restarts nothing).
std::shared_ptr<SettingsFollowUps> live_settings_follow_ups(const platform::AppHandle& app);

// The hotkey members whose change restarts the keyboard hook.
bool keyboard_hotkeys_changed(const config::AppConfig& a, const config::AppConfig& b);
// Whether the mouse monitor must change between the two settings (the
// activity-capture and mouse-trigger demand).
bool mouse_monitor_mode_changed(const config::AppConfig& a, const config::AppConfig& b);

// The body of `save_config` after argument decoding.
Status save_config(const config::AppState& state, const config::AppConfig& incoming, const std::string& source,
                   SettingsFollowUps& follow_ups);

void register_settings_commands(commands::CommandTable& table);

}  // namespace dovize::app
