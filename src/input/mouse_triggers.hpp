// The mouse trigger: the pointer hook's decisions for the trigger buttons
// (press-hold, free mode, dual mode), the dual-mode long-press timer, the
// reset after a stop or cancel, and the mouse monitor's lifecycle.
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "input/hotkey_types.hpp"
#include "input/keyboard_triggers.hpp"
#include "input/recording_gateway.hpp"
#include "input/timers.hpp"
#include "platform/global_input.hpp"

namespace dovize::input {

enum class MouseMonitorMode { TriggerAndObserve, ObserveOnly };
std::string_view to_string(MouseMonitorMode m);

struct MouseMonitorPlan {
  bool trigger_actions_enabled = false;
  MouseTriggerConfig config;
};

// None when neither the mouse trigger nor activity capture wants the monitor.
std::optional<MouseMonitorPlan> mouse_monitor_plan(const TriggerSettings& s);

// What a dual-mode short click and long press start, from the hotkey settings.
PressAction mouse_short_press_action(const HotkeySettings& h);
PressAction mouse_long_press_action(const HotkeySettings& h);

struct MouseState {
  std::shared_ptr<platform::PointerHookSession> hook;
  std::shared_ptr<TriggerApp> app;
  std::optional<uint32_t> hook_thread_id;
  std::chrono::milliseconds long_press_threshold{300};
  std::optional<TimePoint> press_started_at;
  std::bitset<5> pressed_buttons;
  RunningFlag running = std::make_shared<std::atomic<bool>>(false);
  bool trigger_actions_enabled = true;
  bool long_press_fired = false;
  std::optional<MouseButton> recording_button = MouseButton::Middle;
  std::optional<MouseButton> freemode_button = MouseButton::Middle;
};

class MouseTriggers {
 public:
  MouseTriggers(const Clock& clock, TimerScheduler& timers, platform::GlobalInput& input);
  ~MouseTriggers();
  MouseTriggers(const MouseTriggers&) = delete;
  MouseTriggers& operator=(const MouseTriggers&) = delete;

  // Where the long-press timer stores the focused window (the keyboard
  // side's cached focus record).
  void set_focus_sink(std::function<void(FocusInfo)> sink);

  // --- the hook procedure and its helpers ---
  platform::Verdict on_pointer_event(const platform::PointerEvent& ev);
  void reset_mouse_state();
  // The state part of the monitor start, without a thread (tests).
  void configure(std::shared_ptr<TriggerApp> app, const MouseTriggerConfig& config, bool trigger_actions_enabled);

  // --- monitor lifecycle ---
  Status start_mouse_monitor(std::shared_ptr<TriggerApp> app, const MouseTriggerConfig& config, MouseMonitorMode mode);
  Status stop_mouse_hook();
  Status shutdown_mouse_monitor();
  Status refresh_mouse_monitor(std::shared_ptr<TriggerApp> app, const std::optional<MouseMonitorPlan>& plan);
  // The start-up task: a refresh whose outcome is only logged.
  void init_mouse_monitor_at_setup(std::shared_ptr<TriggerApp> app, const std::optional<MouseMonitorPlan>& plan);
  // The command `stop_mouse_monitor`.
  Status stop_mouse_monitor();
  // Whether the monitor was started by a refresh (cleared by its stops).
  bool mouse_monitor_running() const { return monitor_running_.load(); }

  // --- inspection and test knobs ---
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lk(mu_);
    return f(st_);
  }
  int live_threads() const { return live_threads_.load(); }
  void set_hook_lock_wait(std::chrono::milliseconds d) { hook_lock_wait_ = d; }
  // The pauses after a stop (100 ms) and before a forced restart (200 ms).
  void set_pauses(std::chrono::milliseconds after_stop, std::chrono::milliseconds before_restart) {
    pause_after_stop_ = after_stop;
    pause_before_restart_ = before_restart;
  }

 private:
  void dual_mode_timer(std::shared_ptr<TriggerApp> app, MouseButton button);
  void hook_thread(RunningFlag running, std::vector<platform::PointerButton> swallowable);
  void join_threads();

  const Clock& clock_;
  TimerScheduler& timers_;
  platform::GlobalInput& input_;
  std::function<void(FocusInfo)> focus_sink_;

  mutable std::timed_mutex mu_;
  MouseState st_;
  std::atomic<std::shared_ptr<TriggerApp>> activity_app_;
  std::atomic<bool> monitor_running_{false};

  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  std::atomic<int> live_threads_{0};
  std::chrono::milliseconds hook_lock_wait_{50};
  std::chrono::milliseconds pause_after_stop_{100};
  std::chrono::milliseconds pause_before_restart_{200};
};

}  // namespace dovize::input
