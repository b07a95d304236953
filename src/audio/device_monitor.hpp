// The on-demand input-device monitor of the settings pages: while the pages
// ask for it, the input devices are enumerated once per period and the list
// is broadcast as "audio-devices-changed" whenever it changes.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_devices.hpp"
#include "core/result.hpp"

namespace dovize::audio {

struct DeviceMonitorDeps {
  std::function<Result<std::vector<AudioDeviceInfo>>()> enumerate;
  // Broadcasts "audio-devices-changed" with the list.
  std::function<Status(const nlohmann::ordered_json&)> emit;
  std::chrono::milliseconds period{2000};
};

// While its flag is up, one monitor thread enumerates the input devices once
// per period (the first round at once) and broadcasts the list whenever it
// differs from the previous round's. Lowering the flag wakes the monitor,
// which then ends.
class DeviceMonitor {
 public:
  explicit DeviceMonitor(DeviceMonitorDeps deps);
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Raises the flag and starts a monitor; only logs when the flag is up.
  void start();
  // Lowers the flag; the running monitor ends.
  void stop();
  // Ends every monitor and waits for them; later starts do nothing.
  void shutdown();

  bool flag() const { return flag_.load(); }
  // Monitors started so far, and those still running.
  int monitors_started() const;
  int monitors_running() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void run(std::uint64_t generation);
  bool should_stop(std::uint64_t generation);

  DeviceMonitorDeps deps_;
  std::atomic<bool> flag_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  bool closing_ = false;
  int started_ = 0;
  std::vector<Worker> workers_;
};

}  // namespace dovize::audio
