/*
 * Carries the settings pages' microphone commands to the capture thread and the stored
 * configuration. Each command handler fetches the managed `DeviceControl`, and the functions
 * behind it reach the thread through `audio_thread->with`, which hands them the slot holding the
 * thread. That slot may be empty or hold a thread that has ended, so switching and starting the
 * meter check for both before sending. Only starting the meter creates a thread; switching without
 * one just saves the choice. A lost fixed device changes the configuration alone and sends nothing
 * to the thread.
 */
#include "audio/device_commands.hpp"

#include "audio/app_hooks.hpp"
#include "audio/audio_thread.hpp"
#include "audio/device_monitor.hpp"
#include "config/config_store.hpp"
#include "core/log.hpp"

namespace dovize::audio {

namespace {

using commands::CommandContext;
using commands::Json;
using commands::must;
using commands::RunMode;

// Maps both spellings of the automatic choice, the empty string and "system", to no device; other
// text passes through as a device id.
std::optional<std::string> switch_target(const std::string& device_id) {
  if (device_id.empty() || device_id == "system") return std::nullopt;
  return device_id;
}

std::string display(const std::optional<std::string>& device) { return device ? *device : std::string("system"); }

}  // namespace

// The thread is switched before the choice is saved, so a failed send returns early and leaves the
// stored setting as it was.
Status set_audio_device(const DeviceControl& control, const std::string& device_id) {
  log::info("[SetDevice] Setting device: {}", device_id);
  const auto target = switch_target(device_id);
  auto& state = *control.state;
  DOVIZE_TRY(state.audio_thread->with([&](std::shared_ptr<AudioThread>& thread) -> Status {
    // Having no capture thread counts as success: there is nothing to switch, and the choice is
    // still saved below.
    if (!thread) return {};
    if (thread->has_ended()) {
      log::warn("[SetDevice] AudioThread dead, clearing");
      thread.reset();
      return {};
    }
    return thread->send(cmd::SwitchDevice{target});
  }));
  // Saves the caller's text, not `target`, so "system" is stored as "system" and not as an absent
  // value.
  auto saved =
      config::update_config(state, "audio.device_select", [&](config::AppConfig& c) { c.audio_device = device_id; });
  if (!saved) return std::move(saved).take_error();
  return {};
}

// An empty `device` stands for the automatic choice from here on. If the setting holds "mic-1",
// "default" resolves to "mic-1"; if the setting is unset or "system", `device` stays empty.
Status start_volume_monitoring(const DeviceControl& control, const std::string& device_id) {
  log::debug("[VolumeMonitoring] Starting for device: {}", device_id);
  auto& state = *control.state;
  std::optional<std::string> device;
  if (device_id == "default") {
    auto chosen = state.config_copy().audio_device;
    if (chosen && *chosen != "system") device = std::move(chosen);
  } else if (device_id != "system") {
    device = device_id;
  }
  log::debug("[VolumeMonitoring] Resolved device: {}", display(device));
  return state.audio_thread->with([&](std::shared_ptr<AudioThread>& thread) -> Status {
    // An ended thread is dropped first so that the next check sees an empty slot and builds a
    // replacement.
    if (thread && thread->has_ended()) {
      log::warn("[VolumeMonitoring] AudioThread dead, will recreate");
      thread.reset();
    }
    if (!thread) {
      auto created = control.create_thread(device);
      // On failure the slot stays empty, so a later start tries to create the thread again.
      if (!created) return err("Failed to create AudioThread: " + created.error());
      thread = std::move(*created);
    }
    // During a recording the device is left alone, since a switch would disturb the audio being
    // captured; only the meter is turned on.
    if (!state.is_recording->load()) {
      bool switch_device = device.has_value();
      // A named device is sent each time. For the automatic choice a switch is needed only if the
      // thread was last asked for a specific device or its stream must be rebound: a last request
      // of "mic-1" leads to a switch, while "system" with no rebind pending does not.
      if (!device) {
        auto current = thread->requested_device();
        switch_device = (current && *current != "system") || thread->needs_rebind();
      }
      if (switch_device) {
        if (auto st = thread->send(cmd::SwitchDevice{device}); !st) return err("Failed to set device: " + st.error());
      }
    }
    if (auto st = thread->send(cmd::StartVolumeMonitoring{control.hooks, display(device)}); !st)
      return err("Failed to start monitoring: " + st.error());
    log::debug("[VolumeMonitoring] Started successfully");
    return {};
  });
}

// With no capture thread there is no meter to stop, so the call succeeds without creating one.
Status stop_volume_monitoring(const DeviceControl& control) {
  log::debug("[VolumeMonitoring] Stopping");
  DOVIZE_TRY(control.state->audio_thread->with([&](std::shared_ptr<AudioThread>& thread) -> Status {
    if (!thread) return {};
    if (auto st = thread->send(cmd::StopVolumeMonitoring{}); !st)
      return err("Failed to stop monitoring: " + st.error());
    return {};
  }));
  log::debug("[VolumeMonitoring] Stopped successfully");
  return {};
}

Result<config::AppConfig> on_fixed_device_lost(const config::AppState& state, std::string_view source,
                                               const std::string& lost_device) {
  // Held from the comparison to the replacement, so a device chosen by another holder of this lock
  // can't slip in between and be overwritten with "system".
  std::lock_guard store(config::config_store_lock());
  const config::AppConfig old = state.config_copy();
  if (!old.audio_device || *old.audio_device != lost_device) return err("audio_device_changed");
  log::info("[TopologyWatcher] Fixed device '{}' disconnected, reverting to auto", lost_device);
  config::AppConfig next = old;
  next.audio_device = std::string("system");
  // Persisting comes first: if it fails, the function returns and the configuration in memory
  // keeps the old device.
  DOVIZE_TRY(config::persist_config(source, &old, next));
  state.replace_config(next);
  return next;
}

void register_commands(commands::CommandTable& t) {
  // The lookup happens when a command runs, not at registration, so a missing `DeviceControl`
  // becomes an error of that one call.
  auto control = [](CommandContext& c) -> Result<std::shared_ptr<DeviceControl>> {
    auto dc = c.state<DeviceControl>();
    if (!dc || !dc->state) return err(std::string("Audio devices are not available"));
    return dc;
  };
  const auto device_arg = commands::arg::required("deviceId", commands::ArgType::string);
  must(t.add("set_audio_device", RunMode::task, {device_arg}, [control](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto dc, control(c));
    DOVIZE_TRY(set_audio_device(*dc, c.str("deviceId")));
    return Json(nullptr);
  }));
  must(t.add("start_volume_monitoring", RunMode::task, {device_arg}, [control](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto dc, control(c));
    DOVIZE_TRY(start_volume_monitoring(*dc, c.str("deviceId")));
    return Json(nullptr);
  }));
  must(t.add("stop_volume_monitoring", RunMode::task, {}, [control](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto dc, control(c));
    DOVIZE_TRY(stop_volume_monitoring(*dc));
    return Json(nullptr);
  }));
  // Unlike the commands above, the two monitor commands answer with success when no
  // `DeviceMonitor` is managed.
  must(t.add("start_device_monitoring", RunMode::inline_mode, {}, [](CommandContext& c) -> Result<Json> {
    if (auto monitor = c.state<DeviceMonitor>()) monitor->start();
    return Json(nullptr);
  }));
  must(t.add("stop_device_monitoring", RunMode::inline_mode, {}, [](CommandContext& c) -> Result<Json> {
    if (auto monitor = c.state<DeviceMonitor>()) monitor->stop();
    return Json(nullptr);
  }));
}

}  // namespace dovize::audio
