// The microphone choice, the level meter and the device monitor of the
// settings pages: moving the capture thread to a chosen device and saving the
// choice, reverting a vanished fixed device to the automatic choice, starting
// or stopping the capture thread's level reports ("real-time-volume"), and
// raising or lowering the device monitor's flag.
#pragma once

#include "config/app_state.hpp"
#include "commands/command_table.hpp"
#include "core/result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovize::audio {

class AppHooks;
class AudioThread;

struct DeviceControl {
  std::shared_ptr<config::AppState> state;
  // A new capture thread on the device (none = the automatic choice).
  std::function<Result<std::unique_ptr<AudioThread>>(const std::optional<std::string>&)> create_thread;
  // Where the capture thread sends its level events.
  std::shared_ptr<AppHooks> hooks;
};

// Switches a live capture thread (a dead one is dropped), then saves
// `device_id` unchanged as `audio_device` with the source "audio.device_select".
Status set_audio_device(const DeviceControl& control, const std::string& device_id);

// "system", "default" (the setting) or a device id.
Status start_volume_monitoring(const DeviceControl& control, const std::string& device_id);
Status stop_volume_monitoring(const DeviceControl& control);

// Under the settings-save lock: when `audio_device` is still `lost_device`,
// saves "system" with `source` and returns the new settings; otherwise fails
// with "audio_device_changed" and saves nothing.
Result<config::AppConfig> on_fixed_device_lost(const config::AppState& state, std::string_view source,
                                               const std::string& lost_device);

// `set_audio_device`, `start_volume_monitoring` and `stop_volume_monitoring`
// on the managed DeviceControl; `start_device_monitoring` and
// `stop_device_monitoring` on the managed DeviceMonitor.
void register_commands(commands::CommandTable& table);

}  // namespace dovize::audio
