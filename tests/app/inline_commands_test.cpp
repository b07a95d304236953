// Sign-in links held by the process and the on-demand input-device monitor.
#include "app/inline_commands.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "app/desktop_windows.hpp"
#include "core/log.hpp"
#include "platform/fake/headless_shell.hpp"

namespace dovize::app {
namespace {

using namespace std::chrono_literals;
using audio::AudioDeviceInfo;

TEST(DeepLinks, OnlyLinksOfTheApplicationScheme) {
  struct Case {
    const char* text;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {"app.dovize.desktop://auth/callback?code=x&state=y", "app.dovize.desktop://auth/callback?code=x&state=y"},
      {"APP.Dovize.DESKTOP://auth/callback#t=1", "app.dovize.desktop://auth/callback#t=1"},
      {"app.dovize.desktop:other", "app.dovize.desktop:other"},
      {"https://auth/callback", std::nullopt},
      {"app.dovize.desktopx://auth/callback", std::nullopt},
      {"--autostart", std::nullopt},
      {"/usr/bin/dovize", std::nullopt},
      {"app.dovize.desktop://auth/call back", std::nullopt},  // not a URL
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_app_link(c.text), c.link) << c.text;

  EXPECT_EQ(start_links({"--autostart", "app.dovize.desktop://auth/callback?a=1", "x", "App.dovize.desktop://b"}),
            (std::vector<std::string>{"app.dovize.desktop://auth/callback?a=1", "app.dovize.desktop://b"}));
  EXPECT_TRUE(start_links({}).empty());
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<platform::HeadlessShell>();
    platform::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(shell_->create_window(spec).ok());
    app_ = platform::AppHandle(shell_);
    urls_ = std::make_shared<DeepLinkUrls>(std::vector<std::string>{"app.dovize.desktop://start"});
    app_.manage(urls_);
  }
  std::shared_ptr<platform::HeadlessShell> shell_;
  platform::AppHandle app_;
  std::shared_ptr<DeepLinkUrls> urls_;
};

TEST_F(HandOver, ALoneLinkBecomesTheCurrentLink) {
  // Two entries or nothing: other argument lists leave the current links alone.
  EXPECT_FALSE(accept_handed_over_link(app_, {"/usr/bin/dovize"}));
  EXPECT_FALSE(accept_handed_over_link(app_, {"/usr/bin/dovize", "--autostart"}));
  EXPECT_FALSE(accept_handed_over_link(app_, {"/usr/bin/dovize", "--autostart", "app.dovize.desktop://x"}));
  EXPECT_FALSE(accept_handed_over_link(app_, {"/usr/bin/dovize", "https://example.com/"}));
  EXPECT_EQ(urls_->current(), (std::vector<std::string>{"app.dovize.desktop://start"}));
  EXPECT_TRUE(shell_->events().empty());

  EXPECT_TRUE(accept_handed_over_link(app_, {"/usr/bin/dovize", "APP.dovize.desktop://auth/callback?code=1"}));
  EXPECT_EQ(urls_->current(), (std::vector<std::string>{"app.dovize.desktop://auth/callback?code=1"}));
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "deep-link://new-url");
  EXPECT_EQ(events[0].payload, platform::Json::array({"app.dovize.desktop://auth/callback?code=1"}));

  // Through the second-start handler: the callback is also forwarded as such.
  handle_second_instance(app_, {"/usr/bin/dovize", "app.dovize.desktop://auth/callback?code=2"}, false);
  EXPECT_EQ(urls_->current(), (std::vector<std::string>{"app.dovize.desktop://auth/callback?code=2"}));
  EXPECT_EQ(shell_->events().size(), 3u);
}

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
  monitor.stop();  // without a monitor: nothing happens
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
}  // namespace dovize::app
