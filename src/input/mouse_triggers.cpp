#include "input/mouse_triggers.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include "core/log.hpp"

namespace dovize::input {

using platform::PointerButton;
using platform::PointerEvent;
using platform::Verdict;
using namespace std::chrono_literals;

namespace {

MouseButton from_platform(PointerButton b) {
  switch (b) {
    case PointerButton::Left:
      return MouseButton::Left;
    case PointerButton::Right:
      return MouseButton::Right;
    case PointerButton::Middle:
      return MouseButton::Middle;
    case PointerButton::X1:
      return MouseButton::Button4;
    case PointerButton::X2:
      return MouseButton::Button5;
  }
  return MouseButton::Left;
}

PointerButton to_platform(MouseButton b) {
  switch (b) {
    case MouseButton::Left:
      return PointerButton::Left;
    case MouseButton::Right:
      return PointerButton::Right;
    case MouseButton::Middle:
      return PointerButton::Middle;
    case MouseButton::Button4:
      return PointerButton::X1;
    case MouseButton::Button5:
      return PointerButton::X2;
  }
  return PointerButton::Left;
}

bool swallowable_button(MouseButton b) {
  return b == MouseButton::Middle || b == MouseButton::Button4 || b == MouseButton::Button5;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

uint32_t os_thread_id() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

}  // namespace

std::string_view to_string(MouseMonitorMode m) {
  return m == MouseMonitorMode::TriggerAndObserve ? "TriggerAndObserve" : "ObserveOnly";
}

std::optional<MouseMonitorPlan> mouse_monitor_plan(const TriggerSettings& s) {
  bool trigger = s.enable_mouse_trigger.value_or(false);
  bool observe = activity_capture_enabled(s);
  if (!trigger && !observe) return std::nullopt;
  return MouseMonitorPlan{trigger, s.mouse_trigger.value_or(MouseTriggerConfig::default_config())};
}

PressAction mouse_short_press_action(const HotkeySettings& h) {
  if (h.short_press_action) return *h.short_press_action;
  return h.unified_hotkey_mode == UnifiedRecordMode::LongPressRecord ? PressAction::VoiceAssistant
                                                                     : PressAction::VoiceInput;
}

PressAction mouse_long_press_action(const HotkeySettings& h) {
  if (h.long_press_action) return *h.long_press_action;
  return h.unified_hotkey_mode == UnifiedRecordMode::LongPressRecord ? PressAction::VoiceInput
                                                                     : PressAction::VoiceAssistant;
}

MouseTriggers::MouseTriggers(const Clock& clock, TimerScheduler& timers, platform::GlobalInput& input)
    : clock_(clock), timers_(timers), input_(input) {}

MouseTriggers::~MouseTriggers() {
  {
    std::lock_guard lk(mu_);
    st_.running->store(false);
    if (st_.hook) st_.hook->wake();
  }
  join_threads();
}

void MouseTriggers::set_focus_sink(std::function<void(FocusInfo)> sink) { focus_sink_ = std::move(sink); }

void MouseTriggers::configure(std::shared_ptr<TriggerApp> app, const MouseTriggerConfig& config,
                              bool trigger_actions_enabled) {
  std::lock_guard lk(mu_);
  st_.app = app;
  activity_app_.store(app);
  st_.recording_button = config.recording_button;
  st_.freemode_button = config.freemode_button;
  st_.trigger_actions_enabled = trigger_actions_enabled;
}

Verdict MouseTriggers::on_pointer_event(const PointerEvent& ev) {
  if (ev.kind == PointerEvent::Kind::Wheel) {
    if (auto a = activity_app_.load()) a->record_input_activity(3);
    return Verdict::Pass;
  }
  if (!ev.button) return Verdict::Pass;
  const bool is_down = ev.kind == PointerEvent::Kind::ButtonDown;
  if (is_down)
    if (auto a = activity_app_.load()) a->record_input_activity(2);

  {
    std::unique_lock gate(mu_, std::try_to_lock);
    if (gate && !st_.trigger_actions_enabled) return Verdict::Pass;
  }
  // The pointer is frozen while the hook decides: a short, bounded wait.
  std::unique_lock lk(mu_, std::defer_lock);
  if (!lk.try_lock_for(hook_lock_wait_)) {
    log::debug("[Mouse-Windows] Could not acquire lock");
    return Verdict::Pass;
  }
  auto& s = st_;
  const MouseButton button = from_platform(*ev.button);
  const bool is_rec = s.recording_button == button;
  const bool is_free = s.freemode_button == button;
  if (!is_rec && !is_free) return Verdict::Pass;
  if (!s.app) {
    log::warn("[Mouse-Windows] No app handle available");
    return Verdict::Pass;
  }
  auto app = s.app;
  const size_t bit = static_cast<size_t>(button);
  if (is_down)
    s.pressed_buttons.set(bit);
  else
    s.pressed_buttons.reset(bit);
  const auto now = clock_.now();
  const bool middle_or_side = swallowable_button(button);
  bool swallow = false;

  if (is_rec && is_free) {
    if (is_down) {
      s.press_started_at = now;
      s.long_press_fired = false;
      log::debug("[Mouse-Windows] Dual mode: button pressed, waiting for duration check");
      timers_.schedule(s.long_press_threshold, [this, app, button] { dual_mode_timer(app, button); });
    } else {
      bool rec = app->is_recording();
      RecordingMode mode = app->current_recording_mode();
      if (rec && mode == RecordingMode::PressHold) {
        log::info("[Mouse-Windows] Dual mode: stopping press-hold recording (global state check)");
        app->gateway().request_stop_recording(TriggerSource::Hook);
      } else if (s.press_started_at) {
        auto elapsed = now - *s.press_started_at;
        PressAction action = mouse_short_press_action(app->trigger_settings().hotkeys);
        if (action != PressAction::None && elapsed < s.long_press_threshold) {
          log::info("[Mouse-Windows] Dual mode: short click detected ({}ms), toggling freemode",
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
          if (app->is_recording() && app->current_recording_mode() == RecordingMode::Toggle) {
            app->gateway().request_stop_recording(TriggerSource::Hook);
          } else {
            const char* source = action == PressAction::VoiceInput ? "mouse_toggle" : "mouse_toggle_assistant";
            app->set_last_trigger_source(source);
            log::debug("[Mouse-Windows] Dual mode: short press, trigger_source={}", source);
            app->gateway().request_start_recording(RecordingMode::Toggle, TriggerSource::Hook);
          }
        }
      }
      s.press_started_at.reset();
      s.long_press_fired = false;
    }
    swallow = middle_or_side;
  } else if (is_rec) {
    const bool rec = app->is_recording();
    const RecordingMode mode = app->current_recording_mode();
    if (is_down) {
      if (!rec) {
        log::info("[Mouse-Windows] Starting press-hold recording via {}", label(button));
        app->set_last_trigger_source("mouse_presshold");
        app->gateway().request_start_recording(RecordingMode::PressHold, TriggerSource::Hook);
      }
    } else if (rec && mode == RecordingMode::PressHold) {
      log::info("[Mouse-Windows] Stopping press-hold recording");
      app->gateway().request_stop_recording(TriggerSource::Hook);
    }
    swallow = rec && mode == RecordingMode::PressHold && middle_or_side;
  } else {
    if (is_down) {
      s.press_started_at = now;
    } else {
      if (s.press_started_at && now - *s.press_started_at < 500ms) {
        if (app->is_recording() && app->current_recording_mode() == RecordingMode::Toggle) {
          log::info("[Mouse-Windows] Stopping freemode via {}", label(button));
          app->gateway().request_stop_recording(TriggerSource::Hook);
        } else {
          app->set_last_trigger_source("mouse");
          log::info("[Mouse-Windows] Starting freemode via {}", label(button));
          app->gateway().request_start_recording(RecordingMode::Toggle, TriggerSource::Hook);
        }
      }
      s.press_started_at.reset();
    }
    swallow = app->is_recording() && app->current_recording_mode() == RecordingMode::Toggle && middle_or_side;
  }
  lk.unlock();
  if (swallow) {
    log::debug("[Mouse-Windows] Blocking {} event", label(button));
    return Verdict::Swallow;
  }
  return Verdict::Pass;
}

void MouseTriggers::dual_mode_timer(std::shared_ptr<TriggerApp> app, MouseButton button) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk) return;
  auto& s = st_;
  if (s.long_press_fired || !s.press_started_at || !s.pressed_buttons.test(static_cast<size_t>(button)) ||
      clock_.now() - *s.press_started_at < s.long_press_threshold || app->is_recording())
    return;
  PressAction action = mouse_long_press_action(app->trigger_settings().hotkeys);
  if (action == PressAction::None) return;
  const char* source = action == PressAction::VoiceInput ? "mouse_presshold" : "mouse_presshold_assistant";
  app->set_last_trigger_source(source);
  if (auto focus = app->capture_focus_info(); focus && focus_sink_) focus_sink_(std::move(*focus));
  log::info("[Mouse-Windows] Dual mode: long press detected after timer, trigger_source={}", source);
  if (app->gateway().request_start_recording(RecordingMode::PressHold, TriggerSource::Hook)) s.long_press_fired = true;
}

void MouseTriggers::reset_mouse_state() {
  {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (lk) {
      st_.pressed_buttons.reset();
      st_.long_press_fired = false;
      st_.press_started_at.reset();
      log::debug("[Mouse-Windows] State reset");
    }
  }
  log::info("[Mouse] Mouse state reset");
}

// --- monitor lifecycle -------------------------------------------------------

Status MouseTriggers::start_mouse_monitor(std::shared_ptr<TriggerApp> app, const MouseTriggerConfig& config,
                                          MouseMonitorMode mode) {
  log::debug("[Mouse] Initializing mouse monitor with config: {}, mode: {}", debug_form(config), to_string(mode));
  bool was_running;
  {
    std::lock_guard lk(mu_);
    was_running = st_.running && st_.running->load();
  }
  if (was_running) {
    log::warn("[Mouse-Windows] Monitor is already running, forcing restart");
    auto st = stop_mouse_hook();
    if (!st) return err("Failed to start mouse monitor: " + st.error());
    std::this_thread::sleep_for(pause_before_restart_);
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  log::debug("[Mouse-Windows] Starting monitor with config: {}", mouse_button_label(config));
  const bool actions = mode == MouseMonitorMode::TriggerAndObserve;
  std::vector<PointerButton> swallowable;
  if (actions) {
    for (auto b : {config.recording_button, config.freemode_button})
      if (b && swallowable_button(*b)) {
        auto pb = to_platform(*b);
        if (std::find(swallowable.begin(), swallowable.end(), pb) == swallowable.end()) swallowable.push_back(pb);
      }
  }
  {
    std::lock_guard lk(mu_);
    st_.app = app;
    activity_app_.store(app);
    st_.recording_button = config.recording_button;
    st_.freemode_button = config.freemode_button;
    st_.running = flag;
    st_.trigger_actions_enabled = actions;
  }
  flag->store(true);
  {
    std::lock_guard lk(threads_mu_);
    live_threads_.fetch_add(1);
    threads_.emplace_back([this, flag, swallowable] {
      hook_thread(flag, swallowable);
      live_threads_.fetch_sub(1);
    });
  }
  log::debug("[Mouse] Mouse monitor started successfully");
  return ok_status();
}

void MouseTriggers::hook_thread(RunningFlag running, std::vector<PointerButton> swallowable) {
  uint32_t tid = os_thread_id();
  {
    std::lock_guard lk(mu_);
    st_.hook_thread_id = tid;
  }
  auto opened = input_.open_pointer_hook(std::move(swallowable));
  if (!opened) {
    log::error("[Mouse-Windows] Failed to install hook: {}", opened.error());
  } else {
    std::shared_ptr<platform::PointerHookSession> session = std::move(*opened);
    log::info("[Mouse-Windows] Hook installed successfully (thread_id: {})", tid);
    {
      std::lock_guard lk(mu_);
      // A stop that came while the hook was being installed wins.
      if (running->load()) st_.hook = session;
    }
    if (running->load()) {
      bool ok = session->run([this](const PointerEvent& ev) { return on_pointer_event(ev); }, *running);
      if (!ok)
        log::debug("[Mouse-Windows] Message loop exiting (ret: -1)");
      else if (!running->load())
        log::debug("[Mouse-Windows] is_running flag is false, exiting");
    }
    std::lock_guard lk(mu_);
    if (st_.hook == session) {
      st_.hook.reset();
      log::info("[Mouse-Windows] Hook removed");
    }
  }
  std::unique_lock lk(mu_, std::try_to_lock);
  if (lk && st_.hook_thread_id == tid) st_.hook_thread_id.reset();
}

void MouseTriggers::join_threads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

Status MouseTriggers::stop_mouse_hook() {
  log::info("[Mouse-Windows] Stopping global monitor");
  std::optional<uint32_t> tid;
  {
    std::lock_guard lk(mu_);
    st_.running->store(false);
    tid = st_.hook_thread_id;
    if (auto hook = std::move(st_.hook)) {
      st_.hook.reset();
      hook->wake();
      log::info("[Mouse-Windows] Hook forcibly unhooked");
    }
    st_.recording_button.reset();
    st_.freemode_button.reset();
    st_.pressed_buttons.reset();
    st_.press_started_at.reset();
    st_.long_press_fired = false;
    st_.trigger_actions_enabled = true;
  }
  if (tid) log::debug("[Mouse-Windows] Sent WM_QUIT to thread {}", *tid);
  join_threads();
  std::this_thread::sleep_for(pause_after_stop_);
  return ok_status();
}

Status MouseTriggers::shutdown_mouse_monitor() {
  log::info("[Mouse] Stopping mouse monitor");
  auto st = stop_mouse_hook();
  if (!st) return err("Failed to stop mouse monitor: " + st.error());
  log::info("[Mouse] Mouse monitor stopped");
  return ok_status();
}

Status MouseTriggers::refresh_mouse_monitor(std::shared_ptr<TriggerApp> app,
                                            const std::optional<MouseMonitorPlan>& plan) {
  if (monitor_running_.load()) {
    DOVIZE_TRY(shutdown_mouse_monitor());
    monitor_running_ = false;
  }
  if (!plan) {
    log::info("[Mouse] Mouse monitor stopped; no trigger or Veziz Avovaz observation needed");
    return ok_status();
  }
  DOVIZE_TRY(start_mouse_monitor(
      std::move(app), plan->config,
      plan->trigger_actions_enabled ? MouseMonitorMode::TriggerAndObserve : MouseMonitorMode::ObserveOnly));
  monitor_running_ = true;
  log::info("[Mouse] Mouse monitor running flag set to true (trigger_actions_enabled={})",
            bool_text(plan->trigger_actions_enabled));
  return ok_status();
}

void MouseTriggers::init_mouse_monitor_at_setup(std::shared_ptr<TriggerApp> app,
                                                const std::optional<MouseMonitorPlan>& plan) {
  auto st = refresh_mouse_monitor(std::move(app), plan);
  if (st)
    log::debug("[Setup] Mouse monitor initialized successfully");
  else
    log::error("[Setup] Failed to initialize mouse monitor: {}", st.error());
}

Status MouseTriggers::stop_mouse_monitor() {
  DOVIZE_TRY(shutdown_mouse_monitor());
  monitor_running_ = false;
  log::info("[Mouse] Mouse monitor running flag set to false");
  return ok_status();
}

}  // namespace dovize::input
