/*
 * Covers the gain applied to a finished recording, the watchdog that warns about and ends long
 * recordings, and the muting of the system output. The gain tests work on plain sample vectors and
 * read the results from the samples, the log and the events. The watchdog runs on a fake clock
 * that its own sleeps move forward, so five minutes pass without real waiting. The mute tests
 * follow one object through apply and restore on a fake host, where the order of calls decides
 * each result.
 */
#include <gtest/gtest.h>

#include "audio/gain.hpp"
#include "audio/system_mute.hpp"
#include "audio/watchdog.hpp"
#include "core/log.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "audio/recording_app.hpp"

namespace dovize::audio {
namespace {

using testing_support::RecordingApp;

TEST(GainTest, NormalisesToTargetPeak) {
  std::vector<int16_t> s = {1000, -500, 0, -1000};
  log::ScopedCapture cap;
  // The return value is the peak before the gain. The factor is 26213 / 1000 = 26.213, or 20 *
  // log10(26.213) = 28.4 dB, and -500 becomes -13106.5, stored as -13107.
  EXPECT_EQ(analyse_and_normalise(s, 2.0f, nullptr, "k"), 1000);
  EXPECT_EQ(s, (std::vector<int16_t>{26213, -13107, 0, -26213}));
  EXPECT_TRUE(cap.contains("[Audio] Gain applied: 26.21x (+28.4dB) | Peak: 1000 → 26213 | Duration: 2.0s"));
  EXPECT_TRUE(cap.contains("[Audio] Low input volume detected (peak: 1000), will apply gain"));
}

TEST(GainTest, EdgesOfThePeakTable) {
  {
    // One below the target peak is still raised; the next case, at or above it, is left as it is.
    std::vector<int16_t> s = {26212};
    log::ScopedCapture cap;
    analyse_and_normalise(s, 0.1f, nullptr, "k");
    EXPECT_EQ(s[0], 26213);
  }
  {
    // The magnitude of -32768 is 32768, which does not fit in int16_t, so the peak has to be held
    // in a wider type.
    std::vector<int16_t> s = {-32768, 26213};
    log::ScopedCapture cap;
    EXPECT_EQ(analyse_and_normalise(s, 0.1f, nullptr, "k"), 32768);
    EXPECT_TRUE(cap.contains("[Audio] No gain needed | Peak: 32768 | Duration: 0.1s"));
    EXPECT_TRUE(cap.contains("Near-clipping detected"));
    EXPECT_EQ(s[0], -32768);
  }
  {
    // A peak of 0 has no usable factor, so neither gain message may appear.
    std::vector<int16_t> zeros(100, 0);
    log::ScopedCapture cap;
    analyse_and_normalise(zeros, 0.1f, nullptr, "k");
    EXPECT_FALSE(cap.contains("Gain applied"));
    EXPECT_FALSE(cap.contains("No gain needed"));
  }
}

TEST(GainTest, SilentRecordingEventOnlyFromOneSecond) {
  auto app = std::make_shared<RecordingApp>();
  std::vector<int16_t> s = {5, -5};
  log::ScopedCapture cap;
  analyse_and_normalise(s, 0.5f, app, "mic");
  EXPECT_TRUE(cap.contains("No audio detected - check microphone (peak: 5, duration: 0.5s)"));
  EXPECT_EQ(app->count("microphone-low-volume"), 0);
  EXPECT_EQ(s[0], 26213);
  // A fresh buffer is needed, because the first call already raised s to 26213 and it would no
  // longer count as silent.
  std::vector<int16_t> t = {5, -5};
  analyse_and_normalise(t, 1.0f, app, "mic");
  EXPECT_EQ(app->count("microphone-low-volume"), 1);
  EXPECT_EQ(app->last_payload("microphone-low-volume"), "mic");
  EXPECT_TRUE(cap.contains("[Audio] Sent microphone-low-volume event (duration: 1.0s)"));
}

// Stands in for real time: each sleep of the watchdog advances the clock and then runs the hook,
// if one is set. The timing object points back into this struct, so the struct must stay in place
// for as long as the watchdog uses it.
struct FakeTime {
  FakeClock clock;
  std::function<std::chrono::milliseconds()> step;  // per sleep
  WatchdogTiming timing() {
    return WatchdogTiming{&clock, [this](std::chrono::milliseconds d) {
                            clock.advance(d);
                            if (hook) hook();
                          }};
  }
  std::function<void()> hook;
};

TEST(WatchdogTest, WarnsOnceAndReportsLimit) {
  auto rec = std::make_shared<std::atomic<bool>>(true);
  auto app = std::make_shared<RecordingApp>();
  app->recording = true;
  FakeTime t;
  log::ScopedCapture cap;
  // Runs on the test's own thread and returns once the limit is reached, so the counts below are
  // final.
  recording_duration_watchdog(rec, app, t.timing());
  EXPECT_EQ(app->count("recording-warning"), 1);
  EXPECT_EQ(app->count("recording-limit-reached"), 1);
  // The limit comes at the first poll at or after 300 s.
  EXPECT_EQ(t.clock.now().time_since_epoch(), std::chrono::seconds(300));
  EXPECT_TRUE(cap.contains("[Audio] Recording duration limit reached, auto-stopping"));
}

TEST(WatchdogTest, StopsBeforeWarningAndSkipsWhenSessionStopped) {
  {
    auto rec = std::make_shared<std::atomic<bool>>(true);
    auto app = std::make_shared<RecordingApp>();
    FakeTime t;
    // Clears the flag at 239.9 s, just before the warning that is due one minute ahead of the 300
    // s limit.
    t.hook = [&] {
      if (t.clock.now().time_since_epoch() >= std::chrono::milliseconds(239900)) rec->store(false);
    };
    recording_duration_watchdog(rec, app, t.timing());
    EXPECT_EQ(app->count("recording-warning"), 0);
  }
  {
    auto rec = std::make_shared<std::atomic<bool>>(true);
    auto app = std::make_shared<RecordingApp>();
    // The watchdog's own flag stays true while the app says that the recording is over. The
    // warning still goes out, but the limit event is held back.
    app->recording = false;
    FakeTime t;
    log::ScopedCapture cap;
    recording_duration_watchdog(rec, app, t.timing());
    EXPECT_EQ(app->count("recording-warning"), 1);
    EXPECT_EQ(app->count("recording-limit-reached"), 0);
    EXPECT_TRUE(cap.contains("[Audio] Recording already stopped globally, skipping limit-reached event"));
  }
  {
    auto rec = std::make_shared<std::atomic<bool>>(true);
    FakeTime t;
    log::ScopedCapture cap;
    // Without an app the warning is logged but no event is sent.
    recording_duration_watchdog(rec, nullptr, t.timing());
    EXPECT_TRUE(cap.contains("[Audio] Recording duration warning: 1 minute remaining"));
    EXPECT_FALSE(cap.contains("Sent recording-warning"));
  }
}

TEST(SystemMuteTest, KeepsTheUsersMuteAndSkipsRepeats) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  SystemMute m(host);
  log::ScopedCapture cap;
  EXPECT_FALSE(m.restore_mute());
  EXPECT_TRUE(cap.contains("[SystemMute] Mute not applied, skipping unmute"));
  EXPECT_TRUE(m.apply_mute());
  EXPECT_TRUE(host->output_muted());
  EXPECT_FALSE(m.apply_mute());
  EXPECT_TRUE(cap.contains("[SystemMute] Mute already applied, skipping"));
  EXPECT_TRUE(m.restore_mute());
  EXPECT_FALSE(host->output_muted());

  // The output was already muted before the call, so restoring succeeds and yet leaves it muted.
  host->set_output_muted(true);
  EXPECT_TRUE(m.apply_mute());
  EXPECT_EQ(m.saved_state(), true);
  EXPECT_TRUE(m.restore_mute());
  EXPECT_TRUE(host->output_muted());
}

TEST(SystemMuteTest, FailedUnmuteKeepsTheOriginalState) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  SystemMute m(host);
  ASSERT_TRUE(m.apply_mute());
  host->set_mute_error("sink gone");
  log::ScopedCapture cap;
  EXPECT_FALSE(m.restore_mute());
  EXPECT_TRUE(cap.contains("[SystemMute] Failed to unmute system: sink gone"));
  // A failed restore clears the applied mark but keeps the remembered state. The next apply finds
  // the output muted by the earlier call, and reading that as the user's choice would leave it
  // muted for good; saved_state therefore stays false.
  EXPECT_FALSE(m.mute_applied());
  host->set_mute_error(std::nullopt);
  EXPECT_TRUE(m.apply_mute());  // output still muted by us
  EXPECT_EQ(m.saved_state(), false);
  EXPECT_TRUE(m.restore_mute());
  EXPECT_FALSE(host->output_muted());

  host->set_mute_error("no sink");
  // A mute that fails is not marked as applied, so the restore after it has nothing to undo and
  // returns false.
  EXPECT_FALSE(m.apply_mute());
  EXPECT_FALSE(m.mute_applied());
  EXPECT_FALSE(m.restore_mute());
}

}  // namespace
}  // namespace dovize::audio
