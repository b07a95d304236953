// The start and stop gates.
#include "harness.hpp"

namespace dovize::recording::testing {
namespace {

using GatewayTest = SessionTest;

TEST_F(GatewayTest, StartDebounceThenAlreadyRecording) {
  log::ScopedCapture cap;
  ASSERT_TRUE(start());
  advance(120ms);
  EXPECT_FALSE(start());
  EXPECT_TRUE(
      cap.contains("[RecordingGateway] Start request debounced - only 120ms since last attempt (source: Hook)"));
  advance(230ms);  // 350 ms after the first
  EXPECT_FALSE(start());
  EXPECT_TRUE(cap.contains("[RecordingGateway] Recording start rejected - already recording (source: Hook)"));
  ASSERT_TRUE(wait_capturing());
}

TEST_F(GatewayTest, ToggleTapStopsAToggleRecordingAndIsRefusedDuringPressHold) {
  ASSERT_TRUE(start(RecordingMode::Toggle, "keyboard_toggle"));
  ASSERT_TRUE(wait_capturing());
  advance(1000ms);
  log::ScopedCapture cap;
  EXPECT_TRUE(dictation->request_start_recording(RecordingMode::Toggle, TriggerSource::Hook));
  EXPECT_TRUE(cap.contains("[RecordingGateway] Toggle mode switch detected - stopping recording (source: Hook)"));
  EXPECT_FALSE(state->is_recording->load());
  ASSERT_TRUE(drain());

  advance(1000ms);
  ASSERT_TRUE(start(RecordingMode::PressHold));
  ASSERT_TRUE(wait_capturing());
  advance(400ms);
  EXPECT_FALSE(dictation->request_start_recording(RecordingMode::Toggle, TriggerSource::Hook));
  EXPECT_TRUE(cap.contains("[RecordingGateway] Recording start rejected - already recording (source: Hook)"));
  EXPECT_TRUE(state->is_recording->load());
}

TEST_F(GatewayTest, StartWhileProcessingResendsProcessingAndShowsTheBusyCardOnlyForDictation) {
  for (auto [trigger, cards] : std::vector<std::pair<std::optional<std::string>, int>>{
           {"keyboard_presshold", 1}, {"keyboard_toggle_assistant", 0}, {std::nullopt, 0}}) {
    ui->clear();
    state->is_processing->store(true);
    state->processing_trigger_source->set(trigger);
    advance(400ms);
    EXPECT_FALSE(start());
    EXPECT_EQ(ui->count("recording-status-changed", "processing"), 1);
    ASSERT_TRUE(drain());
    EXPECT_EQ(ui->count("notify:task-busy"), cards) << trigger.value_or("none");
    EXPECT_EQ(ui->count("park"), 0);  // the busy card never moves the overlay
  }
  state->is_processing->store(false);
}

TEST_F(GatewayTest, NoInputDeviceRefusesWithTheDeviceError) {
  audio->host->set_default(std::nullopt);
  log::ScopedCapture cap;
  EXPECT_FALSE(start());
  ASSERT_TRUE(drain());
  EXPECT_TRUE(cap.contains("[RecordingGateway] No audio input device available, rejecting recording start"));
  auto events = ui->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "recording-error=未检测到音频输入设备，请检查麦克风连接");
  EXPECT_EQ(events[1], "recording-status-changed=idle");
  EXPECT_EQ(ui->count("notify:device-error"), 1);
  EXPECT_FALSE(state->is_recording->load());
}

// A sound server that does not answer is not a missing microphone: the
// refusal carries the server's reason to its own notice.
TEST_F(GatewayTest, ASoundServerThatDoesNotAnswerHasItsOwnNotice) {
  const std::string reason = "Failed to query the sound server: No answer from the sound server in time";
  audio->host->set_enumeration_error(reason);
  log::ScopedCapture cap;
  EXPECT_FALSE(start());
  ASSERT_TRUE(drain());
  EXPECT_TRUE(cap.contains("[RecordingGateway] The sound server did not answer, rejecting recording start: " + reason));
  EXPECT_FALSE(cap.contains("No audio input device available"));
  auto events = ui->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "recording-error=" + reason);
  EXPECT_EQ(events[1], "recording-status-changed=idle");
  EXPECT_TRUE(ui->wait_for("notify:sound-server-error", reason));
  EXPECT_EQ(ui->count("notify:device-error"), 0);
  EXPECT_FALSE(state->is_recording->load());
}

TEST_F(GatewayTest, UnusableRecognitionProviderNamesTheNotificationKind) {
  struct Row {
    std::function<void(config::AppConfig&)> edit;
    bool model_ready;
    std::string kind;
  };
  std::vector<Row> rows{
      {[](config::AppConfig& c) { c.asr.provider = "dovize_member"; }, true, "member-login-required"},
      {[](config::AppConfig& c) {
         c.asr.provider = "soniox";
         c.asr.soniox.api_key = "   ";
       },
       true, "asr-not-configured"},
      {[](config::AppConfig& c) { c.asr.provider = "local"; }, false, "asr-not-configured"},
      {[](config::AppConfig& c) { c.asr.provider = "custom_asr_provider_x"; }, true, "asr-not-configured"},
  };
  for (auto& row : rows) {
    ui->clear();
    set(row.edit);
    recognition->model_ready = row.model_ready;
    advance(400ms);
    log::ScopedCapture cap;
    EXPECT_FALSE(start());
    ASSERT_TRUE(drain());
    EXPECT_TRUE(cap.contains("ASR credentials missing for")) << row.kind;
    EXPECT_EQ(ui->count("notify:" + row.kind), 1) << row.kind;
    EXPECT_EQ(ui->count("recording-status-changed", "idle"), 1);
    EXPECT_EQ(ui->count("park"), 1);  // the notice parks the overlay
  }
}

TEST_F(GatewayTest, AssistantTriggerWithoutAssistantModelClearsTheFlag) {
  log::ScopedCapture cap;
  EXPECT_FALSE(start(RecordingMode::PressHold, "keyboard_presshold_assistant"));
  ASSERT_TRUE(drain());
  EXPECT_TRUE(cap.contains("[RecordingGateway] Assistant mode but no LLM configured, rejecting"));
  EXPECT_FALSE(state->is_recording->load());
  EXPECT_FALSE(state->current_session->get());
  EXPECT_EQ(ui->count("notify:llm-not-configured"), 1);
  EXPECT_EQ(ui->count("recording-status-changed", "idle"), 1);
}

TEST_F(GatewayTest, SixteenSimultaneousStartsCreateOneSession) {
  state->last_trigger_source->set("keyboard_presshold");
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back(
        [&] { wins += dictation->request_start_recording(RecordingMode::PressHold, TriggerSource::Hook); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  ASSERT_TRUE(wait_capturing());
}

TEST_F(GatewayTest, StartEventsInOrderAndOverlayPassThroughByMode) {
  set([](config::AppConfig& c) { c.hotkey.long_press_action = config::PressAction::VoiceInput; });
  for (auto [mode, cursor, text] : std::vector<std::tuple<RecordingMode, std::string, std::string>>{
           {RecordingMode::PressHold, "cursor:ignore", "press-hold"},
           {RecordingMode::Toggle, "cursor:clickable", "toggle"}}) {
    ui->clear();
    advance(400ms);
    ASSERT_TRUE(start(mode, mode == RecordingMode::Toggle ? "keyboard_toggle" : "keyboard_presshold"));
    auto events = ui->events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "recording-mode-changed=" + text);
    EXPECT_EQ(events[1], "active-function-changed");
    EXPECT_EQ(events[2], "recording-status-changed=recording");
    EXPECT_EQ(ui->calls()[1].payload.dump(), R"({"aiEnabled":false,"function":"input"})");
    EXPECT_EQ(ui->count(cursor), 1);
    ASSERT_TRUE(wait_capturing());
    advance(600ms);
    ASSERT_TRUE(dictation->request_stop(TriggerSource::Hook));
    ASSERT_TRUE(drain());
  }
}

// The warm-ups of a new recording: the member service's when it recognises
// or corrects, the correction provider's connection when correction is on
// and the provider is not the member service.
TEST_F(GatewayTest, StartWarmsUpTheServicesTheDictationWillUse) {
  using Ai = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* name;
    std::function<void(config::AppConfig&)> edit;
    std::size_t member;
    Ai ai;
  };
  auto correction = [](config::AppConfig& c, const std::string& provider, bool on) {
    c.ai.emplace();
    c.ai->correction.emplace();
    c.ai->correction->enabled = on;
    c.ai->correction->provider = provider;
    c.ai->providers.emplace();
    c.ai->providers->openai.emplace();
    c.ai->providers->openai->api_key = "sk-test";
  };
  const Row rows[] = {
      {"defaults", [](config::AppConfig&) {}, 0, {}},
      {"openai", [&](config::AppConfig& c) { correction(c, "openai", true); }, 0,
       Ai{{"openai", "https://api.openai.com/v1"}}},
      {"openai, correction off", [&](config::AppConfig& c) { correction(c, "openai", false); }, 0, {}},
      {"openai, own endpoint",
       [&](config::AppConfig& c) {
         correction(c, "openai", true);
         c.legacy.corrector_openai_endpoint = "http://127.0.0.1:9/v1";
       },
       0, Ai{{"openai", "http://127.0.0.1:9/v1"}}},
      {"member corrects", [&](config::AppConfig& c) { correction(c, "dovize_member", true); }, 1, {}},
      {"member recognises", [](config::AppConfig& c) { c.asr.provider = "dovize_member"; }, 1, {}},
  };
  state->session_token->set(std::string("tok"));
  const auto base = state->config_copy();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = base;
    row.edit(c);
    state->replace_config(std::move(c));
    {
      std::lock_guard l(warmups->mu);
      warmups->member.clear();
      warmups->ai.clear();
    }
    advance(400ms);
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_capturing());
    advance(400ms);
    ASSERT_TRUE(dictation->request_stop(TriggerSource::Hook));
    ASSERT_TRUE(drain());
    std::lock_guard l(warmups->mu);
    EXPECT_EQ(warmups->member.size(), row.member);
    for (const auto& token : warmups->member) EXPECT_EQ(token, std::optional<std::string>("tok"));
    EXPECT_EQ(warmups->ai, row.ai);
  }
}

TEST_F(GatewayTest, SessionFunctionFollowsThePressActions) {
  config::HotkeyConfig h;
  EXPECT_EQ(session_function(h, RecordingMode::Toggle), "input");
  h.unified_hotkey_mode = config::UnifiedRecordMode{};
  EXPECT_EQ(session_function(h, RecordingMode::Toggle), "assistant");
  EXPECT_EQ(session_function(h, RecordingMode::None), "input");
  h.short_press_action = config::PressAction::VoiceInput;
  EXPECT_EQ(session_function(h, RecordingMode::Toggle), "input");
  h.long_press_action = config::PressAction::VoiceAssistant;
  EXPECT_EQ(session_function(h, RecordingMode::PressHold), "assistant");
}

TEST_F(GatewayTest, StopDebounceAndOneWinnerOfConcurrentStops) {
  log::ScopedCapture cap;
  EXPECT_FALSE(dictation->request_stop(TriggerSource::Hook));
  EXPECT_TRUE(cap.contains("[RecordingGateway] Recording stop rejected - not recording (source: Hook)"));
  advance(299ms);
  EXPECT_FALSE(dictation->request_stop(TriggerSource::Hook));
  EXPECT_TRUE(cap.contains("[RecordingGateway] Stop request debounced - only 299ms since last attempt (source: Hook)"));
  advance(1ms);
  EXPECT_FALSE(dictation->request_stop(TriggerSource::Hook));  // 300 ms: on to the recording check
  EXPECT_EQ(count_lines(cap, "Recording stop rejected - not recording"), 2);

  advance(400ms);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_capturing());
  audio->play(48'000);
  advance(1000ms);
  std::atomic<int> wins{0};
  std::thread a([&] { wins += dictation->request_stop(TriggerSource::Hook); });
  std::thread b([&] { wins += dictation->request_stop(TriggerSource::Hook); });
  a.join();
  b.join();
  EXPECT_EQ(wins.load(), 1);
  ASSERT_TRUE(drain());
  EXPECT_EQ(recognition->batches.load(), 1);
}

TEST_F(GatewayTest, UiStopAfterHookStartWarnsAndResetsTriggerStates) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_capturing());
  advance(700ms);
  log::ScopedCapture cap;
  dictation->stop_recording_via_gateway();
  EXPECT_TRUE(cap.contains("[stop_recording] Stop request accepted via gateway"));
  EXPECT_TRUE(cap.contains("Stop source (UI) differs from start source (Hook)"));
  EXPECT_TRUE(cap.contains("[RecordingGateway] HOOK_STATE reset after stop (source: UI)"));
  EXPECT_TRUE(cap.contains("Recording stopped - source: UI, duration: 700ms, started_by: Hook"));
}

TEST_F(GatewayTest, StopWithoutSessionPassesNoDuration) {
  state->is_recording->store(true);
  log::ScopedCapture cap;
  EXPECT_TRUE(dictation->request_stop(TriggerSource::UI));
  ASSERT_TRUE(drain());
  EXPECT_FALSE(cap.contains("Recording stopped - source"));
  // No capture thread: no samples, discarded with the session shown as N/A.
  EXPECT_TRUE(cap.contains("[Recording] Discarding short recording: session=N/Ams, samples=0ms"));
  EXPECT_EQ(ui->count("recording-status-changed", "idle"), 1);
}

}  // namespace
}  // namespace dovize::recording::testing
