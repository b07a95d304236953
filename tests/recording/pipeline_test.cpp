// The pipeline entry and the empty-result ending, one recognition outcome
// at a time on the session's runtime with fakes.
#include "harness.hpp"

namespace dovize::recording::testing {
namespace {

Samples zeros(double seconds) { return Samples(static_cast<std::size_t>(seconds * kSampleRate), 0); }
Samples tone(double seconds) {
  Samples s(static_cast<std::size_t>(seconds * kSampleRate), 0);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(i % 2 ? 900 : -900);
  return s;
}

class PipelineTest : public SessionTest {
 protected:
  // Runs one outcome through the pipeline to its end.
  void run(RecognitionOutcome::Kind kind, std::string text, Samples samples, std::string trigger = "keyboard_presshold") {
    auto handle = dictation->runtime().spawn(dictation->process_transcription_result(
        RecognitionOutcome{kind, std::move(text)}, ProviderExtras(), clock.now(), std::move(samples),
        std::move(trigger)));
    ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }));
  }
  void final_text(std::string text, Samples samples, std::string trigger = "keyboard_presshold") {
    run(RecognitionOutcome::Kind::Final, std::move(text), std::move(samples), std::move(trigger));
  }
  int notices() { return ui->count("notify:microphone-error"); }
};

TEST_F(PipelineTest, PartialTextReachesOnlyAnOpenOverlay) {
  ui->windows = {"main"};
  run(RecognitionOutcome::Kind::Partial, "hel", tone(1));
  EXPECT_TRUE(ui->calls().empty());
  ui->windows = {"main", "overlay"};
  run(RecognitionOutcome::Kind::Partial, "hel", tone(1));
  EXPECT_EQ(ui->events(), (std::vector<std::string>{"status-change=processing", "partial-text=hel"}));
  EXPECT_TRUE(history->all().empty());
}

TEST_F(PipelineTest, EntryChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::string trigger;
    std::string text;
    Samples samples;
    std::string line;      // a log line that must appear
    bool default_command;  // the assistant's default task replaced the text
    bool delivered;
  };
  const std::string freemode = "keyboard_freemode_presshold";
  const std::vector<Case> cases = {
      {"assistant, 0.5 s of zeros", freemode, "", zeros(0.5),
       "[AI Chat] Short all-zero empty ASR for voice assistant trigger (source: keyboard_freemode_presshold, "
       "duration: 0.5s), defaulting to command (8 chars)",
       true, false},
      {"assistant, 2 s of zeros", freemode, "", zeros(2.0),
       "[ASR] Hardware silence detected (2s), showing microphone notification", false, false},
      {"assistant, exactly 1 s of zeros", freemode, "", zeros(1.0), "duration: 1s), defaulting to command (8 chars)",
       true, false},
      {"assistant, one three-byte character", freemode, "\xE5\xA5\xBD", tone(0.8),
       "[AI Chat] Short ASR for voice assistant trigger (source: keyboard_freemode_presshold, transcript chars: 1), "
       "defaulting to command (8 chars)",
       true, false},
      {"assistant, empty text over sound", freemode, "  ", tone(3),
       "[AI Chat] Empty ASR for voice assistant trigger (source: keyboard_freemode_presshold), defaulting to command "
       "(8 chars)",
       true, false},
      {"assistant, two characters", freemode, "ok", tone(0.8),
       "[AI Chat] Input assistant triggered (source: keyboard_freemode_presshold), invoking AI chat", false, false},
      {"plain, one character", "keyboard_presshold", "a", tone(0.8), "[ASR] Completed: *** (1 chars)", false, true},
      {"plain, spaces and a line break", "keyboard_presshold", " \n ", tone(0.8),
       "[ASR] Empty transcription from 0.8s recording (audio present), skipping notification", false, false},
      {"plain, text without samples", "keyboard_presshold", "hello", {}, "[ASR] No audio data, skipping", false, false},
      {"plain, text over zeros", "keyboard_presshold", "hello", zeros(0.7),
       "[ASR] Hardware silence detected (0.7s), showing microphone notification", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    text->pasted.clear();
    log::ScopedCapture cap;
    final_text(c.text, c.samples, c.trigger);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(cap.contains(c.line)) << cap.joined();
    EXPECT_EQ(cap.contains("defaulting to command"), c.default_command);
    if (c.default_command) EXPECT_TRUE(cap.contains("[ASR] Completed: *** (8 chars)")) << cap.joined();
    EXPECT_EQ(text->pastes().size(), c.delivered ? 1u : 0u);
    if (c.delivered) EXPECT_EQ(text->pastes()[0], c.text);
  }
}

TEST_F(PipelineTest, CorrectionRunsOnlyForAnotherProviderThanTheMemberOne) {
  struct Case {
    std::optional<std::string> provider;
    bool enabled;
    bool disabled_line;
  };
  const Case cases[] = {{"dovize_member", true, true}, {"darovorurevu_member", true, false},
                        {"darovorurevu_member", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider.value_or("none") + (c.enabled ? " on" : " off"));
    set([&](config::AppConfig& cfg) {
      if (!cfg.ai) cfg.ai.emplace();
      cfg.ai->correction.emplace();
      cfg.ai->correction->enabled = c.enabled;
      cfg.ai->correction->provider = c.provider;
      if (!cfg.ai->providers) cfg.ai->providers.emplace();
      cfg.ai->providers->darovorurevu_member.emplace();
      cfg.ai->providers->darovorurevu_member->enabled = true;
    });
    log::ScopedCapture cap;
    final_text("hello", tone(1));
    EXPECT_EQ(cap.contains("[AI Correction] Disabled, injecting directly"), c.disabled_line) << cap.joined();
  }
}

TEST_F(PipelineTest, ProtectedRecordEndsEmptyWithoutASecondRecord) {
  auto created = history->create_voice_input_processing_record({1, 2, 3}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(created.ok());
  state->protected_record_id->set(record_id(*created));
  final_text("", tone(8));
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "empty");
  EXPECT_EQ(history->all()[0]["text"], "No text generated. You can retry.");
  EXPECT_FALSE(state->protected_record_id->get());
  EXPECT_EQ(ui->events(), (std::vector<std::string>{"transcription-updated", "recording-status-changed=idle"}));
}

TEST_F(PipelineTest, LongCapturesWithoutTextKeepTheirAudio) {
  struct Case {
    const char* name;
    Samples samples;
    std::string trigger;
    bool record;
    std::vector<std::string> events;
  };
  const std::string idle = "recording-status-changed=idle";
  const std::vector<Case> cases = {
      {"4.99 s", tone(4.99), "keyboard_presshold", false, {idle}},
      {"5.0 s", tone(5.0), "keyboard_presshold", true, {"transcription-added", "transcription-updated", idle}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    history->records.clear();
    ui->clear();
    final_text("", c.samples, c.trigger);
    ASSERT_TRUE(drain());
    ASSERT_EQ(history->all().size(), c.record ? 1u : 0u);
    if (c.record) {
      EXPECT_EQ(history->all()[0]["status"], "empty");
      EXPECT_EQ(history->all()[0]["wav_bytes"], 44 + 2 * c.samples.size());
    }
    EXPECT_EQ(ui->events(), c.events);
  }
}

TEST_F(PipelineTest, SilentCapturesEndWithTheMicrophoneNotice) {
  // 12 s of zeros: the record, then idle, then the notice asking for a rebind.
  final_text("", zeros(12));
  ASSERT_TRUE(drain());
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "empty");
  auto names = ui->names();
  auto at = [&](const std::string& what) { return std::find(names.begin(), names.end(), what) - names.begin(); };
  EXPECT_LT(at("transcription-updated"), at("recording-status-changed"));
  EXPECT_LT(at("recording-status-changed"), at("notify:microphone-error"));
  EXPECT_EQ(ui->count("notify:microphone-error", "system"), 1);

  // 0.6 s with a fixed device: no record, idle, the notice naming it.
  history->records.clear();
  ui->clear();
  set([](config::AppConfig& c) { c.audio_device = "usb-mic-7"; });
  final_text("", zeros(0.6));
  ASSERT_TRUE(drain());
  EXPECT_TRUE(history->all().empty());
  EXPECT_EQ(ui->count("recording-status-changed", "idle"), 1);
  EXPECT_EQ(ui->count("notify:microphone-error", "usb-mic-7"), 1);

  // An assistant trigger with 2 s of zeros: no record at all.
  history->records.clear();
  final_text("", zeros(2), "keyboard_freemode_presshold");
  ASSERT_TRUE(drain());
  EXPECT_TRUE(history->all().empty());
}

TEST_F(PipelineTest, NoIdleForANewerRecordingOrWithoutAMainWindow) {
  state->is_recording->store(true);
  state->is_processing->store(true);
  {
    log::ScopedCapture cap;
    final_text("", tone(1));
    ASSERT_TRUE(drain());
    EXPECT_TRUE(cap.contains("[IdleGuard] New recording active, skipping stale empty-text idle"));
  }
  EXPECT_EQ(ui->count("recording-status-changed"), 0);
  EXPECT_TRUE(state->is_processing->load());
  state->is_recording->store(false);

  ui->windows = {"overlay"};
  final_text("", tone(6));
  ASSERT_TRUE(drain());
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "empty");
  EXPECT_EQ(ui->count("transcription-added"), 0);
  EXPECT_EQ(ui->count("transcription-updated"), 1);
  EXPECT_FALSE(state->is_processing->load());
}

}  // namespace
}  // namespace dovize::recording::testing
