// Settings follow-ups that only report what a save asked of them. The proxy
// check uses the real proxy rules; each step can be made to fail.
#pragma once

#include "app/settings_commands.hpp"
#include "net/proxy.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dovize::testing {

// Each override records its step before it returns a result, so a step that fails still shows in
// steps().
class RecordingFollowUps final : public app::SettingsFollowUps {
 public:
  // Steps: "check_proxy <mode>", "apply_proxy <mode>", "remove_keyboard_hook",
  // "pause <ms>", "start_keyboard_monitor", "apply_mouse_monitor_mode".
  explicit RecordingFollowUps(std::function<void(const std::string&)> sink = nullptr) : sink_(std::move(sink)) {}

  // An empty value lets the step succeed. These are read without the lock, so set them before the
  // code under test runs.
  std::optional<std::string> apply_proxy_error;
  std::optional<std::string> start_keyboard_error;
  std::optional<std::string> mouse_error;

  std::vector<std::string> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }

  Status check_proxy(const std::optional<config::NetworkSettings>& network) override {
    record("check_proxy " + mode_of(network));
    std::optional<net::ProxySettings> p;
    // Absent settings are passed on as absent, so the real rules decide that case too.
    if (network) p = net::ProxySettings{network->proxy_mode, network->proxy_url};
    auto mode = net::proxy_from_settings(p);
    if (!mode) return err(mode.error());
    return {};
  }
  Status apply_proxy(const std::optional<config::NetworkSettings>& network) override {
    record("apply_proxy " + mode_of(network));
    return fail_with(apply_proxy_error);
  }
  void remove_keyboard_hook() override { record("remove_keyboard_hook"); }
  // Returns at once without sleeping; the requested length shows only in the step text.
  void pause(std::chrono::milliseconds d) override { record("pause " + std::to_string(d.count())); }
  Status start_keyboard_monitor() override {
    record("start_keyboard_monitor");
    return fail_with(start_keyboard_error);
  }
  Status apply_mouse_monitor_mode() override {
    record("apply_mouse_monitor_mode");
    return fail_with(mouse_error);
  }

 private:
  // Tells missing settings ("absent") from settings without a mode ("unset").
  static std::string mode_of(const std::optional<config::NetworkSettings>& n) {
    if (!n) return "absent";
    return n->proxy_mode.value_or("unset");
  }
  static Status fail_with(const std::optional<std::string>& e) { return e ? Status(err(*e)) : Status{}; }
  void record(const std::string& step) {
    {
      std::lock_guard lock(mu_);
      steps_.push_back(step);
    }
    // Called after the lock is released, so a sink may call steps() without deadlock and will find
    // this step already in the list.
    if (sink_) sink_(step);
  }

  std::function<void(const std::string&)> sink_;
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

}  // namespace dovize::testing
