#include "input/triggers.hpp"

#include <shared_mutex>

#include "core/log.hpp"

namespace dovize::input {

namespace {

// The process's triggers. A caller holds the lock shared for as long as it
// uses them, and the slot is changed under the lock held alone: clearing it
// waits for every caller in flight, so the triggers never end under one.
std::shared_mutex g_triggers_mu;
Triggers* g_triggers = nullptr;

// `f(triggers)` under the shared lock; nothing without triggers.
template <class F>
void with_process_triggers(F f) {
  std::shared_lock lock(g_triggers_mu);
  if (g_triggers) f(*g_triggers);
}

}  // namespace

void set_process_triggers(Triggers* triggers) {
  std::unique_lock lock(g_triggers_mu);
  g_triggers = triggers;
}

void reset_hook_state() {
  with_process_triggers([](Triggers& t) { t.keyboard().reset_hook_state(); });
}

void reset_mouse_state() {
  with_process_triggers([](Triggers& t) { t.mouse().reset_mouse_state(); });
}

std::optional<FocusInfo> get_cached_focus_info() {
  std::optional<FocusInfo> focus;
  with_process_triggers([&](Triggers& t) { focus = t.keyboard().get_cached_focus_info(); });
  return focus;
}

Triggers::Triggers(const Clock& clock, platform::GlobalInput& input)
    : keyboard_timers_(std::make_unique<ThreadTimerScheduler>()),
      mouse_timers_(std::make_unique<ThreadTimerScheduler>()),
      keyboard_(std::make_unique<KeyboardTriggers>(clock, *keyboard_timers_, input)),
      mouse_(std::make_unique<MouseTriggers>(clock, *mouse_timers_, input)) {
  mouse_->set_focus_sink([kb = keyboard_.get()](FocusInfo f) { kb->set_cached_focus_info(std::move(f)); });
}

Triggers::~Triggers() {
  {
    std::unique_lock lock(g_triggers_mu);
    if (g_triggers == this) g_triggers = nullptr;
  }
  wait_for_setup();
  {
    std::lock_guard lk(monitor_mu_);
    monitor_.reset();
  }
  (void)mouse_->stop_mouse_hook();
  // Timers go first: a job still running finishes before the triggers it uses.
  keyboard_timers_.reset();
  mouse_timers_.reset();
  mouse_.reset();
  keyboard_.reset();
}

Status Triggers::start_keyboard_monitor(const std::shared_ptr<TriggerApp>& app) {
  std::lock_guard lk(monitor_mu_);
  if (!monitor_) monitor_ = std::make_unique<KeyboardMonitor>(*keyboard_);
  auto st = keyboard_->install_keyboard_hook(monitor_->running(), app);
  if (!st) {
    log::error("Failed to start keyboard monitoring: {}", st.error());
    return err("Failed to start keyboard monitoring: " + st.error());
  }
  return ok_status();
}

bool Triggers::keyboard_monitor_present() {
  std::lock_guard lk(monitor_mu_);
  return monitor_ != nullptr;
}

Status Triggers::init_keyboard_monitor(const std::shared_ptr<TriggerApp>& app) { return start_keyboard_monitor(app); }

void Triggers::stop_and_remove_monitor() {
  {
    std::lock_guard lk(monitor_mu_);
    if (monitor_) monitor_->stop();
  }
  std::unique_ptr<KeyboardMonitor> old;
  {
    std::lock_guard lk(monitor_mu_);
    old = std::move(monitor_);
  }
  old.reset();
}

Status Triggers::restart_keyboard_monitor(const std::shared_ptr<TriggerApp>& app) {
  stop_and_remove_monitor();
  std::this_thread::sleep_for(restart_pause_);
  auto st = start_keyboard_monitor(app);
  if (!st) return err("Failed to restart keyboard monitor: " + st.error());
  log::info("[Keyboard] Keyboard monitor restarted successfully on Windows");
  return ok_status();
}

Status Triggers::hotkeys_saved(const std::shared_ptr<TriggerApp>& app) {
  stop_and_remove_monitor();
  std::this_thread::sleep_for(restart_pause_);
  auto st = start_keyboard_monitor(app);
  if (!st) return err("Failed to start keyboard monitor: " + st.error());
  return ok_status();
}

Status Triggers::pause_global_hotkeys() {
  std::lock_guard lk(monitor_mu_);
  if (monitor_) {
    monitor_->stop();
    log::info("[Keyboard] Global hotkeys paused for configuration");
  } else {
    log::warn("[Keyboard] No keyboard monitor to pause");
  }
  return ok_status();
}

Status Triggers::resume_global_hotkeys(const std::shared_ptr<TriggerApp>& app) {
  auto st = start_keyboard_monitor(app);
  if (!st) {
    log::error("[Keyboard] Failed to resume global hotkeys: {}", st.error());
    return st;
  }
  log::info("[Keyboard] Global hotkeys resumed");
  return ok_status();
}

Status Triggers::start_hotkey_recording() {
  auto st = keyboard_->set_hotkey_capture_mode(true);
  if (!st) return err("Failed to start hotkey recording: " + st.error());
  return ok_status();
}

Status Triggers::stop_hotkey_recording() {
  auto st = keyboard_->set_hotkey_capture_mode(false);
  if (!st) return err("Failed to stop hotkey recording: " + st.error());
  return ok_status();
}

Status Triggers::refresh_mouse_monitor(const std::shared_ptr<TriggerApp>& app) {
  return mouse_->refresh_mouse_monitor(app, mouse_monitor_plan(app->trigger_settings()));
}

Status Triggers::init_mouse_monitor(const std::shared_ptr<TriggerApp>& app) {
  auto plan = mouse_monitor_plan(app->trigger_settings());
  if (!plan) log::info("[Mouse] Mouse trigger and Veziz Avovaz observation are not enabled");
  return mouse_->refresh_mouse_monitor(app, plan);
}

Status Triggers::stop_mouse_monitor() { return mouse_->stop_mouse_monitor(); }

Status Triggers::start_input_monitors(const std::shared_ptr<TriggerApp>& app) {
  DOVIZE_TRY(start_keyboard_monitor(app));
  auto plan = mouse_monitor_plan(app->trigger_settings());
  if (!plan) {
    log::info("[Setup] Mouse trigger and Veziz Avovaz observation are not enabled");
    return ok_status();
  }
  log::debug("[Setup] Initializing mouse monitor (trigger_actions_enabled={})",
             plan->trigger_actions_enabled ? "true" : "false");
  std::lock_guard lk(setup_mu_);
  if (setup_thread_.joinable()) setup_thread_.join();
  setup_thread_ = std::thread([this, app, plan] { mouse_->init_mouse_monitor_at_setup(app, plan); });
  return ok_status();
}

void Triggers::wait_for_setup() {
  std::lock_guard lk(setup_mu_);
  if (setup_thread_.joinable()) setup_thread_.join();
}

}  // namespace dovize::input
