#include "app/trigger_wiring.hpp"

#include "app/activity_wiring.hpp"

#include "agent/cancel.hpp"

#include "config/app_config.hpp"
#include "config/app_state.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "input/config_bridge.hpp"
#include "input/trigger_slot.hpp"
#include "input/triggers.hpp"
#include "platform/linux/x11_focused_window.hpp"
#include "platform/linux/x11_global_input.hpp"
#include "recording/dictation.hpp"
#include "veziz_avovaz/observer.hpp"

#include <mutex>

namespace dovize::app {

namespace {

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

// Releases the triggers when the application's run ends.
struct TriggerRelease {
  std::shared_ptr<input::TriggerSlot> slot;
  ~TriggerRelease() {
    std::shared_ptr<input::TriggerRuntime> rt;
    {
      std::lock_guard lock(slot->mu);
      rt = std::move(slot->runtime);
      slot->error = "Keyboard and mouse triggers are stopped";
    }
  }
};

Status start_input_monitors(StartupContext& ctx) {
  auto slot = std::make_shared<input::TriggerSlot>();
  ctx.app.manage<input::TriggerSlot>(slot);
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
  auto rt = std::make_shared<input::TriggerRuntime>();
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

}  // namespace

void register_trigger_startup_steps(StartupHook& hook) {
  hook.add(StartupSlot::input_monitors, "input monitors", start_input_monitors);
}

}  // namespace dovize::app
