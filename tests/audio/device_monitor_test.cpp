// The on-demand input-device monitor: what it broadcasts, and that starts and
// stops in any order leave at most one monitor running.
#include "audio/device_monitor.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"

namespace dovize::audio {
namespace {

using namespace std::chrono_literals;

// Lists handed out one per round; the last one repeats. A failure is an
// entry without a value.
class ScriptedDevices {
 public:
  explicit ScriptedDevices(std::vector<Result<std::vector<AudioDeviceInfo>>> script) : script_(std::move(script)) {}
  Result<std::vector<AudioDeviceInfo>> next() {
    std::lock_guard lock(mu_);
    ++calls_;
    auto r = script_[std::min(index_, script_.size() - 1)];
    ++index_;
    return r;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Result<std::vector<AudioDeviceInfo>>> script_;
  std::size_t index_ = 0;
  int calls_ = 0;
};

struct Broadcasts {
  mutable std::mutex mu;
  std::vector<nlohmann::json> lists;
  std::size_t size() const {
    std::lock_guard lock(mu);
    return lists.size();
  }
};

AudioDeviceInfo device(std::string id, uint32_t score = 10, bool is_default = false) {
  AudioDeviceInfo d;
  d.id = id;
  d.name = "Mic " + id;
  d.device_type = "usb";
  d.score = score;
  d.is_default = is_default;
  return d;
}

bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

DeviceMonitorDeps deps_for(ScriptedDevices& devices, Broadcasts& out, std::chrono::milliseconds period) {
  DeviceMonitorDeps deps;
  deps.enumerate = [&devices] { return devices.next(); };
  deps.emit = [&out](const nlohmann::json& list) -> Status {
    std::lock_guard lock(out.mu);
    out.lists.push_back(list);
    return {};
  };
  deps.period = period;
  return deps;
}

TEST(DeviceMonitor, BroadcastsTheFirstListAndThenOnlyChanges) {
  ScriptedDevices devices({std::vector{device("a")}, std::vector{device("a")}, Error{"pulse went away"},
                           std::vector{device("a"), device("b")}, std::vector{device("a"), device("b")},
                           std::vector{device("a", 10, true), device("b")}});
  Broadcasts out;
  log::ScopedCapture capture;
  {
    DeviceMonitor monitor(deps_for(devices, out, 1ms));
    monitor.start();
    ASSERT_TRUE(eventually([&] { return devices.calls() >= 8; }));
    monitor.stop();
    ASSERT_TRUE(eventually([&] { return monitor.monitors_running() == 0; }));
  }
  std::lock_guard lock(out.mu);
  ASSERT_EQ(out.lists.size(), 3u);
  EXPECT_EQ(out.lists[0].size(), 1u);
  EXPECT_EQ(out.lists[0][0]["id"], "a");
  EXPECT_EQ(out.lists[1].size(), 2u);
  EXPECT_EQ(out.lists[2][0]["is_default"], true);
  EXPECT_TRUE(capture.contains("[Device Monitor] Failed to enumerate devices: pulse went away"));
  EXPECT_TRUE(capture.contains("[Device Monitor] Audio device monitoring stopped"));
}

TEST(DeviceMonitor, OneMonitorWhateverTheOrderOfStartsAndStops) {
  ScriptedDevices devices({std::vector{device("a")}});
  Broadcasts out;
  log::ScopedCapture capture;
  DeviceMonitor monitor(deps_for(devices, out, 1h));  // one round, then it waits for a stop
  monitor.stop();                                     // without a monitor: nothing happens
  EXPECT_FALSE(monitor.flag());
  EXPECT_EQ(monitor.monitors_started(), 0);

  monitor.start();
  monitor.start();
  EXPECT_EQ(monitor.monitors_started(), 1);
  EXPECT_TRUE(capture.contains("[Device Monitor] Already running, skipping"));
  ASSERT_TRUE(eventually([&] { return out.size() == 1; }));

  // A stop ends the waiting monitor without waiting for its next round.
  monitor.stop();
  ASSERT_TRUE(eventually([&] { return monitor.monitors_running() == 0; }));

  // A start right after a stop never leaves two monitors running.
  for (int i = 0; i < 20; ++i) {
    monitor.start();
    monitor.stop();
  }
  monitor.start();
  EXPECT_EQ(monitor.monitors_started(), 22);
  ASSERT_TRUE(eventually([&] { return monitor.monitors_running() == 1; }));
  // Each new monitor broadcasts its first list again.
  ASSERT_TRUE(eventually([&] { return out.size() >= 2; }));
  monitor.shutdown();
  EXPECT_EQ(monitor.monitors_running(), 0);
  monitor.start();  // after shutdown nothing starts
  EXPECT_EQ(monitor.monitors_running(), 0);
}

}  // namespace
}  // namespace dovize::audio
