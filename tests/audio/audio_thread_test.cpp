/*
 * Runs the audio thread against a fake host. Commands go in through the start and stop calls or
 * send, pushed blocks pass through the capture callback, and samples come back through the receive
 * of the shared state, while RecordingApp records events and stop requests. Commands without a
 * reply are handled some time later, so a test must order itself by one that replies, or poll with
 * wait_until, before it checks logs or state.
 */
#include "audio/audio_thread.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/mixing.hpp"
#include "audio/recording_app.hpp"
#include "core/log.hpp"
#include "platform/fake/fake_audio_host.hpp"

namespace dovize::audio {
namespace {

using namespace std::chrono_literals;
using platform::fake_device;
using platform::FakeAudioHost;
using platform::InterfaceType;
using platform::SampleFormat;
using platform::StreamConfig;
using testing_support::RecordingApp;

class AudioThreadTest : public ::testing::Test {
 protected:
  // The default is the built-in device while USB scores higher, so a recording from usb shows that
  // the score decided.
  void SetUp() override {
    host->set_devices(
        {fake_device("usb", "USB Mic", InterfaceType::usb, StreamConfig{1, 48000, SampleFormat::I16}),
         fake_device("builtin", "Internal", InterfaceType::built_in, StreamConfig{2, 48000, SampleFormat::I16})});
    host->set_default("builtin");
  }

  AudioThreadOptions options() {
    AudioThreadOptions o;
    o.catalogue = catalogue;
    o.app = app;
    return o;
  }

  // No device means automatic selection; a name asks for that fixed device.
  std::unique_ptr<AudioThread> make(std::optional<std::string> device = std::nullopt) {
    auto t = AudioThread::create(std::move(device), options());
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
    return std::move(t.value());
  }

  // The 20 seconds only bound a hang; a condition that holds is seen within about a millisecond.
  template <class Pred>
  static bool wait_until(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // The shared state is fetched before the stop, because the samples are handed over through it.
  // An empty result can be an empty recording or a failed receive; the expectation marks the
  // second.
  std::vector<int16_t> stop_and_take(AudioThread& t) {
    auto live = t.shared_state();
    EXPECT_TRUE(live);
    EXPECT_TRUE(t.stop().ok());
    auto got = live->receive(20s);
    EXPECT_TRUE(got.ok());
    if (got) last_peak = got->pre_gain_peak;
    return got ? std::move(got->samples) : std::vector<int16_t>{};
  }

  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<DeviceCatalogue> catalogue = std::make_shared<DeviceCatalogue>(host);
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::optional<int32_t> last_peak;
};

TEST_F(AudioThreadTest, BatchRecordingReturnsGainNormalisedSamples) {
  log::ScopedCapture cap;
  auto t = make();
  ASSERT_TRUE(t->start_recording().ok());
  std::vector<int16_t> fed;
  for (int b = 0; b < 5; ++b) {
    std::vector<int16_t> block(480);
    // Signs alternate and sizes run from 0 to 990 in tens, so the peak is known to be 990.
    for (int i = 0; i < 480; ++i) block[i] = static_cast<int16_t>((i % 2 ? -1 : 1) * (i % 100) * 10);
    fed.insert(fed.end(), block.begin(), block.end());
    ASSERT_EQ(host->push_i16("usb", block), 1);
  }
  auto got = stop_and_take(*t);
  ASSERT_EQ(got.size(), fed.size());
  // The loudest sample is raised to 26213, a gain of about 26.48. The second sample, -10, becomes
  // -264.8 and is rounded to -265.
  const float gain = 26213.0f / 990.0f;
  for (std::size_t i = 0; i < fed.size(); ++i) ASSERT_EQ(got[i], static_cast<int16_t>(std::round(fed[i] * gain))) << i;
  EXPECT_TRUE(cap.contains("[Audio] Resolved device: \"USB Mic\" (raw: \"usb\", mode: auto)"));
  EXPECT_TRUE(cap.contains("[Audio] Recording with: USB Mic, 48000Hz, mono"));
  EXPECT_TRUE(cap.contains("[Audio] Start command total: "));
  // 2400 samples at 48 kHz are 0.05 s, which one decimal shows as 0.1.
  EXPECT_TRUE(cap.contains("[Audio] Stopped: 2400 samples (0.1s)"));
  EXPECT_TRUE(cap.contains("Gain applied"));
  EXPECT_EQ(last_peak, 990);  // the peak before the gain travels with the samples
  EXPECT_EQ(t->fingerprint(), device_set_fingerprint({"usb", "builtin"}));
  // A round trip orders us after the pause that follows the hand-over.
  auto [slot, reply] = make_reply_slot<Status>();
  ASSERT_TRUE(t->send(cmd::StopStreaming{std::move(slot)}).ok());
  ASSERT_TRUE(reply.receive(20s));
  EXPECT_FALSE(host->is_playing("usb"));
}

TEST_F(AudioThreadTest, StereoToneOnOneChannelAndResampledRate) {
  host->set_devices({fake_device("st", "Stereo", InterfaceType::usb, StreamConfig{2, 44100, SampleFormat::F32})});
  host->set_default("st");
  auto t = make();
  ASSERT_TRUE(t->start_recording().ok());
  std::vector<float> block;
  for (int i = 0; i < 441; ++i) {
    block.push_back(0.0f);
    block.push_back(0.5f * std::sin(i * 0.1f));
  }
  ASSERT_EQ(host->push_f32("st", block), 1);
  ASSERT_EQ(host->push_f32("st", block), 1);
  auto got = stop_and_take(*t);
  // A block holds 441 frames, 10 ms at 44.1 kHz. Two blocks are 20 ms, which is 960 samples at 48
  // kHz.
  ASSERT_EQ(got.size(), 960u);
  // Right channel taken alone: the mix would have half the amplitude.
  int peak = 0;
  for (auto s : got) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_EQ(peak, 26213);
  EXPECT_EQ(channel_mode_cache().load(), 3);
}

TEST_F(AudioThreadTest, StreamingSendsFullChunksAndTheRemainderAtStop) {
  auto t = make("usb");
  ASSERT_TRUE(t->start_streaming().ok());
  auto live = t->shared_state();
  ASSERT_TRUE(live);
  // Ten blocks of 970 are 9700 samples: two chunks of 4800 and 100 left over. Since 970 does not
  // divide 4800, the chunks have to be cut inside blocks.
  std::vector<int16_t> block(970);
  for (int i = 0; i < 10; ++i) {
    for (auto& s : block) s = static_cast<int16_t>(i);
    host->push_i16("usb", block);
  }
  // Both chunks are received before the stop, so they are sent while streaming goes on and not
  // gathered until the end.
  auto c1 = live->receive(20s);
  auto c2 = live->receive(20s);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->samples.size(), 4800u);
  EXPECT_EQ(c2->samples.size(), 4800u);
  // This is sample 9599 of the stream, and 9599 / 970 falls in the last block, which holds nines.
  EXPECT_EQ(c2->samples[4799], 9);  // samples in order, no gain
  ASSERT_TRUE(t->stop_streaming().ok());
  auto rest = live->receive(20s);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->samples.size(), 100u);
  EXPECT_EQ(t->fingerprint(), 0u);  // fixed device
}

TEST_F(AudioThreadTest, ThreeFailedPlaysReplyAndLeaveTheThreadIdle) {
  auto t = make();
  // Exactly as many failures as there are attempts, so the start gives up, while the next start
  // finds working plays.
  host->fail_next_plays(3, "device busy");
  log::ScopedCapture cap;
  auto st = t->start_recording();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to start stream after 3 attempts");
  EXPECT_TRUE(cap.contains("[Audio] stream.play() failed (attempt 3): device busy"));
  EXPECT_EQ(host->push_i16("", std::vector<int16_t>(10, 5)), 0);  // nothing plays
  // The thread still works afterwards.
  ASSERT_TRUE(t->start_recording().ok());
  host->push_i16("usb", std::vector<int16_t>(10, 30000));
  EXPECT_EQ(stop_and_take(*t).size(), 10u);
}

TEST_F(AudioThreadTest, FailedRebuildRepliesAtOnceAndStopsTheAttempts) {
  auto t = make();
  ASSERT_TRUE(t->start_recording().ok());  // the stream exists and works
  // Stops without waiting for a reply. The stream itself is kept, so the next start goes straight
  // to a play, and the failure set below hits that play.
  ASSERT_TRUE(t->send(cmd::Stop{}).ok());
  host->fail_next_plays(1, "lost");
  host->set_open_error("open refused");
  int plays_before = host->play_count();
  auto st = t->start_recording();
  ASSERT_FALSE(st.ok());
  // The failed play leads to a rebuild, and the refused open ends the start there: the error is
  // the rebuild's, not the one about three attempts.
  EXPECT_EQ(st.error(), "Stream rebuild failed: open refused");
  host->set_open_error(std::nullopt);
  // A later command is handled, so the earlier start did not play on.
  auto [slot, reply] = make_reply_slot<Status>();
  ASSERT_TRUE(t->send(cmd::StopStreaming{std::move(slot)}).ok());
  ASSERT_TRUE(reply.receive(20s));
  // The one extra play is the failed one. A further attempt, made once opening worked again, would
  // have raised the count.
  EXPECT_EQ(host->play_count(), plays_before + 1);
}

TEST_F(AudioThreadTest, UnansweredStartIsUnresponsiveAndTheThreadIsRebuilt) {
  auto opts = options();
  // The old thread stays stuck in its play until the plays are released, so the wait for it to end
  // is kept short.
  opts.join_limit = 100ms;
  auto factory = [&]() { return AudioThread::create(std::nullopt, opts); };
  std::unique_ptr<AudioThread> t = std::move(factory().value());
  host->block_plays(true);
  auto begun = std::chrono::steady_clock::now();
  auto st = t->start_recording();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "AudioThread unresponsive");
  // The caller waits at least five seconds for the reply before it calls the thread unresponsive,
  // so this test takes longer than that.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 5s);

  // The recovery drops the wedged handle and starts on a new thread.
  AudioThread* old = t.get();
  const int plays_so_far = host->play_count();  // the wedged thread's one play
  // Needs a thread of its own: start_with_recovery blocks this one until the new thread's play is
  // let through.
  std::thread release([&] {
    // Let plays through once the replacement thread has begun its own play.
    ASSERT_TRUE(wait_until([&] { return host->play_count() > plays_so_far; }));
    host->release_blocked_plays();
  });
  auto st2 = start_with_recovery(t, false, factory);
  release.join();
  EXPECT_TRUE(st2.ok()) << st2.error();
  EXPECT_NE(t.get(), old);
  t.reset();
}

TEST_F(AudioThreadTest, DisconnectStopsRecordingAndAsksTheGatewayToStop) {
  auto t = make();
  ASSERT_TRUE(t->start_recording().ok());
  host->push_i16("usb", std::vector<int16_t>(100, 20000));
  host->raise_error("usb", {platform::StreamErrorKind::device_not_available, "gone"});
  host->push_i16("usb", std::vector<int16_t>(100, 20000));  // not kept any more
  EXPECT_EQ(app->count("audio-device-disconnected"), 1);
  EXPECT_EQ(app->stop_requests, 1);
  // The mark outlasts the recording and makes the next start rebuild the stream, which clears it
  // again.
  EXPECT_TRUE(t->needs_rebind());
  // What was recorded before the loss is still handed over: the first 100 samples, not the 100
  // pushed after it.
  EXPECT_EQ(stop_and_take(*t).size(), 100u);

  host->raise_error("usb", {platform::StreamErrorKind::backend, "xrun storm"});
  EXPECT_EQ(app->last_payload("audio-stream-error"), "xrun storm");
  // A backend error is passed on as an event but does not end the recording, so the count stays at
  // the one stop request of the disconnect.
  EXPECT_EQ(app->stop_requests, 1);
  // The next start rebuilds first.
  log::ScopedCapture cap;
  ASSERT_TRUE(t->start_recording().ok());
  EXPECT_TRUE(cap.contains("[Audio] Pre-activation rebuild successful: usb"));
  EXPECT_FALSE(t->needs_rebind());
}

TEST_F(AudioThreadTest, MissingFixedDeviceFallsBackAndRevertsTheSetting) {
  log::ScopedCapture cap;
  auto t = make("mic-gone");
  ASSERT_TRUE(t->start_recording().ok());
  EXPECT_TRUE(cap.contains("[Audio] Device 'mic-gone' not found, falling back to auto select"));
  EXPECT_TRUE(cap.contains("(raw: \"usb\", mode: fixed, fallback)"));
  EXPECT_EQ(app->last_payload("audio-device-fallback"), "system");
  EXPECT_EQ(app->last_payload("audio-device-auto-reverted"), "mic-gone");
  EXPECT_EQ(app->audio_device, "system");
  ASSERT_FALSE(app->revert_sources.empty());
  EXPECT_EQ(app->revert_sources.front(), "audio.device_auto_revert");
  // Recording works on the fallback device, yet a rebind stays pending, as it does after a
  // disconnect.
  EXPECT_TRUE(t->needs_rebind());
}

// A listing that fails (the sound server busy for a moment) says nothing
// about a fixed device: the thread neither falls back to another device nor
// reverts the setting; it ends with the listing's error, and the next
// recording builds a new one.
TEST_F(AudioThreadTest, AFailedListingNeitherFallsBackNorReverts) {
  host->set_enumeration_error("Failed to list input devices: Timeout");
  log::ScopedCapture cap;
  auto t = make("usb");
  // Creation succeeds and the listing fails on the thread afterwards, so the end of the thread
  // must be awaited before the log and the events are checked.
  ASSERT_TRUE(wait_until([&] { return t->has_ended(); }));
  EXPECT_TRUE(cap.contains("[Audio] Thread error: Failed to list input devices: Timeout"));
  EXPECT_EQ(app->count("audio-device-fallback"), 0);
  EXPECT_EQ(app->count("audio-device-auto-reverted"), 0);
  EXPECT_TRUE(app->revert_sources.empty());
  EXPECT_FALSE(cap.contains("not found, falling back"));
}

TEST_F(AudioThreadTest, PrefixKeyAndNoDeviceAndUnsupportedFormat) {
  {
    log::ScopedCapture cap;
    // The device's key is only the first part of the requested name. That is enough for a match,
    // so the log says fixed without fallback.
    auto t = make("usb (2- Vendor)");
    ASSERT_TRUE(t->start_recording().ok());
    EXPECT_TRUE(cap.contains("(raw: \"usb\", mode: fixed)"));
  }
  {
    host->set_devices({fake_device("i32", "Pro", InterfaceType::usb, StreamConfig{1, 48000, SampleFormat::I32})});
    log::ScopedCapture cap;
    auto t = make("i32");
    // Without this wait the start could be queued before the thread ends, and the error would not
    // be that of a closed channel.
    ASSERT_TRUE(wait_until([&] { return t->has_ended(); }));
    auto st = t->start_recording();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "sending on a closed channel");
    EXPECT_TRUE(t->has_ended());
    EXPECT_TRUE(
        cap.contains("[Audio] Thread error: Unsupported sample format: I32. Only F32, I16, U16 are supported."));
  }
  {
    host->set_devices({});
    auto t = AudioThread::create(std::nullopt, options());
    // With automatic selection and no devices, creation itself fails; the unsupported format above
    // shows up later, on the thread.
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), "No input device available");
  }
}

TEST_F(AudioThreadTest, LevelEventsAreThrottled) {
  auto t = make();
  // A second app, apart from the thread's own, shows that level events go to the app named in the
  // command.
  auto level_app = std::make_shared<RecordingApp>();
  ASSERT_TRUE(t->send(cmd::StartVolumeMonitoring{level_app, "dev-1"}).ok());
  // Wait until monitoring plays the stream, then push 10 ms blocks for a while.
  ASSERT_TRUE(wait_until([&] { return host->is_playing("usb"); }));
  const auto began = std::chrono::steady_clock::now();
  auto until = began + 400ms;
  std::vector<int16_t> block(480, 16384);
  while (std::chrono::steady_clock::now() < until) {
    host->push_i16("usb", block);
    std::this_thread::sleep_for(2ms);  // pacing the feed, not synchronisation
  }
  auto levels = level_app->events_named("real-time-volume");
  ASSERT_GE(levels.size(), 2u);
  // The throttle runs in the callback; the stamps here are taken a little
  // later, so allow for that jitter.
  for (std::size_t i = 1; i < levels.size(); ++i) EXPECT_GE(levels[i].at - levels[i - 1].at, 45ms);
  // The time is measured, because the loop can overrun its 400 ms. At one event per 50 ms plus the
  // first, 400 ms allow at most nine.
  const auto fed_for = std::chrono::steady_clock::now() - began;
  EXPECT_LE(levels.size(), static_cast<std::size_t>(fed_for / 50ms) + 1);
  EXPECT_EQ(levels[0].payload["device_id"], "dev-1");
  // A constant 16384 is half of the 32768 full scale, so the level is 0.5.
  EXPECT_NEAR(levels[0].payload["rms_level"].get<double>(), 0.5, 1e-6);
  EXPECT_EQ(levels[0].payload.begin().key(), "device_id");
}

TEST_F(AudioThreadTest, ForceRebindCooldownAndUnchangedSwitch) {
  auto t = make();
  log::ScopedCapture cap;
  // The first rebuild starts the cooldown, so the second request, sent right after it, is skipped
  // whatever its reason. Put in the other order, the log lines checked below would name the wrong
  // reasons.
  ASSERT_TRUE(t->send(cmd::ForceRebindIfIdle{"auto_topology_changed"}).ok());
  ASSERT_TRUE(t->send(cmd::ForceRebindIfIdle{"all_zero_session"}).ok());
  // System resolves to usb again, the device already open, so nothing is rebuilt.
  ASSERT_TRUE(t->send(cmd::SwitchDevice{std::string("system")}).ok());
  ASSERT_TRUE(t->start_recording().ok());  // a reply orders us after the commands above
  ASSERT_TRUE(t->send(cmd::ForceRebindIfIdle{"cloud_asr_silent_capture_error"}).ok());
  auto live = t->shared_state();
  ASSERT_TRUE(t->stop().ok());
  // Samples arrive once the stop is handled. Commands are taken in order, so the rebind sent
  // before it has been logged by then.
  ASSERT_TRUE(live->receive(20s));
  EXPECT_TRUE(cap.contains("[Audio] ForceRebindIfIdle(auto_topology_changed): rebuilding stream"));
  EXPECT_TRUE(cap.contains("[Audio] ForceRebindIfIdle: rebuild successful (usb)"));
  EXPECT_TRUE(cap.contains("[Audio] ForceRebindIfIdle(all_zero_session): cooldown, skipped"));
  EXPECT_TRUE(cap.contains("[Audio] System device unchanged (usb), skipping rebuild"));
  EXPECT_TRUE(cap.contains("[Audio] ForceRebindIfIdle(cloud_asr_silent_capture_error): recording active, deferred"));
  // A request made during a recording is not lost: it stays as a mark for later.
  EXPECT_TRUE(t->needs_rebind());
}

TEST_F(AudioThreadTest, SwitchDuringRecordingDiscardsAndStops) {
  auto t = make();
  ASSERT_TRUE(t->start_recording().ok());
  host->push_i16("usb", std::vector<int16_t>(100, 1000));
  ASSERT_TRUE(t->send(cmd::SwitchDevice{std::string("builtin")}).ok());
  auto live = t->shared_state();
  ASSERT_TRUE(t->stop().ok());
  auto got = live->receive(20s);
  ASSERT_TRUE(got);
  // The samples of the old device are thrown away, yet the receiver still gets an answer, an empty
  // one, and is not left waiting.
  EXPECT_TRUE(got->samples.empty());
  EXPECT_EQ(app->stop_requests, 1);
  EXPECT_EQ(app->last_payload("audio-device-changed"), "builtin");
  EXPECT_EQ(t->requested_device(), "builtin");
}

TEST(CaptureBufferTest, FiveMinuteLimit) {
  auto shared = std::make_shared<CaptureShared>();
  shared->is_recording = true;
  // Five minutes at 48 kHz are 14,400,000 samples, and this is 1000 short. The first block of 960
  // fits. The second would reach 14,400,920 and is dropped whole, although 40 samples of room
  // remain.
  shared->buffer.assign(14'399'000, 0);
  InputDataCallback cb(shared, 48000, 1);
  std::vector<int16_t> block(960, 1);
  platform::SampleBlock b;
  // The block holds a bare pointer into the vector, so the vector must outlive both calls.
  b.i16 = block.data();
  b.count = block.size();
  log::ScopedCapture cap;
  cb(b);
  EXPECT_EQ(shared->buffer.size(), 14'399'960u);
  cb(b);
  EXPECT_EQ(shared->buffer.size(), 14'399'960u);
  EXPECT_TRUE(cap.contains("[Audio] Buffer full (5 min limit), dropping samples"));
}

}  // namespace
}  // namespace dovize::audio
