// The recording-length watchdog: warns one minute before the 5-minute limit
// and again at the limit. It stops nothing itself.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "audio/app_hooks.hpp"
#include "core/clock.hpp"

namespace dovize::audio {

struct WatchdogTiming {
  const Clock* clock = &SystemClock::instance();
  // Sleeps one polling interval (100 ms); tests advance a fake clock instead.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Runs until `is_recording` is found clear or the 300-second mark is handled.
void recording_duration_watchdog(std::shared_ptr<std::atomic<bool>> is_recording, AppHooksPtr app,
                                 WatchdogTiming timing = {});

}  // namespace dovize::audio
