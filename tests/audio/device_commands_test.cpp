// The microphone choice and the level meter over a fake audio host: which
// switches reach the capture thread, what is saved with which source, the
// revert of a vanished fixed device, and the level reports.
#include "audio/device_commands.hpp"

#include "audio/audio_thread.hpp"
#include "audio/recording_app.hpp"
#include "config/config_store.hpp"
#include "core/log.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace dovize::audio {
namespace {

using namespace std::chrono_literals;
using audio::testing_support::RecordingApp;
using platform::fake_device;
using platform::FakeAudioHost;
using platform::InterfaceType;
using platform::SampleFormat;
using platform::StreamConfig;

// Polls until the condition holds, or gives up after 20 s and returns false, so a stuck capture
// thread fails the test instead of hanging it. Work on that thread finishes at no fixed moment,
// which is why the tests wait on a condition and not on a set delay.
template <class Pred>
bool wait_until(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Gives each test its own home directory, app state and fake host with two microphones, of which
// "builtin" is the system default. No capture thread exists at the start; it comes from the
// create_thread callback, which counts its calls so that tests can tell a reused thread from a new
// one.
class DeviceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config file state is reset before the first write, so nothing from an earlier test in
    // the same process carries over.
    config::reset_config_file_state();
    std::filesystem::create_directories(home.data_dir());
    ASSERT_TRUE(config::write_config_file(state->config_copy()));
    host->set_devices(
        {fake_device("usb", "USB Mic", InterfaceType::usb, StreamConfig{1, 48000, SampleFormat::I16}),
         fake_device("builtin", "Internal", InterfaceType::built_in, StreamConfig{1, 48000, SampleFormat::I16})});
    host->set_default("builtin");
    control.state = state;
    control.hooks = app;
    // The callback holds a pointer to the fixture and must not be called after the fixture is
    // gone.
    control.create_thread = [this](const std::optional<std::string>& device) {
      ++created;
      audio::AudioThreadOptions o;
      o.catalogue = catalogue;
      o.app = app;
      return audio::AudioThread::create(device, std::move(o));
    };
  }
  // Takes the capture thread out of the shared state while the fixture's members, the fake host
  // among them, still exist.
  void TearDown() override { state->audio_thread->take(); }

  // Changes the setting directly in the state, without going through set_audio_device, so a live
  // capture thread gets no switch command from it.
  void set_setting(std::optional<std::string> device) {
    auto c = state->config_copy();
    c.audio_device = std::move(device);
    state->replace_config(c);
  }
  std::shared_ptr<audio::AudioThread> thread() { return state->audio_thread->get(); }
  // The thread has handled every command sent before this one.
  void settle(log::ScopedCapture& cap) {
    // The stop is queued behind the earlier commands, so its log line proves that they have been
    // handled. Pass a capture opened after any previous stop, or an old line would end the wait
    // too early. Level reports are off afterwards, and a test that needs them must start them
    // again.
    ASSERT_TRUE(stop_volume_monitoring(control).ok());
    ASSERT_TRUE(wait_until([&] { return cap.contains("[Audio] Volume monitoring stopped"); }));
  }

  testing::IsolatedHome home;
  std::shared_ptr<config::AppState> state = config::AppState::create();
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<audio::DeviceCatalogue> catalogue = std::make_shared<audio::DeviceCatalogue>(host);
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  DeviceControl control;
  int created = 0;
};

TEST_F(DeviceCommands, SetDeviceSavesTheTextUnchangedAndSwitchesALiveThread) {
  {
    log::ScopedCapture cap;
    set_setting("builtin");
    ASSERT_TRUE(set_audio_device(control, "system").ok());  // no capture thread: only saved
    EXPECT_EQ(state->config_copy().audio_device, "system");
    EXPECT_TRUE(cap.contains("[SetDevice] Setting device: system"));
    EXPECT_TRUE(cap.contains("[ConfigAudit] source=audio.device_select outcome=success")) << cap.joined();
    EXPECT_EQ(created, 0);
  }
  // Starting the level meter is what creates the capture thread that the next steps switch.
  ASSERT_TRUE(start_volume_monitoring(control, "system").ok());
  ASSERT_TRUE(thread());
  {
    log::ScopedCapture cap;
    ASSERT_TRUE(set_audio_device(control, "usb").ok());
    EXPECT_EQ(state->config_copy().audio_device, "usb");
    settle(cap);
    EXPECT_TRUE(cap.contains("[Audio] Switching device to: usb")) << cap.joined();
    EXPECT_EQ(thread()->requested_device(), "usb");
  }
  {
    log::ScopedCapture cap;
    ASSERT_TRUE(set_audio_device(control, "").ok());  // the empty text is the automatic choice, saved as is
    EXPECT_EQ(state->config_copy().audio_device, "");
    settle(cap);
    // The saved text stays "", but the thread is asked for no particular device, which is nullopt
    // and not an empty id.
    EXPECT_EQ(thread()->requested_device(), std::nullopt);
  }
  // A capture thread that has ended is dropped and the choice still saved.
  ASSERT_TRUE(thread()->send(audio::cmd::Shutdown{}).ok());
  // Shutdown is only queued by send. Without this wait the next call could still find a live
  // thread and would not reach the branch that drops it.
  ASSERT_TRUE(wait_until([&] { return thread()->has_ended(); }));
  log::ScopedCapture cap;
  ASSERT_TRUE(set_audio_device(control, "builtin").ok());
  EXPECT_FALSE(thread());
  EXPECT_TRUE(cap.contains("[SetDevice] AudioThread dead, clearing"));
  EXPECT_EQ(state->config_copy().audio_device, "builtin");
}

TEST_F(DeviceCommands, FixedDeviceLostRevertsOnlyTheStillChosenDevice) {
  set_setting("usb");
  log::ScopedCapture cap;
  // The last argument is the device that vanished, and it matches the setting here, so the choice
  // goes back to "system". The second argument returns as the source in the audit line.
  auto reverted = on_fixed_device_lost(*state, "audio.topology_auto_revert", "usb");
  ASSERT_TRUE(reverted.ok()) << reverted.error();
  EXPECT_EQ(reverted->audio_device, "system");
  EXPECT_EQ(state->config_copy().audio_device, "system");
  EXPECT_TRUE(cap.contains("[TopologyWatcher] Fixed device 'usb' disconnected, reverting to auto"));
  EXPECT_TRUE(cap.contains("[ConfigAudit] source=audio.topology_auto_revert outcome=success"));

  // The user picked another device (or none) meanwhile: nothing is saved.
  for (std::optional<std::string> chosen : {std::optional<std::string>("builtin"), std::optional<std::string>()}) {
    set_setting(chosen);
    // Taken after set_setting and compared after the call, to show that the refusal leaves the
    // config file state alone as well as the setting.
    const auto file_before = config::config_file_state();
    log::ScopedCapture quiet;
    auto r = on_fixed_device_lost(*state, "audio.topology_auto_revert", "usb");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "audio_device_changed");
    EXPECT_EQ(state->config_copy().audio_device, chosen);
    EXPECT_FALSE(quiet.contains("[ConfigAudit]"));
    EXPECT_EQ(config::config_file_state(), file_before);
  }
}

TEST_F(DeviceCommands, LevelReportsAtTheExpectedLevel) {
  ASSERT_TRUE(start_volume_monitoring(control, "system").ok());
  EXPECT_EQ(created, 1);
  // The automatic choice takes the USB microphone.
  ASSERT_TRUE(wait_until([&] { return host->is_playing("usb"); }));
  // 480 samples are 10 ms at 48000 Hz. A constant 3277 has an RMS equal to itself, and 3277 /
  // 32768 is about 0.10001, inside the 1e-4 tolerance checked below.
  const std::vector<int16_t> block(480, 3277);
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    host->push_i16("usb", block);
    std::this_thread::sleep_for(2ms);  // pacing the feed
  }
  auto levels = app->events_named("real-time-volume");
  ASSERT_GE(levels.size(), 2u);
  // Blocks arrive far more often than reports may: the feed pushes about every 2 ms, yet
  // neighbouring reports must lie at least 45 ms apart.
  for (std::size_t i = 1; i < levels.size(); ++i) EXPECT_GE(levels[i].at - levels[i - 1].at, 45ms);
  EXPECT_EQ(levels[0].payload["device_id"], "system");
  EXPECT_NEAR(levels[0].payload["rms_level"].get<double>(), 0.1, 1e-4);

  log::ScopedCapture cap;
  ASSERT_TRUE(stop_volume_monitoring(control).ok());
  // With no recording going on, stopping the meter also ends the stream on the microphone, a
  // little after the call returns.
  ASSERT_TRUE(wait_until([&] { return !host->is_playing("usb"); }));
  EXPECT_TRUE(cap.contains("[VolumeMonitoring] Stopped successfully"));
}

TEST_F(DeviceCommands, WhenTheLevelMeterSwitchesTheDevice) {
  // "default" with the setting "system" on a thread already on the automatic
  // choice: no switch, only the start of the reports.
  set_setting("system");
  // Puts the thread on the automatic choice first, so the "default" request below has nothing to
  // change.
  ASSERT_TRUE(start_volume_monitoring(control, "system").ok());
  {
    log::ScopedCapture cap;
    ASSERT_TRUE(start_volume_monitoring(control, "default").ok());
    EXPECT_TRUE(cap.contains("[VolumeMonitoring] Resolved device: system"));
    settle(cap);
    EXPECT_FALSE(cap.contains("[Audio] Switching device")) << cap.joined();
    EXPECT_FALSE(cap.contains("[Audio] System device unchanged")) << cap.joined();
  }
  // The needs-rebind flag makes the automatic choice switch.
  {
    // The setting and the requested device are the same as in the step before, so the switch seen
    // here comes from the flag alone.
    thread()->set_needs_rebind();
    log::ScopedCapture cap;
    ASSERT_TRUE(start_volume_monitoring(control, "default").ok());
    settle(cap);
    EXPECT_TRUE(cap.contains("[Audio] Switching device to: system")) << cap.joined();
  }
  // "default" follows a fixed setting; the same id again still switches.
  set_setting("usb");
  // The first round moves from the automatic choice to "usb". The second asks for the device
  // already in use and must still log a switch, in either of the two wordings accepted below.
  for (int round = 0; round < 2; ++round) {
    log::ScopedCapture cap;
    ASSERT_TRUE(start_volume_monitoring(control, "default").ok());
    EXPECT_TRUE(cap.contains("[VolumeMonitoring] Resolved device: usb"));
    settle(cap);
    EXPECT_TRUE(cap.contains("[Audio] Switching device to: usb") || cap.contains("(resolved: usb)")) << cap.joined();
    EXPECT_EQ(thread()->requested_device(), "usb");
  }
  // During a recording the device is never switched.
  state->is_recording->store(true);
  {
    log::ScopedCapture cap;
    ASSERT_TRUE(start_volume_monitoring(control, "builtin").ok());
    // The meter still starts during a recording; only the device change is left out. The thread
    // therefore stays on "usb" although "builtin" was asked for.
    ASSERT_TRUE(wait_until([&] { return cap.contains("[Audio] Volume monitoring started"); }));
    settle(cap);
    EXPECT_FALSE(cap.contains("[Audio] Switching device")) << cap.joined();
    EXPECT_EQ(thread()->requested_device(), "usb");
  }
  state->is_recording->store(false);
  // One thread served every start above, so switching does not build a new one.
  EXPECT_EQ(created, 1);
}

TEST_F(DeviceCommands, ThreadCreationAndStopWithoutAThread) {
  {
    log::ScopedCapture cap;
    // Stopping with no thread counts as success and does not create one just to stop it.
    ASSERT_TRUE(stop_volume_monitoring(control).ok());
    EXPECT_TRUE(cap.contains("[VolumeMonitoring] Stopping"));
    EXPECT_TRUE(cap.contains("[VolumeMonitoring] Stopped successfully"));
    EXPECT_EQ(created, 0);
  }
  // Replaces the fixture's callback with one that fails. The error must come back with its prefix,
  // and no thread may be left in the state.
  control.create_thread = [](const std::optional<std::string>&) -> Result<std::unique_ptr<audio::AudioThread>> {
    return err("No input device");
  };
  auto st = start_volume_monitoring(control, "usb");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to create AudioThread: No input device");
  EXPECT_FALSE(thread());
}

}  // namespace
}  // namespace dovize::audio
