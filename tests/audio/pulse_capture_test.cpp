// The capture side against a real PulseAudio daemon of its own: tagged pipe
// sources fed with exact PCM, plugging and unplugging by loading modules.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>

#include "audio/audio_thread.hpp"
#include "audio/pulse_daemon.hpp"
#include "audio/recording_app.hpp"
#include "audio/system_mute.hpp"
#include "audio/topology.hpp"
#include "core/log.hpp"
#include "platform/linux/pulse_audio_host.hpp"

namespace dovize::audio {
namespace {

using namespace std::chrono_literals;
using dovize::testing::PulseDaemon;
using testing_support::RecordingApp;

// Evaluates `pred` on the calling thread and gives up after 20 seconds. A false return means the
// condition was not seen in time, so callers wrap it in an assertion.
template <class Pred>
bool wait_until(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);  // polling interval
  }
  return true;
}

// Gives each test its own daemon with three mono sources at 48 kHz. `daemon` is declared first and
// therefore destroyed last, after the catalogue and host that talk to it; the audio threads are
// locals of the tests and go before any of these.
class PulseCaptureTest : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader has gone raises SIGPIPE, which would end the whole test
  // process. Ignored, it becomes a failed write that PulseDaemon::write turns into an exception.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    // The module index is kept so that a test can unplug this microphone by unloading it.
    usb = daemon.load_pipe_source("usb_mic", "USB Microphone", {"device.bus=usb"});
    daemon.load_pipe_source("bt_headset", "Headset", {"device.bus=bluetooth"});
    daemon.load_pipe_source("builtin_mic", "Built-in Audio", {"device.form_factor=internal"});
    // The default is deliberately not the USB source: an automatic choice of `usb_mic` then shows
    // that the ranking, and not the server's default, decided.
    ASSERT_EQ(daemon.pactl({"set-default-source", "builtin_mic"}).status, 0);
    auto h = platform::PulseAudioHost::connect(daemon.server());
    ASSERT_TRUE(h.ok()) << h.error();
    host = *h;
    catalogue = std::make_shared<DeviceCatalogue>(host);
  }

  // Without a device the thread chooses automatically; a name fixes it. A failed creation is
  // reported here and returns null, so each test still has to assert the pointer before using it.
  std::unique_ptr<AudioThread> make(std::optional<std::string> device = std::nullopt) {
    AudioThreadOptions o;
    o.catalogue = catalogue;
    o.app = app;
    auto t = AudioThread::create(std::move(device), o);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
    return t.ok() ? std::move(t.value()) : nullptr;
  }

  std::vector<int16_t> stop_and_take(AudioThread& t) {
    // The shared state is fetched before the stop and held here, so the recording can be received
    // from it once the stop has returned.
    auto live = t.shared_state();
    EXPECT_TRUE(live);
    EXPECT_TRUE(t.stop().ok());
    auto got = live->receive(20s);
    EXPECT_TRUE(got.ok());
    // The peak before gain is kept aside because only the samples are returned.
    if (got) last_peak = got->pre_gain_peak;
    return got ? std::move(got->samples) : std::vector<int16_t>{};
  }

  // Lists the sources through pactl, independently of the host under test, so that fingerprints
  // can be compared with a second view of the server. The name is the second tab-separated column:
  // a line starting "3", tab, "usb_mic", tab gives "usb_mic".
  std::vector<std::string> source_names() {
    auto r = daemon.pactl({"list", "short", "sources"});
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
      auto end = r.out.find('\n', pos);
      // A last line without a newline runs to the end of the text.
      if (end == std::string::npos) end = r.out.size();
      auto line = r.out.substr(pos, end - pos);
      auto t1 = line.find('\t');
      if (t1 != std::string::npos) {
        auto t2 = line.find('\t', t1 + 1);
        auto name = line.substr(t1 + 1, t2 - t1 - 1);
        // The null sink brings a monitor source of its own, which is not a microphone and must
        // stay out of the fingerprint.
        if (name.find(".monitor") == std::string::npos) names.push_back(name);
      }
      pos = end + 1;
    }
    return names;
  }

  PulseDaemon daemon;
  int usb = -1;
  std::shared_ptr<platform::PulseAudioHost> host;
  std::shared_ptr<DeviceCatalogue> catalogue;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::optional<int32_t> last_peak;
};

TEST_F(PulseCaptureTest, DeviceListAutomaticChoiceAndFingerprint) {
  auto list = catalogue->list_input_devices();
  ASSERT_TRUE(list.ok()) << list.error();
  auto json = to_json(*list);
  ASSERT_EQ(json.size(), 4u) << json.dump();
  // The "system" entry comes first and carries the device it would resolve to at present, while
  // the default flag stays with the built-in microphone.
  EXPECT_EQ(json[0].dump(), R"({"id":"system","name":"system","device_type":"system","score":0,"is_default":false,)"
                            R"("resolved_device_name":"USB Microphone","resolved_device_type":"usb"})");
  EXPECT_EQ(json[1].dump(),
            R"({"id":"builtin_mic","name":"Built-in Audio","device_type":"built_in","score":50,"is_default":true})");
  EXPECT_EQ(json[2]["id"], "bt_headset");
  EXPECT_EQ(json[2]["device_type"], "bluetooth");
  EXPECT_EQ(json[3]["id"], "usb_mic");
  EXPECT_EQ(audio_topology_fingerprint(*host), device_set_fingerprint(source_names()));

  // Plugging in and unloading must each show in the next selection without any explicit refresh,
  // and the fingerprint it carries must describe the same set of sources that pactl reports.
  int second = daemon.load_pipe_source("usb_mic_2", "USB Microphone 2", {"device.bus=usb"});
  auto sel = catalogue->auto_select_input_device();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->key, "usb_mic_2");
  EXPECT_EQ(sel->fingerprint, device_set_fingerprint(source_names()));
  EXPECT_EQ(sel->fingerprint, audio_topology_fingerprint(*host));
  daemon.unload(second);
  sel = catalogue->auto_select_input_device();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->key, "usb_mic");
  EXPECT_EQ(sel->fingerprint, device_set_fingerprint(source_names()));
}

TEST_F(PulseCaptureTest, RecordingReturnsTheFedPcmGainNormalised) {
  auto t = make();
  ASSERT_TRUE(t);
  log::ScopedCapture cap;
  ASSERT_TRUE(t->start_recording().ok());
  std::vector<int16_t> pcm(4800 * 2);
  // A ramp from -1000 to 1000 in steps of 10, repeated every 201 samples, so the peak is known
  // exactly.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(static_cast<int>(i % 201) * 10 - 1000);
  daemon.write("usb_mic", pcm);
  // Stopping earlier could leave part of the PCM in the pipe, and the length check would then
  // fail.
  ASSERT_TRUE(wait_until([&] { return t->captured_samples() >= pcm.size(); })) << t->captured_samples();
  auto got = stop_and_take(*t);
  ASSERT_EQ(got.size(), pcm.size());
  // The loudest sample, 1000, is raised to 26213, a gain of 26.213. A sample of 10 thus becomes
  // 262.13 and is rounded to 262. The 9600 samples at 48 kHz are the 0.2 s of the log line.
  const float gain = 26213.0f / 1000.0f;
  for (std::size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(got[i], static_cast<int16_t>(std::round(pcm[i] * gain))) << i;
  EXPECT_EQ(*std::max_element(got.begin(), got.end()), 26213);
  EXPECT_EQ(last_peak, 1000);
  EXPECT_TRUE(cap.contains("[Audio] Gain applied: 26.21x (+28.4dB) | Peak: 1000 → 26213 | Duration: 0.2s"));
  EXPECT_TRUE(cap.contains("[Audio] Start command total: "));
}

TEST_F(PulseCaptureTest, StereoToneOnOneChannelAndResampling) {
  daemon.load_pipe_source("stereo_usb", "Stereo USB", {"device.bus=usb"}, "s16le", 44100, 2);
  auto t = make("stereo_usb");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->start_recording().ok());
  // Left: a tone; right: a small offset below 10 % of the tone's RMS. The
  // left channel alone has no offset; an average of both would.
  const std::size_t frames = 8820;
  std::vector<int16_t> pcm;
  for (std::size_t i = 0; i < frames; ++i) {
    pcm.push_back(static_cast<int16_t>(std::lround(8000.0 * std::sin(static_cast<double>(i) * 0.05))));
    // The tone's RMS is about 5657, so 300 is well under the 10 % limit of 566. If the channels
    // were averaged, an offset of 150 on a peak near 4150 would grow to roughly 950 after the
    // gain, far over the limit of 100 checked at the end.
    pcm.push_back(300);
  }
  daemon.write("stereo_usb", pcm);
  // Silence after the tone until the tone has surely come through.
  const std::size_t resampled = frames * 48000 / 44100;
  std::vector<int16_t> silence(441 * 2, 0);
  // The extra 960 samples are 20 ms of margin, fed in blocks of 10 ms.
  while (t->captured_samples() < resampled + 960) {
    daemon.write("stereo_usb", silence);
    std::this_thread::sleep_for(5ms);  // pacing the feed
  }
  auto got = stop_and_take(*t);
  // The silence is cut off by finding the last non-zero sample; both length and mean are taken up
  // to there, since trailing zeros would dilute the mean.
  std::size_t last = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != 0) last = i;
  // Each block is resampled on its own and loses less than one sample.
  EXPECT_LE(last + 1, resampled + 1);
  // Allows the tone to come out up to 99 samples short, for the losses at block borders and a tone
  // that may end close to zero.
  EXPECT_GE(last + 100, resampled);
  double sum = 0;
  int peak = 0;
  for (std::size_t i = 0; i <= last; ++i) {
    sum += got[i];
    peak = std::max(peak, std::abs(static_cast<int>(got[i])));
  }
  EXPECT_EQ(peak, 26213);
  EXPECT_LT(std::abs(sum / static_cast<double>(last + 1)), 100.0);
}

TEST_F(PulseCaptureTest, StreamingDeliversChunksAndTheRemainder) {
  auto t = make("usb_mic");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->start_streaming().ok());
  auto live = t->shared_state();
  // Two full chunks of 4800 and a remainder of 480. Each sample equals its index, so the first
  // value of a chunk tells where it was cut, and the largest, 10079, still fits in 16 bits.
  std::vector<int16_t> pcm(4800 * 2 + 480);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i);
  daemon.write("usb_mic", pcm);
  auto c1 = live->receive(20s);
  auto c2 = live->receive(20s);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->samples.size(), 4800u);
  EXPECT_EQ(c1->samples[0], 0);
  EXPECT_EQ(c2->samples[0], 4800);
  // The remainder must have reached the thread before the stop, which then delivers it as a short
  // last chunk.
  ASSERT_TRUE(wait_until([&] { return t->captured_samples() >= 480; }));
  ASSERT_TRUE(t->stop_streaming().ok());
  auto rest = live->receive(20s);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->samples.size(), 480u);
  EXPECT_EQ(rest->samples[0], 9600);
}

TEST_F(PulseCaptureTest, UnloadingTheSourceStopsTheRecording) {
  auto t = make("usb_mic");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->start_recording().ok());
  daemon.write("usb_mic", std::vector<int16_t>(480, 3000));
  ASSERT_TRUE(wait_until([&] { return t->captured_samples() >= 480; }));
  daemon.unload(usb);
  // Both effects are awaited in one predicate under the app's lock, which is why it uses
  // `count_locked` and reads the counter directly. Exactly one event and one stop request are
  // expected.
  ASSERT_TRUE(app->wait_for(
      [](RecordingApp& a) { return a.count_locked("audio-device-disconnected") == 1 && a.stop_requests == 1; }));
  EXPECT_TRUE(t->needs_rebind());
  // Losing the device does not lose the audio: the 480 samples captured before the unload are
  // still delivered.
  EXPECT_EQ(stop_and_take(*t).size(), 480u);
}

TEST_F(PulseCaptureTest, MissingFixedDeviceFallsBackToSystem) {
  log::ScopedCapture cap;
  auto t = make("gone_mic");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->start_recording().ok());
  // The fallback is announced with the replacement, the revert with the name that was given up.
  // The hook also moves the stored setting from "unset" to "system".
  EXPECT_EQ(app->last_payload("audio-device-fallback"), "system");
  EXPECT_EQ(app->last_payload("audio-device-auto-reverted"), "gone_mic");
  EXPECT_EQ(app->audio_device, "system");
  EXPECT_TRUE(cap.contains("(raw: \"usb_mic\", mode: fixed, fallback)"));
}

TEST_F(PulseCaptureTest, TopologyWatcherRebindsToAPluggedInMicrophone) {
  std::unique_ptr<AudioThread> t = make();
  ASSERT_TRUE(t);
  TopologyWatcherDeps deps;
  deps.catalogue = catalogue;
  // The passes are run by hand from the test, so the pointer is handed over without a lock.
  deps.with_audio_thread = [&](const std::function<void(AudioThread*)>& fn) { fn(t.get()); };
  deps.read_audio_device = [] { return std::optional<std::string>(); };
  deps.is_recording = [] { return false; };
  TopologyWatcher watcher(deps);
  // Zero means that the thread has not stored a fingerprint yet; a pass before that would have no
  // set to compare with.
  ASSERT_TRUE(wait_until([&] { return t->fingerprint() != 0; }));
  EXPECT_EQ(t->fingerprint(), device_set_fingerprint(source_names()));
  watcher.run_pass();
  EXPECT_FALSE(t->needs_rebind());

  daemon.load_pipe_source("usb_mic_2", "USB Microphone 2", {"device.bus=usb"});
  log::ScopedCapture cap;
  watcher.run_pass();
  // The thread rebinds to the new microphone and stores the new set.
  ASSERT_TRUE(wait_until([&] { return !t->needs_rebind(); }));
  {
    // A round trip orders us after the rebind's last log line.
    auto [slot, reply] = make_reply_slot<Status>();
    // Commands are handled in order, so the reply to this one proves that the rebind before it has
    // finished, logging included.
    ASSERT_TRUE(t->send(cmd::StopStreaming{std::move(slot)}).ok());
    ASSERT_TRUE(reply.receive(20s));
  }
  EXPECT_EQ(t->fingerprint(), device_set_fingerprint(source_names()));
  EXPECT_TRUE(cap.contains("[TopologyWatcher] Device topology changed"));
  EXPECT_TRUE(cap.contains("[Audio] ForceRebindIfIdle: rebuild successful (usb_mic_2)"));

  ASSERT_TRUE(t->start_recording().ok());
  // Only the new microphone is fed, so samples can arrive only if the thread really moved to it.
  daemon.write("usb_mic_2", std::vector<int16_t>(480, 12000));
  ASSERT_TRUE(wait_until([&] { return t->captured_samples() >= 480; }));
  EXPECT_EQ(stop_and_take(*t).size(), 480u);
}

// The sound server stops answering for a moment while a fixed microphone is
// chosen: the listing fails at its time limit and the watcher keeps the
// choice; once the server answers, the microphone is still there. (A
// listing without the device is a loss: TopologyTest.)
TEST_F(PulseCaptureTest, TheWatcherKeepsAFixedMicrophoneWhileTheServerDoesNotAnswer) {
  // This connection, with its short time limit, serves the watcher alone. The audio thread keeps
  // the fixture's catalogue and its own connection.
  auto quick = platform::PulseAudioHost::connect(daemon.server(), 1500);
  ASSERT_TRUE(quick.ok()) << quick.error();
  std::unique_ptr<AudioThread> t = make("usb_mic");
  ASSERT_TRUE(t);
  std::optional<std::string> setting = "usb_mic";
  std::vector<std::string> lost;
  TopologyWatcherDeps deps;
  deps.catalogue = std::make_shared<DeviceCatalogue>(*quick);
  deps.with_audio_thread = [&](const std::function<void(AudioThread*)>& fn) { fn(t.get()); };
  deps.read_audio_device = [&] { return setting; };
  deps.is_recording = [] { return false; };
  deps.on_fixed_device_lost = [&](const std::string&, const std::string& device) {
    lost.push_back(device);
    setting = "system";
    return Status();
  };
  TopologyWatcher watcher(deps);
  // A first pass with the server answering establishes that the microphone is present before the
  // listing starts to fail.
  watcher.run_pass();
  ASSERT_TRUE(lost.empty());

  log::ScopedCapture cap;
  daemon.pause();
  watcher.run_pass();
  // Resumed before anything is checked, because the next pass needs answers and a stopped process
  // does not act on the SIGTERM of the destructor.
  daemon.resume();
  EXPECT_TRUE(
      cap.contains("[TopologyWatcher] Failed to list input devices, keeping the device choice: Failed to "
                   "list input devices: No answer from the sound server in time"))
      << cap.joined();
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(setting, std::optional<std::string>("usb_mic"));
  watcher.run_pass();
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(t->requested_device(), std::optional<std::string>("usb_mic"));
}

TEST_F(PulseCaptureTest, OutputMuteKeepsTheUsersState) {
  SystemMute mute(host);
  ASSERT_FALSE(daemon.sink_muted());
  EXPECT_TRUE(mute.apply_mute());
  EXPECT_TRUE(daemon.sink_muted());
  EXPECT_TRUE(mute.restore_mute());
  EXPECT_FALSE(daemon.sink_muted());

  // Now the user has muted the sink beforehand. Restoring succeeds again but must leave it muted,
  // since the mute was not ours to undo.
  ASSERT_EQ(daemon.pactl({"set-sink-mute", "out", "1"}).status, 0);
  EXPECT_TRUE(mute.apply_mute());
  EXPECT_TRUE(daemon.sink_muted());
  EXPECT_TRUE(mute.restore_mute());
  EXPECT_TRUE(daemon.sink_muted());
}

}  // namespace
}  // namespace dovize::audio
