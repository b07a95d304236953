// The device commands through `dovize-headless --ipc-stdio` on a private
// PulseAudio daemon fed by pipe sources: the device monitor's broadcasts,
// the saved microphone choice and the level meter.
#include "audio/pulse_daemon.hpp"
#include "background_child.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HeadlessDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "home");
    mic = pulse.load_pipe_source("usb_mic", "USB Microphone", {"device.bus=usb"});
    child = std::make_unique<testing::BackgroundChild>(
        DOVIZE_HEADLESS_PATH, std::vector<std::string>{"--ipc-stdio"},
        std::map<std::string, std::optional<std::string>>{{"XDG_CONFIG_HOME", (dir / "config").string()},
                                                          {"HOME", (dir / "home").string()},
                                                          {"DOVIZE_LOG", std::nullopt},
                                                          {"NO_COLOR", "1"},
                                                          {"DISPLAY", std::nullopt},
                                                          {"WAYLAND_DISPLAY", std::nullopt},
                                                          {"PULSE_SERVER", pulse.server()}});
    ASSERT_TRUE(child->started());
    // Commands are sent only once the backend has said it is ready, so no test has to allow for
    // the start-up.
    ASSERT_TRUE(child->wait_for_out(R"("event":"backend-ready")")) << child->out() << child->err();
  }

  // Sends one command and waits for its answer line.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    // Ids start at 1 and are never reused within a test, so an answer can't be mistaken for that
    // of an earlier call.
    const int id = ++next_id;
    child->write_input(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    const std::string key = "{\"id\":" + std::to_string(id) + ",";
    EXPECT_TRUE(child->wait_for_out(key)) << cmd << child->out();
    for (const auto& j : lines())
      if (j.value("id", -1) == id) return j;
    // Reached when no answer came in time; the expectation above has already recorded the failure.
    return nullptr;
  }
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(child->out());
    for (std::string l; std::getline(in, l);) {
      // Parsing without exceptions lets a line that is not JSON, or one still being written, be
      // skipped instead of ending the test.
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& j : lines())
      if (j.value("event", "") == name) out.push_back(j["payload"]);
    return out;
  }
  bool poll_events(const std::string& name, std::size_t n, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (events(name).size() < n) {
      // Each pass may wait up to a second below before the deadline is looked at again, so the
      // limit can be overrun by about that much.
      if (std::chrono::steady_clock::now() > deadline) return false;
      (void)child->wait_for_out("\"event\":\"" + name + "\"", 1s);
      // An earlier event of the same name may satisfy the wait at once, and without this pause the
      // loop would spin.
      std::this_thread::sleep_for(10ms);  // polling the collected output
    }
    return true;
  }
  static std::vector<std::string> ids(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (auto& d : list) out.push_back(d["id"].get<std::string>());
    return out;
  }
  // The files are joined in whatever order the directory yields them, so search the text but don't
  // rely on its order. Without a log folder it is empty.
  std::string logs() const {
    std::string all;
    std::error_code ec;
    const auto logdir = dir / "config" / "Dovize" / "logs";
    if (!fs::is_directory(logdir, ec)) return all;
    for (const auto& e : fs::directory_iterator(logdir)) all += testing::read_file_text(e.path());
    return all;
  }
  // A missing or broken file gives a discarded value, not an exception from the parser.
  nlohmann::json saved_config() const {
    std::ifstream in(dir / "config" / "Dovize" / "config.json");
    return nlohmann::json::parse(in, nullptr, false);
  }

  testing::PulseDaemon pulse;
  testing::TempDir dir;
  int mic = -1;
  // Declared after `pulse` and `dir`, so the child is destroyed before the daemon and the folders
  // it works with.
  std::unique_ptr<testing::BackgroundChild> child;
  int next_id = 0;
};

TEST_F(HeadlessDevices, MonitorBroadcastsTheListAtOnceAndOnlyWhenItChanged) {
  EXPECT_EQ(call("start_device_monitoring")["ok"], nullptr);
  ASSERT_TRUE(poll_events("audio-devices-changed", 1, 20s)) << child->out() << logs();
  auto first = ids(events("audio-devices-changed")[0]);
  EXPECT_NE(std::find(first.begin(), first.end(), "usb_mic"), first.end()) << child->out();

  pulse.load_pipe_source("desk_mic", "Desk Microphone", {"device.bus=usb"});
  ASSERT_TRUE(poll_events("audio-devices-changed", 2, 20s)) << child->out();
  auto second = ids(events("audio-devices-changed")[1]);
  EXPECT_NE(std::find(second.begin(), second.end(), "desk_mic"), second.end());

  // Gone and back within one period: the list is the same, nothing is sent.
  // A third device then shows that the monitor still runs.
  pulse.unload(mic);
  // The reloaded source gets a handle of its own, so `mic` is updated to stay valid for a later
  // unload.
  mic = pulse.load_pipe_source("usb_mic", "USB Microphone", {"device.bus=usb"});
  pulse.load_pipe_source("third_mic", "Third Microphone", {"device.bus=usb"});
  ASSERT_TRUE(poll_events("audio-devices-changed", 3, 20s)) << child->out();
  auto lists = events("audio-devices-changed");
  const auto third = ids(lists.back());
  // The first two lists were checked above. Every later one must still contain usb_mic; a list
  // sent during the gap would lack it.
  for (std::size_t i = 2; i < lists.size(); ++i) {
    auto l = ids(lists[i]);
    EXPECT_NE(std::find(l.begin(), l.end(), "usb_mic"), l.end()) << "the unplugged list was broadcast";
  }
  EXPECT_NE(std::find(third.begin(), third.end(), "third_mic"), third.end());

  EXPECT_EQ(call("stop_device_monitoring")["ok"], nullptr);
}

TEST_F(HeadlessDevices, ChoiceIsSavedAndTheLevelMeterReportsTheLevel) {
  // No capture thread yet: nothing to stop.
  EXPECT_EQ(call("stop_volume_monitoring")["ok"], nullptr);

  EXPECT_EQ(call("set_audio_device", {{"deviceId", "usb_mic"}})["ok"], nullptr);
  // The file is read right after the answer, so the choice has to be on disk before the command is
  // answered.
  EXPECT_EQ(saved_config()["audio_device"], "usb_mic");
  EXPECT_EQ(call("set_audio_device", {{"deviceId", "system"}})["ok"], nullptr);
  EXPECT_EQ(saved_config()["audio_device"], "system");
  EXPECT_NE(logs().find("[ConfigAudit] source=audio.device_select outcome=success"), std::string::npos) << logs();
  // A call without deviceId must be answered with an error.
  EXPECT_TRUE(call("set_audio_device", nlohmann::json::object()).contains("err"));

  EXPECT_EQ(call("start_volume_monitoring", {{"deviceId", "default"}})["ok"], nullptr) << child->out();
  // 3277 / 32768 is about 0.10001, and a constant signal has an RMS equal to its level, which
  // gives the 0.1 expected below.
  const std::vector<int16_t> block(480, 3277);  // 10 ms at 48 kHz
  std::size_t got = 0;
  // Each round feeds 10 ms of sound and sleeps 5 ms, so the source should not run dry. The 2000
  // rounds bound the wait at 10 s or somewhat more.
  for (int round = 0; round < 2000 && got < 3; ++round) {
    pulse.write("usb_mic", block);
    std::this_thread::sleep_for(5ms);  // pacing the feed
    // events() parses the whole output anew, so it is asked only every 20th round, roughly each
    // 100 ms.
    if (round % 20 == 0) got = events("real-time-volume").size();
  }
  auto levels = events("real-time-volume");
  ASSERT_GE(levels.size(), 3u) << child->out() << child->err();
  // Only a lower bound is checked: events may come late on a busy machine, but not closer together
  // than the throttle allows.
  for (std::size_t i = 1; i < levels.size(); ++i)
    EXPECT_GE(levels[i]["timestamp"].get<std::int64_t>() - levels[i - 1]["timestamp"].get<std::int64_t>(),
              48);  // millisecond stamps of a 50 ms throttle
  // The meter was started with "default", yet its events name the device "system".
  EXPECT_EQ(levels.back()["device_id"], "system");
  // The last event is used because an early one may still include silence from before the feed.
  EXPECT_NEAR(levels.back()["rms_level"].get<double>(), 0.1, 1e-4);
  EXPECT_EQ(call("stop_volume_monitoring")["ok"], nullptr);
}

}  // namespace
}  // namespace dovize
