#include "app/trigger_wiring.hpp"

#include "app/activity_wiring.hpp"

#include "agent/cancel.hpp"

#include "config/app_config.hpp"
#include "config/config_store.hpp"
#include "config/hotkey_validation.hpp"
#include "config/mouse_trigger.hpp"
#include "core/json/record.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "input/config_bridge.hpp"
#include "input/triggers.hpp"
#include "platform/linux/x11_focused_window.hpp"
#include "platform/linux/x11_global_input.hpp"
#include "recording/dictation.hpp"
#include "veziz_avovaz/observer.hpp"

#include <mutex>

namespace dovize::app {

namespace {

using commands::CommandContext;
using commands::Json;
using commands::RunMode;

using commands::must;

// The settings as the trigger side reads them, whether the state keeps them
// as a document or as the settings record.
[[maybe_unused]] config::AppConfig as_app_config(const nlohmann::json& doc) {
  auto parsed = config::app_config_from_str(doc.dump());
  return parsed ? std::move(*parsed) : config::default_app_config();
}
[[maybe_unused]] const config::AppConfig& as_app_config(const config::AppConfig& c) { return c; }

// Without a dictation session (no application state) a trigger starts
// nothing: every request is logged and a start is refused.
class LoggingGateway final : public input::RecordingGateway {
 public:
  bool request_start_recording(input::RecordingMode mode, input::TriggerSource source) override {
    log::info("[Triggers] Recording is not available: start request ignored (mode={}, source={})",
              input::to_string(mode), input::to_string(source));
    return false;
  }
  void request_stop_recording(input::TriggerSource source) override {
    log::info("[Triggers] Recording is not available: stop request ignored (source={})", input::to_string(source));
  }
  bool request_esc_cancel() override { return false; }
};

class ShellTriggerApp final : public input::TriggerApp {
 public:
  ShellTriggerApp(std::shared_ptr<config::AppState> state, std::shared_ptr<platform::FocusedWindowSource> focus,
                  std::shared_ptr<recording::Dictation> dictation, std::weak_ptr<platform::Shell> shell)
      : state_(std::move(state)),
        focus_(std::move(focus)),
        dictation_(std::move(dictation)),
        shell_(std::move(shell)) {}

  input::RecordingGateway& gateway() override {
    if (dictation_) return *dictation_;
    return gateway_;
  }
  bool is_recording() const override { return state_ && state_->is_recording->load(); }
  input::RecordingMode current_recording_mode() const override {
    return state_ ? state_->recording_mode->get() : input::RecordingMode::None;
  }
  std::string last_trigger_source() const override {
    if (state_) return state_->last_trigger_source->get();
    std::lock_guard lock(mu_);
    return last_source_;
  }
  void set_last_trigger_source(std::string source) override {
    if (state_) return state_->last_trigger_source->set(std::move(source));
    std::lock_guard lock(mu_);
    last_source_ = std::move(source);
  }
  bool key_injection_active() const override { return state_ && state_->is_injecting->load(); }
  input::TriggerSettings trigger_settings() const override {
    if (!state_) return input::trigger_settings_from(config::default_app_config());
    return input::trigger_settings_from(as_app_config(state_->config_copy()));
  }
  void cancel_on_esc() override {
    auto shell = shell_.lock();
    if (state_ && shell) (void)agent::cancel_on_esc(platform::AppHandle(shell), *state_);
  }
  void record_input_activity(uint8_t code) override { veziz_avovaz::record_input_activity(code); }
  void detect_enter_send() override {
    if (auto shell = shell_.lock()) app::detect_enter_send(platform::AppHandle(shell));
  }
  // The window that has the focus when a trigger fires (where the text goes).
  std::optional<input::FocusInfo> capture_focus_info() override {
    if (!focus_) return std::nullopt;
    auto window = focus_->foreground_window();
    if (!window) return std::nullopt;
    auto info = focus_->capture_focus_info(*window);
    if (info)
      log::debug("[Triggers] Focused window at trigger: {} ({})", info->app_name, info->window_class.value_or(""));
    return info;
  }

 private:
  std::shared_ptr<config::AppState> state_;
  std::shared_ptr<platform::FocusedWindowSource> focus_;
  std::shared_ptr<recording::Dictation> dictation_;
  std::weak_ptr<platform::Shell> shell_;
  LoggingGateway gateway_;
  mutable std::mutex mu_;
  std::string last_source_ = "unknown";
};

// The event source, the triggers over it and their application side.
struct TriggerRuntime {
  std::unique_ptr<platform::GlobalInput> input;
  std::shared_ptr<platform::FocusedWindowSource> focus;
  std::unique_ptr<input::Triggers> triggers;
  std::shared_ptr<input::TriggerApp> app;

  ~TriggerRuntime() {
    input::set_process_triggers(nullptr);
    triggers.reset();  // stops the monitors before their event source closes
    input.reset();
  }
};

// The managed slot through which the commands reach the triggers.
struct TriggerSlot {
  std::mutex mu;
  std::shared_ptr<TriggerRuntime> runtime;
  std::string error = "Keyboard and mouse triggers are not started";
};

// Releases the triggers when the application's run ends.
struct TriggerRelease {
  std::shared_ptr<TriggerSlot> slot;
  ~TriggerRelease() {
    std::shared_ptr<TriggerRuntime> rt;
    {
      std::lock_guard lock(slot->mu);
      rt = std::move(slot->runtime);
      slot->error = "Keyboard and mouse triggers are stopped";
    }
  }
};

Status start_input_monitors(StartupContext& ctx) {
  auto slot = std::make_shared<TriggerSlot>();
  ctx.app.manage<TriggerSlot>(slot);
  ctx.run_scoped.push_back(std::make_shared<TriggerRelease>(slot));  // built in place, not from a temporary

  auto source = ctx.app.state<GlobalInputSource>();
  Result<std::unique_ptr<platform::GlobalInput>> input = err(std::string());
  std::shared_ptr<platform::FocusedWindowSource> focus;
  if (source && source->open) {
    input = source->open();
    focus = source->focus;
  } else if (auto x11 = platform::x11::X11GlobalInput::open()) {
    input = std::unique_ptr<platform::GlobalInput>(std::move(*x11));
    if (auto record = platform::X11FocusedWindow::open())
      focus = std::move(*record);
    else
      log::warn("[Triggers] The focused window cannot be read: {}", record.error());
  } else {
    input = err(x11.error());
  }
  if (!input) {
    std::lock_guard lock(slot->mu);
    slot->error = "Keyboard and mouse triggers are unavailable: " + input.error();
    log::warn("[Triggers] {}; global hotkeys are off", slot->error);
    return {};
  }
  auto rt = std::make_shared<TriggerRuntime>();
  rt->input = std::move(*input);
  rt->triggers = std::make_unique<input::Triggers>(SystemClock::instance(), *rt->input);
  // The gateway's stop resets the hook and mouse states through these.
  input::set_process_triggers(rt->triggers.get());
  rt->focus = focus;
  rt->app = std::make_shared<ShellTriggerApp>(ctx.state, std::move(focus), ctx.app.state<recording::Dictation>(),
                                              ctx.app.shell_ptr());
  {
    std::lock_guard lock(slot->mu);
    slot->runtime = rt;
  }
  if (auto st = rt->triggers->start_input_monitors(rt->app); !st)
    log::warn("[Triggers] Failed to start the keyboard monitor: {}", st.error());
  return {};
}

using TriggerOp = Status (*)(TriggerRuntime&);

void add_trigger_command(commands::CommandTable& t, const char* name, TriggerOp op) {
  must(t.add(name, RunMode::task, {}, [op](CommandContext& c) -> Result<Json> {
    auto slot = c.state<TriggerSlot>();
    if (!slot) return err(std::string("Keyboard and mouse triggers are not started"));
    std::shared_ptr<TriggerRuntime> rt;
    {
      std::lock_guard lock(slot->mu);
      rt = slot->runtime;
      if (!rt) return err(slot->error);
    }
    DOVIZE_TRY(op(*rt));
    return Json(nullptr);
  }));
}

// The runtime of the triggers, or the reason there is none.
Result<std::shared_ptr<TriggerRuntime>> trigger_runtime(const CommandContext& c) {
  auto slot = c.state<TriggerSlot>();
  if (!slot) return err(std::string("Keyboard and mouse triggers are not started"));
  std::lock_guard lock(slot->mu);
  if (!slot->runtime) return err(slot->error);
  return slot->runtime;
}

Result<Json> validate_hotkey_config(CommandContext& c) {
  auto settings = config::app_config_from_value(json::Value(c.value("config")));
  if (!settings) return err(c.invalid_arg("config", settings.error()));
  DOVIZE_TRY(config::validate_hotkey_pair(settings->hotkey));
  return Json(nullptr);
}

// Saves the switch (the buttons are always the middle one when enabling; the
// page's record only has to be well formed), then brings the mouse monitor in
// line with the saved settings.
Result<Json> update_mouse_config(CommandContext& c) {
  const bool enabled = c.boolean("enabled");
  if (auto page_record = json::from_value<config::MouseTriggerConfig>(json::Value(c.value("config"))); !page_record)
    return err(c.invalid_arg("config", page_record.error()));
  auto state = c.state<config::AppState>();
  if (!state) return err(std::string("Application state is not ready"));

  DOVIZE_TRY_ASSIGN(auto saved, config::update_config(*state, "mouse_trigger.update", [enabled](config::AppConfig& s) {
                      s.enable_mouse_trigger = enabled;
                      if (enabled)
                        s.mouse_trigger = config::MouseTriggerConfig{std::nullopt, config::MouseButton::kMiddle,
                                                                     config::MouseButton::kMiddle};
                      else
                        s.mouse_trigger = std::nullopt;
                    }));

  auto rt = trigger_runtime(c);
  if (!rt) {
    // No event source: nothing runs that would have to stop; a monitor that
    // is wanted cannot start.
    if (input::mouse_monitor_plan(input::trigger_settings_from(saved))) return err(rt.error());
    log::info("[Mouse] Mouse monitor stopped; no trigger or Veziz Avovaz observation needed");
    return Json(nullptr);
  }
  DOVIZE_TRY((*rt)->triggers->refresh_mouse_monitor((*rt)->app));
  return Json(nullptr);
}

// Starts the mouse monitor when the live settings want it. Without an event
// source that is an error only when the monitor is wanted.
Result<Json> init_mouse_monitor(CommandContext& c) {
  auto rt = trigger_runtime(c);
  if (rt) {
    DOVIZE_TRY((*rt)->triggers->init_mouse_monitor((*rt)->app));
    return Json(nullptr);
  }
  auto state = c.state<config::AppState>();
  const auto settings = state ? state->config_copy() : config::default_app_config();
  if (input::mouse_monitor_plan(input::trigger_settings_from(settings))) return err(rt.error());
  log::info("[Mouse] Mouse trigger and Veziz Avovaz observation are not enabled");
  return Json(nullptr);
}

}  // namespace

void register_trigger_commands(commands::CommandTable& t) {
  must(t.add("validate_hotkey_config", RunMode::task, {commands::arg::required("config", commands::ArgType::any)},
             validate_hotkey_config));
  must(t.add("update_mouse_config", RunMode::task,
             {commands::arg::required("enabled", commands::ArgType::boolean),
              commands::arg::required("config", commands::ArgType::any)},
             update_mouse_config));
  must(t.add("get_last_trigger_source", RunMode::inline_mode, {}, [](CommandContext& c) -> Result<Json> {
    auto state = c.state<config::AppState>();
    return Json(state ? state->last_trigger_source->get() : std::string("unknown"));
  }));
  add_trigger_command(t, "init_keyboard_monitor",
                      [](TriggerRuntime& r) { return r.triggers->init_keyboard_monitor(r.app); });
  add_trigger_command(t, "restart_keyboard_monitor",
                      [](TriggerRuntime& r) { return r.triggers->restart_keyboard_monitor(r.app); });
  add_trigger_command(t, "pause_global_hotkeys", [](TriggerRuntime& r) { return r.triggers->pause_global_hotkeys(); });
  add_trigger_command(t, "resume_global_hotkeys",
                      [](TriggerRuntime& r) { return r.triggers->resume_global_hotkeys(r.app); });
  add_trigger_command(t, "start_hotkey_recording",
                      [](TriggerRuntime& r) { return r.triggers->start_hotkey_recording(); });
  add_trigger_command(t, "stop_hotkey_recording",
                      [](TriggerRuntime& r) { return r.triggers->stop_hotkey_recording(); });
  must(t.add("init_mouse_monitor", RunMode::task, {}, init_mouse_monitor));
  add_trigger_command(t, "stop_mouse_monitor", [](TriggerRuntime& r) { return r.triggers->stop_mouse_monitor(); });
}

namespace {
std::shared_ptr<TriggerRuntime> running_triggers(const platform::AppHandle& app) {
  auto slot = app.state<TriggerSlot>();
  if (!slot) return nullptr;
  std::lock_guard lock(slot->mu);
  return slot->runtime;
}
}  // namespace

std::optional<FocusInfo> foreground_focus_info(const platform::AppHandle& app) {
  auto rt = running_triggers(app);
  if (!rt) return std::nullopt;
  if (rt->focus)
    if (auto window = rt->focus->foreground_window())
      if (auto info = rt->focus->capture_focus_info(*window)) return info;
  return rt->triggers->keyboard().get_cached_focus_info();
}

bool remove_keyboard_monitor(const platform::AppHandle& app) {
  auto rt = running_triggers(app);
  if (!rt) return false;
  rt->triggers->remove_keyboard_monitor();
  return true;
}

std::optional<Status> start_keyboard_monitor(const platform::AppHandle& app) {
  auto rt = running_triggers(app);
  if (!rt) return std::nullopt;
  return rt->triggers->start_keyboard_monitor(rt->app);
}

std::optional<Status> apply_mouse_monitor_mode(const platform::AppHandle& app) {
  auto rt = running_triggers(app);
  if (!rt) return std::nullopt;
  return rt->triggers->refresh_mouse_monitor(rt->app);
}

void register_trigger_startup_steps(StartupHook& hook) {
  hook.add(StartupSlot::input_monitors, "input monitors", start_input_monitors);
}

}  // namespace dovize::app
