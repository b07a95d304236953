#include "app/settings_commands.hpp"

#include "config/app_state.hpp"
#include "config/config_merge.hpp"
#include "config/config_store.hpp"
#include "config/hotkey_validation.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "input/config_bridge.hpp"
#include "input/mouse_triggers.hpp"
#include "input/trigger_slot.hpp"
#include "net/shared_clients.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace dovize::app {

namespace {

using commands::ArgType;
using commands::CommandContext;
using commands::Json;
using commands::RunMode;
namespace arg = commands::arg;

std::optional<net::ProxySettings> proxy_settings(const std::optional<config::NetworkSettings>& network) {
  if (!network) return std::nullopt;
  return net::ProxySettings{network->proxy_mode, network->proxy_url};
}

class LiveFollowUps final : public SettingsFollowUps {
 public:
  explicit LiveFollowUps(platform::AppHandle app) : app_(std::move(app)) {}

  Status check_proxy(const std::optional<config::NetworkSettings>& network) override {
    return net::http_clients().validate_proxy_settings(proxy_settings(network));
  }
  Status apply_proxy(const std::optional<config::NetworkSettings>& network) override {
    return net::http_clients().apply_proxy_mode(proxy_settings(network));
  }
  void remove_keyboard_hook() override {
    if (auto state = app_.state<config::AppState>()) config::release_keyboard_hook(*state);
    triggers_running_ = input::remove_keyboard_monitor(app_);
  }
  void pause(std::chrono::milliseconds d) override {
    if (triggers_running_) std::this_thread::sleep_for(d);
  }
  Status start_keyboard_monitor() override {
    auto started = input::start_keyboard_monitor(app_);
    if (!started) {
      log::info("[Keyboard] Global triggers are not running; the saved hotkeys apply when they start");
      return {};
    }
    return *started;
  }
  Status apply_mouse_monitor_mode() override {
    auto applied = input::apply_mouse_monitor_mode(app_);
    if (!applied) {
      log::info(
          "[Mouse] Global triggers are not running; the mouse monitor follows the saved settings when they start");
      return {};
    }
    return *applied;
  }

 private:
  platform::AppHandle app_;
  bool triggers_running_ = false;
};

bool same_capture_mode(const std::optional<input::MouseMonitorPlan>& a,
                       const std::optional<input::MouseMonitorPlan>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  if (a->trigger_actions_enabled != b->trigger_actions_enabled) return false;
  // Observation alone does not look at the trigger buttons.
  if (!a->trigger_actions_enabled) return true;
  return a->config.recording_button == b->config.recording_button &&
         a->config.freemode_button == b->config.freemode_button;
}

using commands::must;

}  // namespace

std::shared_ptr<SettingsFollowUps> live_settings_follow_ups(const platform::AppHandle& app) {
  return std::make_shared<LiveFollowUps>(app);
}

bool keyboard_hotkeys_changed(const config::AppConfig& a, const config::AppConfig& b) {
  const auto& x = a.hotkey;
  const auto& y = b.hotkey;
  return x.recording_hotkey != y.recording_hotkey || x.freemode_hotkey != y.freemode_hotkey ||
         x.windows_recording_key != y.windows_recording_key || x.windows_freemode_key != y.windows_freemode_key ||
         x.unified_hotkey_mode != y.unified_hotkey_mode || x.unified_hotkey != y.unified_hotkey ||
         x.short_press_action != y.short_press_action || x.long_press_action != y.long_press_action;
}

bool mouse_monitor_mode_changed(const config::AppConfig& a, const config::AppConfig& b) {
  return !same_capture_mode(input::mouse_monitor_plan(input::trigger_settings_from(a)),
                            input::mouse_monitor_plan(input::trigger_settings_from(b)));
}

Status save_config(const config::AppState& state, const config::AppConfig& incoming, const std::string& source,
                   SettingsFollowUps& follow_ups) {
  config::MergeChecks checks;
  checks.validate_hotkeys = config::validate_hotkey_pair;
  checks.check_network = [&](const std::optional<config::NetworkSettings>& n) { return follow_ups.check_proxy(n); };
  DOVIZE_TRY_ASSIGN(auto merged, config::merge_incoming_config(state, incoming, source, checks));
  const auto& previous = merged.previous;
  const auto& saved = merged.saved;

  if (config::network_section_changed(previous.network, saved.network)) {
    if (auto st = follow_ups.apply_proxy(saved.network); !st)
      return err(error_to_string("网络代理配置应用失败: {}", "Failed to apply network proxy settings: {}", st.error()));
  }
  if (keyboard_hotkeys_changed(previous, saved)) {
    follow_ups.remove_keyboard_hook();
    follow_ups.pause(kKeyboardRestartPause);
    if (auto st = follow_ups.start_keyboard_monitor(); !st)
      return err("Failed to start keyboard monitor: " + st.error());
  }
  if (mouse_monitor_mode_changed(previous, saved)) DOVIZE_TRY(follow_ups.apply_mouse_monitor_mode());
  return {};
}

void register_settings_commands(commands::CommandTable& t) {
  must(t.add("save_config", RunMode::task,
             {arg::managed<config::AppState>("state"), arg::required("config", ArgType::any),
              arg::optional("source", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               auto incoming = config::app_config_from_value(json::Value(c.value("config")));
               if (!incoming) return err(c.invalid_arg("config", incoming.error()));
               auto follow_ups = c.state<SettingsFollowUps>();
               if (!follow_ups) follow_ups = live_settings_follow_ups(c.app());
               DOVIZE_TRY(save_config(*c.state<config::AppState>(), *incoming,
                                      c.opt_str("source").value_or(kDefaultSaveSource), *follow_ups));
               return Json(nullptr);
             }));
}

}  // namespace dovize::app
