// The keyboard and mouse triggers of one process, with the keyboard monitor
// handle and the operations behind the trigger commands.
//
// Commands (to be registered by the shell's dispatcher; each answers null on
// success or fails with the error text):
//   init_keyboard_monitor    -> Triggers::init_keyboard_monitor(app)
//   restart_keyboard_monitor -> Triggers::restart_keyboard_monitor(app)
//   pause_global_hotkeys     -> Triggers::pause_global_hotkeys()
//   resume_global_hotkeys    -> Triggers::resume_global_hotkeys(app)
//   start_hotkey_recording   -> Triggers::start_hotkey_recording()
//   stop_hotkey_recording    -> Triggers::stop_hotkey_recording()
//   init_mouse_monitor       -> Triggers::init_mouse_monitor(app)
//   stop_mouse_monitor       -> Triggers::stop_mouse_monitor()
// `save_config` removes the keyboard monitor (remove_keyboard_monitor),
// pauses and starts it again when the hotkey settings changed, and calls
// refresh_mouse_monitor(app) when what the mouse monitor must do changed;
// `update_mouse_config` calls refresh_mouse_monitor(app) after saving.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "input/keyboard_triggers.hpp"
#include "input/mouse_triggers.hpp"
#include "input/recording_gateway.hpp"
#include "input/timers.hpp"
#include "platform/global_input.hpp"

namespace dovize::input {

// The handle of one keyboard monitor: its running flag. Dropping it stops
// the monitor.
class KeyboardMonitor {
 public:
  explicit KeyboardMonitor(KeyboardTriggers& kb) : kb_(kb) {}
  ~KeyboardMonitor() { kb_.uninstall_keyboard_hook(running_); }
  KeyboardMonitor(const KeyboardMonitor&) = delete;
  KeyboardMonitor& operator=(const KeyboardMonitor&) = delete;
  const RunningFlag& running() const { return running_; }
  void stop() { kb_.uninstall_keyboard_hook(running_); }

 private:
  KeyboardTriggers& kb_;
  RunningFlag running_ = std::make_shared<std::atomic<bool>>(false);
};

class Triggers {
 public:
  Triggers(const Clock& clock, platform::GlobalInput& input);
  ~Triggers();
  Triggers(const Triggers&) = delete;
  Triggers& operator=(const Triggers&) = delete;

  KeyboardTriggers& keyboard() { return *keyboard_; }
  MouseTriggers& mouse() { return *mouse_; }

  // Starts the keyboard monitor with the current settings (nothing happens
  // when it runs already).
  Status start_keyboard_monitor(const std::shared_ptr<TriggerApp>& app);
  bool keyboard_monitor_present();

  Status init_keyboard_monitor(const std::shared_ptr<TriggerApp>& app);
  Status restart_keyboard_monitor(const std::shared_ptr<TriggerApp>& app);
  Status pause_global_hotkeys();
  Status resume_global_hotkeys(const std::shared_ptr<TriggerApp>& app);
  Status start_hotkey_recording();
  Status stop_hotkey_recording();
  Status init_mouse_monitor(const std::shared_ptr<TriggerApp>& app);
  Status stop_mouse_monitor();
  Status refresh_mouse_monitor(const std::shared_ptr<TriggerApp>& app);
  // After a save that changed the hotkeys: a fresh keyboard monitor.
  Status hotkeys_saved(const std::shared_ptr<TriggerApp>& app);
  // Stops the keyboard monitor and drops its handle; start_keyboard_monitor
  // builds a new one from the settings of that moment.
  void remove_keyboard_monitor() { stop_and_remove_monitor(); }

  // Start-up: the keyboard monitor (its error ends start-up), then the mouse
  // monitor in the background when the settings want one.
  Status start_input_monitors(const std::shared_ptr<TriggerApp>& app);
  // Waits for the background mouse monitor start of start_input_monitors().
  void wait_for_setup();

  // The pause of a restart (100 ms).
  void set_restart_pause(std::chrono::milliseconds d) { restart_pause_ = d; }

 private:
  void stop_and_remove_monitor();

  std::unique_ptr<ThreadTimerScheduler> keyboard_timers_;
  std::unique_ptr<ThreadTimerScheduler> mouse_timers_;
  std::unique_ptr<KeyboardTriggers> keyboard_;
  std::unique_ptr<MouseTriggers> mouse_;
  std::mutex monitor_mu_;
  std::unique_ptr<KeyboardMonitor> monitor_;
  std::mutex setup_mu_;
  std::thread setup_thread_;
  std::chrono::milliseconds restart_pause_{100};
};

// The process's triggers, for the gateway's resets after a stop or cancel.
// Setting or clearing the slot (the triggers clear it as they end) waits for
// a reset or focus read in flight.
void set_process_triggers(Triggers* triggers);
void reset_hook_state();
void reset_mouse_state();
// The focus recorded at the last hotkey press; nothing without triggers.
std::optional<FocusInfo> get_cached_focus_info();

}  // namespace dovize::input
