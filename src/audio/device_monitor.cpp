/*
 * Runs a background thread that polls the input devices and broadcasts the list when it changes.
 * `start` raises the flag and gives its thread a new generation number; `stop` lowers the flag and
 * advances the number, so the older thread ends even if another start follows at once. `mu_`
 * guards the generation, the closing mark and the worker list, while enumeration, broadcasting and
 * joins happen outside it. Ended threads are joined by a later `start` or by `shutdown`.
 */
#include "audio/device_monitor.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <iterator>

namespace dovize::audio {

DeviceMonitor::DeviceMonitor(DeviceMonitorDeps deps) : deps_(std::move(deps)) {}

DeviceMonitor::~DeviceMonitor() { shutdown(); }

// The workers are moved out under the lock but joined without it, because a monitor needs `mu_` to
// notice `closing_` and end. A second call finds an empty list and returns.
void DeviceMonitor::shutdown() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    workers = std::move(workers_);
  }
  cv_.notify_all();
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

void DeviceMonitor::start() {
  log::debug("[Device Monitor] Starting device monitoring from frontend request");
  bool expected = false;
  // The exchange lets just one of several simultaneous starts go on.
  if (!flag_.compare_exchange_strong(expected, true)) {
    log::debug("[Device Monitor] Already running, skipping");
    return;
  }
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    // Monitors told to end earlier that have ended are joined here.
    auto it = std::partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); });
    std::move(it, workers_.end(), std::back_inserter(finished));
    workers_.erase(it, workers_.end());
    // Suppose a start takes 1, a stop moves the count to 2 and a new start takes 3: the first
    // monitor sees 3 instead of 1 and ends, although the flag is up again.
    const std::uint64_t generation = ++generation_;
    ++started_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own reference to `done`, since its `Worker` entry may move within the
    // vector or out of it while the thread runs.
    workers_.push_back(Worker{std::thread([this, generation, done] {
                                run(generation);
                                done->store(true);
                              }),
                              done});
  }
  for (auto& w : finished) w.thread.join();
}

void DeviceMonitor::stop() {
  log::debug("[Device Monitor] Stopping device monitoring from frontend request");
  flag_.exchange(false);
  {
    std::lock_guard lock(mu_);
    ++generation_;  // a monitor started before this stop ends even if a new start follows at once
  }
  cv_.notify_all();
}

int DeviceMonitor::monitors_started() const {
  std::lock_guard lock(mu_);
  return started_;
}

int DeviceMonitor::monitors_running() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); }));
}

// Call with `mu_` held; it reads `closing_` and `generation_`, which are not atomic.
bool DeviceMonitor::should_stop(std::uint64_t generation) {
  return closing_ || generation_ != generation || !flag_.load();
}

void DeviceMonitor::run(std::uint64_t generation) {
  log::debug("[Device Monitor] Audio device monitoring started");
  // Empty until the first successful enumeration, so that first list is broadcast even when it
  // contains no devices.
  std::optional<std::vector<AudioDeviceInfo>> previous;
  bool first_round = true;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!first_round) cv_.wait_for(lock, deps_.period, [&] { return should_stop(generation); });
      first_round = false;
      if (should_stop(generation)) break;
    }
    // Runs without the lock, so a slow enumeration doesn't hold up `start` or `stop`.
    auto devices = deps_.enumerate();
    if (!devices) {
      log::error("[Device Monitor] Failed to enumerate devices: {}", devices.error());
      // `previous` is kept, so the next good list is compared with the last good one after the
      // usual wait.
      continue;
    }
    if (previous && *previous == *devices) continue;
    log::debug("[Device Monitor] Device list changed, emitting event");
    if (auto st = deps_.emit(to_json(*devices)); !st)
      log::error("[Device Monitor] Failed to emit device change event: {}", st.error());
    previous = std::move(*devices);
  }
  log::debug("[Device Monitor] Stopping device monitoring");
  log::debug("[Device Monitor] Audio device monitoring stopped");
}

}  // namespace dovize::audio
