#include "audio/watchdog.hpp"

#include <thread>

#include "core/log.hpp"

namespace dovize::audio {

namespace {
// A recording ends after five minutes, with a warning one minute before; the
// watchdog counts whole seconds.
constexpr std::chrono::seconds kRecordingLimit{300};
constexpr std::chrono::seconds kWarningAt{240};
}  // namespace

void recording_duration_watchdog(std::shared_ptr<std::atomic<bool>> is_recording, AppHooksPtr app,
                                 WatchdogTiming timing) {
  // The thread is detached and may still be asleep while the process exits
  // and its static objects (the shared system clock among them) are
  // destroyed: without an injected clock it reads the steady clock itself.
  const Clock* injected = timing.clock == &SystemClock::instance() ? nullptr : timing.clock;
  auto now = [injected] { return injected ? injected->now() : std::chrono::steady_clock::now(); };
  auto sleep = timing.sleep ? timing.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const auto start = now();
  bool warned = false;
  while (true) {
    if (!is_recording->load()) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - start).count();
    if (elapsed >= kWarningAt.count() && !warned) {
      log::info("[Audio] Recording duration warning: 1 minute remaining");
      if (app) {
        auto st = app->emit("recording-warning", nullptr);
        if (st.ok())
          log::info("[Audio] Sent recording-warning event");
        else
          log::error("[Audio] Failed to send recording-warning: {}", st.error());
      }
      warned = true;
    }
    if (elapsed < kRecordingLimit.count()) {
      sleep(std::chrono::milliseconds(100));
      continue;
    }
    if (!app) return;
    if (app->is_recording()) {
      log::info("[Audio] Recording duration limit reached, auto-stopping");
      auto st = app->emit("recording-limit-reached", nullptr);
      if (st.ok())
        log::info("[Audio] Sent recording-limit-reached event");
      else
        log::error("[Audio] Failed to send recording-limit-reached: {}", st.error());
    } else {
      log::info("[Audio] Recording already stopped globally, skipping limit-reached event");
    }
    return;
  }
}

}  // namespace dovize::audio
