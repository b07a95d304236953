/*
 * Drives the topology watcher and the device pre-warm against a fake audio host whose device list
 * the tests edit directly. A test changes the devices or the setting, runs a pass by hand and then
 * looks at the recorded losses, events, log lines and the audio thread's state. Rebinds and
 * reverts reach the audio thread as commands, so a test sends a command with a reply and waits for
 * it before judging their outcome. Pre-warming is checked for its three endings: finished, too
 * slow and given up.
 */
#include "audio/topology.hpp"

#include <gtest/gtest.h>

#include "audio/recording_app.hpp"
#include "core/log.hpp"
#include "platform/fake/fake_audio_host.hpp"

namespace dovize::audio {
namespace {

using namespace std::chrono_literals;
using platform::fake_device;
using platform::FakeAudioHost;
using platform::InterfaceType;

// `thread` is declared after the host, catalogue and app, so it is destroyed before the fixture
// lets go of them.
class TopologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host->set_devices({fake_device("usb", "USB Mic", InterfaceType::usb),
                       fake_device("builtin", "Internal", InterfaceType::built_in)});
    host->set_default("builtin");
  }

  std::unique_ptr<AudioThread> make(std::optional<std::string> device) {
    AudioThreadOptions o;
    o.catalogue = catalogue;
    auto t = AudioThread::create(std::move(device), o);
    EXPECT_TRUE(t.ok());
    // A round trip orders us after the thread's start-up.
    auto [slot, reply] = make_reply_slot<Status>();
    // StopStreaming serves purely as a marker here, since no stream has been started.
    EXPECT_TRUE((*t)->send(cmd::StopStreaming{std::move(slot)}).ok());
    EXPECT_TRUE(reply.receive(20s));
    return std::move(t.value());
  }

  // Sends a command with a reply so earlier commands have run.
  void sync(AudioThread& t) {
    auto [slot, reply] = make_reply_slot<Status>();
    ASSERT_TRUE(t.send(cmd::StopStreaming{std::move(slot)}).ok());
    ASSERT_TRUE(reply.receive(20s));
  }

  // The callbacks capture the fixture and read its fields at call time, so a test can change
  // `setting`, `recording` or `lost_error` between two passes of the same watcher. The watcher
  // must not outlive the fixture.
  TopologyWatcherDeps deps() {
    TopologyWatcherDeps d;
    d.catalogue = catalogue;
    d.with_audio_thread = [this](const std::function<void(AudioThread*)>& fn) { fn(thread.get()); };
    d.read_audio_device = [this] { return setting; };
    d.is_recording = [this] { return recording; };
    d.on_fixed_device_lost = [this](const std::string& source, const std::string& device) -> Status {
      // Recorded before the error is considered, so `lost` counts attempts and not successful
      // reverts. With an error, `setting` keeps its old value and a later pass can try again.
      lost.emplace_back(source, device);
      if (lost_error) return err(*lost_error);
      setting = "system";
      return {};
    };
    d.emit = [this](const std::string& e, const nlohmann::ordered_json& p) { (void)app->emit(e, p); };
    return d;
  }

  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<DeviceCatalogue> catalogue = std::make_shared<DeviceCatalogue>(host);
  std::shared_ptr<testing_support::RecordingApp> app = std::make_shared<testing_support::RecordingApp>();
  std::unique_ptr<AudioThread> thread;
  std::optional<std::string> setting;
  bool recording = false;
  std::vector<std::pair<std::string, std::string>> lost;
  std::optional<std::string> lost_error;
};

TEST_F(TopologyTest, AutomaticDeviceAsksForOneRebindPerChange) {
  thread = make(std::nullopt);
  ASSERT_EQ(thread->fingerprint(), audio_topology_fingerprint(*host));
  TopologyWatcher w(deps());
  log::ScopedCapture cap;
  w.run_pass();
  EXPECT_FALSE(cap.contains("Device topology changed"));

  // Taken before the device is added, as the log line has to show both the old and the new hash.
  const uint64_t before = thread->fingerprint();
  host->add_device(fake_device("headset", "Headset", InterfaceType::bluetooth));
  w.run_pass();
  w.run_pass();  // pending: no second request
  // The rebind is logged on the audio thread; without this wait the lines could be read before it
  // has happened.
  sync(*thread);
  auto lines = cap.lines();
  int changed = 0, rebinds = 0;
  for (auto& l : lines) {
    changed += l.find("[TopologyWatcher] Device topology changed") != std::string::npos;
    rebinds += l.find("ForceRebindIfIdle(auto_topology_changed): rebuilding stream") != std::string::npos;
  }
  // Two passes after one change must yield one report and one rebuild, whether or not the thread
  // was finished when the second pass ran.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(rebinds, 1);
  EXPECT_TRUE(cap.contains(fmt::format("(hash {:016x} → {:016x})", before, audio_topology_fingerprint(*host))));
  // The thread rebound, cleared the flag and stored the new fingerprint.
  EXPECT_FALSE(thread->needs_rebind());
  EXPECT_EQ(thread->fingerprint(), audio_topology_fingerprint(*host));
}

TEST_F(TopologyTest, FixedDeviceRevertsOnlyWhenIdleAndGone) {
  setting = "usb";
  thread = make("usb");
  TopologyWatcher w(deps());
  w.run_pass();
  EXPECT_TRUE(lost.empty());

  // Unplugged during a recording: no revert, neither then nor afterwards.
  host->remove_device("usb");
  recording = true;
  w.run_pass();
  recording = false;
  // Idle again, but with the same device set as in the pass before: an unchanged set does not
  // bring the revert back.
  w.run_pass();
  EXPECT_TRUE(lost.empty());

  // Plugged back with a suffix-free name, then unplugged while idle.
  host->add_device(fake_device("usb", "USB Mic", InterfaceType::usb));
  // This pass lets the watcher see the microphone present again, so that the next removal counts
  // as a new loss.
  w.run_pass();
  EXPECT_TRUE(lost.empty());
  host->remove_device("usb");
  w.run_pass();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], (std::pair<std::string, std::string>{"audio.topology_auto_revert", "usb"}));
  EXPECT_EQ(app->last_payload("audio-device-auto-reverted"), "usb");
  sync(*thread);
  // An empty request stands for the automatic choice. The wait above is needed because the thread
  // learns of the revert through a command.
  EXPECT_EQ(thread->requested_device(), std::nullopt);
}

TEST_F(TopologyTest, SuffixedNameCountsAsPresentAndRevertErrors) {
  // The suffix in brackets is ignored when the name is matched, so this setting finds the device
  // "usb".
  setting = "usb (2- Vendor)";
  thread = make(setting);
  TopologyWatcher w(deps());
  w.run_pass();
  EXPECT_TRUE(lost.empty());

  setting = "gone-mic";
  // The device set has to change for the pass to look for the fixed device again. Adding "x" does
  // that here, and removing it does so for the second error.
  host->add_device(fake_device("x", "X", InterfaceType::usb));
  // This error means that the setting was changed in the meantime: it is neither logged as a
  // failure nor announced as a revert. Any other text, such as "disk full" below, is logged.
  lost_error = "audio_device_changed";
  log::ScopedCapture cap;
  w.run_pass();
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_FALSE(cap.contains("Failed to persist auto-revert"));
  EXPECT_EQ(app->count("audio-device-auto-reverted"), 0);
  host->remove_device("x");
  lost_error = "disk full";
  w.run_pass();
  EXPECT_TRUE(cap.contains("[TopologyWatcher] Failed to persist auto-revert: disk full"));

  // No input devices at all: reverted.
  host->set_devices({});
  lost_error.reset();
  w.run_pass();
  // Three attempts: the two that failed and the one on the empty list. The failures left `setting`
  // at "gone-mic", so there was still a fixed device to lose.
  EXPECT_EQ(lost.size(), 3u);
  sync(*thread);  // the thread's logging ends before the capture does
}

// A listing that fails (the sound server busy for a moment) is no loss and
// no change: neither the fixed device nor the automatic choice is touched,
// and the failure is logged once however long it lasts. A listing that
// succeeds without the device is still a loss.
TEST_F(TopologyTest, AFailedListingChangesNothing) {
  setting = "usb";
  thread = make("usb");
  TopologyWatcher w(deps());
  w.run_pass();
  // The remembered fingerprint must survive the failed passes; otherwise the recovery would look
  // like a change of devices.
  const uint64_t seen = w.last_fixed_fingerprint();
  log::ScopedCapture cap;
  host->set_enumeration_error("Failed to list input devices: Timeout");
  w.run_pass();
  w.run_pass();
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(setting, std::optional<std::string>("usb"));
  EXPECT_EQ(app->count("audio-device-auto-reverted"), 0);
  EXPECT_EQ(w.last_fixed_fingerprint(), seen);
  int warned = 0;
  for (const auto& l : cap.lines())
    warned += l.find(
                  "[TopologyWatcher] Failed to list input devices, keeping the device choice: Failed to list "
                  "input devices: Timeout") != std::string::npos;
  // Two failed passes, one warning.
  EXPECT_EQ(warned, 1);
  host->set_enumeration_error(std::nullopt);
  w.run_pass();
  EXPECT_TRUE(lost.empty());
  // The listing works again and truly lacks the device, which is a loss even though failures came
  // before it.
  host->remove_device("usb");
  w.run_pass();
  EXPECT_EQ(lost.size(), 1u);

  // The automatic choice asks for no rebind on a failed listing.
  thread = make(std::nullopt);
  // A new watcher for the new thread. The revert above has left `setting` at "system", which
  // selects the automatic path.
  TopologyWatcher automatic(deps());
  host->set_enumeration_error("busy");
  automatic.run_pass();
  EXPECT_FALSE(thread->needs_rebind());
  EXPECT_FALSE(cap.contains("Device topology changed"));
  host->set_enumeration_error(std::nullopt);
  // Lets the thread finish its logging while the capture still exists.
  sync(*thread);
}

TEST(PrewarmTest, DispatchAndWaitOutcomes) {
  auto host = std::make_shared<FakeAudioHost>();
  host->set_devices({fake_device("usb", "USB Mic", InterfaceType::usb)});
  auto catalogue = std::make_shared<DeviceCatalogue>(host);
  // Pre-warming is for the automatic choice only. A named microphone yields no handle, and neither
  // does "System", as the match is case-sensitive.
  EXPECT_FALSE(dispatch_device_prewarm(catalogue, std::string("usb")));
  EXPECT_FALSE(dispatch_device_prewarm(catalogue, std::string("System")));
  log::ScopedCapture cap;
  auto h = dispatch_device_prewarm(catalogue, std::string("system"));
  ASSERT_TRUE(h);
  await_device_prewarm(*h, 20s);
  EXPECT_TRUE(cap.contains("[DeviceCache] Dispatching pre-warm (auto mic, non-macOS)"));
  EXPECT_TRUE(cap.contains("[DeviceCache] Pre-warmed: selected 'USB Mic'"));
  EXPECT_TRUE(cap.contains("[DeviceCache] Pre-warm completed before keyboard monitor"));
  // Beyond the log lines, the catalogue itself must now know the device.
  EXPECT_EQ(catalogue->state_snapshot().known.count("usb"), 1u);

  // Nothing is ever sent on this channel, so the wait runs into its limit. The message names 300
  // ms although 10 ms were passed, because its text is fixed.
  PrewarmHandle slow{std::make_shared<PrewarmChannel>(1)};
  await_device_prewarm(slow, 10ms);
  EXPECT_TRUE(cap.contains("[DeviceCache] Pre-warm timeout (>300ms), continuing startup"));
  PrewarmHandle dead{std::make_shared<PrewarmChannel>(1)};
  // A closed channel ends the wait and is reported differently from a timeout; in both cases the
  // call returns and startup goes on.
  dead.done->close();
  await_device_prewarm(dead);
  EXPECT_TRUE(cap.contains("[DeviceCache] Pre-warm thread exited unexpectedly, continuing startup"));
}

}  // namespace
}  // namespace dovize::audio
