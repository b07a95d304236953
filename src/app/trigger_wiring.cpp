#include "app/trigger_wiring.hpp"

#include "config/app_config.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "input/config_bridge.hpp"
#include "input/triggers.hpp"
#include "platform/linux/x11_global_input.hpp"

#include <mutex>

namespace dovize::app {

namespace {

using commands::CommandContext;
using commands::Json;
using commands::RunMode;

void must(Status st) {
  if (!st) {
    log::error("[Commands] {}", st.error());
    std::abort();  // a table that cannot be built is a programming error
  }
}

// The settings as the trigger side reads them, whether the state keeps them
// as a document or as the settings record.
[[maybe_unused]] config::AppConfig as_app_config(const nlohmann::json& doc) {
  auto parsed = config::app_config_from_str(doc.dump());
  return parsed ? std::move(*parsed) : config::default_app_config();
}
[[maybe_unused]] const config::AppConfig& as_app_config(const config::AppConfig& c) { return c; }

// Until the dictation session exists a trigger starts nothing: every request
// is logged and a start is refused.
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
  explicit ShellTriggerApp(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  input::RecordingGateway& gateway() override { return gateway_; }
  bool is_recording() const override { return false; }
  input::RecordingMode current_recording_mode() const override { return input::RecordingMode::None; }
  std::string last_trigger_source() const override {
    std::lock_guard lock(mu_);
    return last_source_;
  }
  void set_last_trigger_source(std::string source) override {
    std::lock_guard lock(mu_);
    last_source_ = std::move(source);
  }
  bool key_injection_active() const override { return false; }
  input::TriggerSettings trigger_settings() const override {
    if (!state_) return input::trigger_settings_from(config::default_app_config());
    return input::trigger_settings_from(as_app_config(state_->config_copy()));
  }
  void cancel_on_esc() override {}
  void record_input_activity(uint8_t) override {}
  void detect_enter_send() override {}
  std::optional<input::FocusInfo> capture_focus_info() override { return std::nullopt; }

 private:
  std::shared_ptr<AppState> state_;
  LoggingGateway gateway_;
  mutable std::mutex mu_;
  std::string last_source_;
};

// The event source, the triggers over it and their application side.
struct TriggerRuntime {
  std::unique_ptr<platform::GlobalInput> input;
  std::unique_ptr<input::Triggers> triggers;
  std::shared_ptr<input::TriggerApp> app;

  ~TriggerRuntime() {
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
  ctx.run_scoped.push_back(std::make_shared<TriggerRelease>(TriggerRelease{slot}));

  auto input = platform::x11::X11GlobalInput::open();
  if (!input) {
    std::lock_guard lock(slot->mu);
    slot->error = "Keyboard and mouse triggers are unavailable: " + input.error();
    log::warn("[Triggers] {}; global hotkeys are off", slot->error);
    return {};
  }
  auto rt = std::make_shared<TriggerRuntime>();
  rt->input = std::move(*input);
  rt->triggers = std::make_unique<input::Triggers>(SystemClock::instance(), *rt->input);
  rt->app = std::make_shared<ShellTriggerApp>(ctx.state);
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

}  // namespace

void register_trigger_commands(commands::CommandTable& t) {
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
  add_trigger_command(t, "init_mouse_monitor",
                      [](TriggerRuntime& r) { return r.triggers->init_mouse_monitor(r.app); });
  add_trigger_command(t, "stop_mouse_monitor", [](TriggerRuntime& r) { return r.triggers->stop_mouse_monitor(); });
}

void register_trigger_startup_steps(StartupHook& hook) {
  hook.add(StartupSlot::input_monitors, "input monitors", start_input_monitors);
}

}  // namespace dovize::app
