// Small inline commands of the shell: the sign-in links the process holds
// (`get_current_deep_link_urls`) and the on-demand input-device monitor
// (`start_device_monitoring`, `stop_device_monitoring`).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "audio/audio_devices.hpp"
#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace dovize::app {

// --- deep links -----------------------------------------------------------

// The text of `text` as a link of the application's own scheme (the scheme
// compared without regard to case and written in lower case), or none when
// it is not such a URL.
std::optional<std::string> parse_app_link(std::string_view text);

// The links the process holds: those it was started with, or the one a
// second start handed over last.
class DeepLinkUrls {
 public:
  explicit DeepLinkUrls(std::vector<std::string> initial = {}) : urls_(std::move(initial)) {}
  std::vector<std::string> current() const {
    std::lock_guard lock(mu_);
    return urls_;
  }
  void replace(std::vector<std::string> urls) {
    std::lock_guard lock(mu_);
    urls_ = std::move(urls);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
};

// The application-scheme links among the start arguments, in order.
std::vector<std::string> start_links(const std::vector<std::string>& args);
// The hand-over of a second start (program path first): exactly one further
// argument that is an application-scheme link becomes the current link and
// is announced as "deep-link://new-url". Returns whether it was.
bool accept_handed_over_link(const platform::AppHandle& app, const std::vector<std::string>& args);

// --- input-device monitor -------------------------------------------------

struct DeviceMonitorDeps {
  std::function<Result<std::vector<audio::AudioDeviceInfo>>()> enumerate;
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

void register_inline_commands(commands::CommandTable& table);
void register_inline_startup_steps(StartupHook& hook);

}  // namespace dovize::app
