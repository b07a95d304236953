// Keeping the microphone choice in step with the plugged-in devices: the
// start-up pre-warm of the automatic choice ("audio-device-prewarm") and the
// topology watcher ("auto-topology-watcher") that asks the capture thread to
// rebind when the device set changed, or reverts a fixed device that has gone
// (from a listing that succeeded: a failed one changes nothing).
//
// Wiring in the start-up hook:
//   auto prewarm = dispatch_device_prewarm(catalogue, settings.audio_device);
//   ... prepare the overlay ...
//   if (prewarm) await_device_prewarm(*prewarm);          // at most 300 ms
//   ... start the keyboard monitor ...
//   DOVIZE_TRY_ASSIGN(auto watcher, spawn_topology_watcher(deps));  // near the end,
//   ... kept until the run ends
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "audio/audio_devices.hpp"
#include "audio/audio_thread.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"

namespace dovize::audio {

inline constexpr std::chrono::milliseconds kPrewarmWait{300};

// The fingerprint of the present input devices, computed like the automatic
// choice's (device_set_fingerprint over the stable ids); an enumeration
// failure counts as no devices.
uint64_t audio_topology_fingerprint(platform::AudioHost& host);

using PrewarmChannel = BoundedChannel<std::monostate>;

// Body of the pre-warm thread: runs the automatic choice once, logs it and
// sends one completion. The channel is closed when the routine ends, so a
// receiver that finds it closed and empty knows the thread ended early.
void prewarm_audio_devices(DeviceCatalogue& catalogue, const std::shared_ptr<PrewarmChannel>& done);

// True when the setting asks for the automatic device (absent or exactly "system").
bool wants_prewarm(const std::optional<std::string>& audio_device);

struct PrewarmHandle {
  std::shared_ptr<PrewarmChannel> done;
  // The thread, joined when the last copy of this goes: a run keeps it to
  // its end, so that a pre-warm the start stopped waiting for still ends
  // before the run returns.
  std::shared_ptr<void> thread;
};

// Starts the "audio-device-prewarm" thread when the setting asks for the
// automatic device; nothing otherwise.
std::optional<PrewarmHandle> dispatch_device_prewarm(std::shared_ptr<DeviceCatalogue> catalogue,
                                                     const std::optional<std::string>& audio_device);

// Waits for the pre-warm at most `limit` and logs the outcome.
void await_device_prewarm(PrewarmHandle& handle, std::chrono::milliseconds limit = kPrewarmWait);

struct TopologyWatcherDeps {
  std::shared_ptr<DeviceCatalogue> catalogue;
  // Whether the application state is installed yet.
  std::function<bool()> has_app_state = [] { return true; };
  // Runs `fn` under the lock of the dictation session's audio-thread slot,
  // with the thread or null when there is none.
  std::function<void(const std::function<void(AudioThread*)>&)> with_audio_thread;
  // The live settings' `audio_device`.
  std::function<std::optional<std::string>()> read_audio_device;
  // The application state's recording flag.
  std::function<bool()> is_recording;
  // The dictation session's revert of a lost fixed device; its error
  // "audio_device_changed" means the setting changed meanwhile.
  std::function<Status(const std::string& source, const std::string& device)> on_fixed_device_lost;
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
  std::chrono::milliseconds interval{2000};
};

class TopologyWatcher {
 public:
  explicit TopologyWatcher(TopologyWatcherDeps deps) : deps_(std::move(deps)) {}
  // One pass (without the wait that precedes it in the thread).
  void run_pass();
  uint64_t last_fixed_fingerprint() const { return last_fixed_; }

 private:
  TopologyWatcherDeps deps_;
  uint64_t last_fixed_ = 0;
  bool listing_failed_ = false;  // the last pass's listing failed (logged once)
};

// Starts the "auto-topology-watcher" thread: a pass every interval, the wait
// first, until what it returns goes; then the wait ends at once, and the
// pass under way, if any, is waited for.
[[nodiscard]] Result<std::shared_ptr<void>> spawn_topology_watcher(TopologyWatcherDeps deps);

}  // namespace dovize::audio
