// The start and stop flows, the streaming task, the timers and the road of
// a recognised dictation, over the fakes.
#include "harness.hpp"

namespace dovize::recording::testing {
namespace {

using FlowsTest = SessionTest;

// Records `samples` with a session of `session` on the test clock, stops
// through the Hook gate and waits for the session's tasks.

class BatchTest : public SessionTest {
 protected:
  // The audio length and the session length are given apart, because the stop flow judges both.
  // Returns once the tasks have ended, so history and events are final. With the real clock the
  // pipeline's pauses pass by themselves.
  void dictate(std::size_t samples, std::chrono::milliseconds session,
               const std::string& trigger = "keyboard_presshold") {
    ASSERT_NO_FATAL_FAILURE(record_and_stop(samples, session, trigger));
    ASSERT_TRUE(drain());
  }
};

TEST_F(BatchTest, DictationIsPastedThenRecordedWithItsEventsInOrder) {
  log::ScopedCapture cap;
  dictate(96'000, 2000ms);
  EXPECT_EQ(text->pastes(), std::vector<std::string>{"hello world"});
  // True asks the paste to put the former clipboard back afterwards; the next test has false,
  // where the text is to stay there.
  EXPECT_EQ(text->restores, std::vector<bool>{true});
  auto records = history->all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "success");
  EXPECT_EQ(records[0]["text"], "hello world");
  EXPECT_EQ(records[0]["asr_provider"], "local");
  EXPECT_EQ(records[0]["asr_model"], "sensevoice");
  EXPECT_TRUE(records[0]["original_text"].is_null());
  // 44 bytes of header and 96'000 samples of two bytes each: 192'044.
  EXPECT_EQ(records[0]["wav_bytes"], 44 + 96'000 * 2);
  // The gate and the stop flow each announce "processing".
  std::vector<std::string> expected{"recording-mode-changed=press-hold",   "active-function-changed",
                                    "recording-status-changed=recording",  "recording-status-changed=processing",
                                    "recording-status-changed=processing", "transcription-saved=hello world",
                                    "recording-status-changed=idle",       "transcription-added"};
  // The whole sequence is compared, so an additional event fails as well. The text goes out and
  // "idle" is shown before the record is announced: the user need not wait for the history.
  EXPECT_EQ(ui->events(), expected);
  EXPECT_TRUE(cap.contains("[ASR] Completed: *** (11 chars)"));
  EXPECT_TRUE(cap.contains("[Inject] Success: *** (11 chars)"));
  // Two seconds would give 2 * 2 + 30 = 34, which is raised to the minimum of 60.
  EXPECT_TRUE(cap.contains("[Recording] Processing timeout set to 60s for 2s audio"));
  // The logs carry the length of the text, 11 characters, but not the text itself.
  EXPECT_FALSE(cap.contains("hello world"));
  EXPECT_FALSE(state->is_processing->load());
  EXPECT_TRUE(state->audio_tap->get().empty());
}

TEST_F(BatchTest, TypedWhenDirectInputIsOnAndKeptOnTheClipboardWhenAsked) {
  set([](config::AppConfig& c) { c.use_direct_input = true; });
  dictate(48'000, 1000ms);
  EXPECT_TRUE(text->pastes().empty());
  EXPECT_EQ(text->typed, std::vector<std::string>{"hello world"});
  set([](config::AppConfig& c) {
    c.use_direct_input = false;
    c.save_transcription_to_clipboard = true;
    c.remove_trailing_period = true;
  });
  // Latin and full-width full stops are mixed, and the whole run of them at the end is removed,
  // not just the last one.
  recognition->answer = "Done.。.";
  dictate(48'000, 1000ms);
  EXPECT_EQ(text->pastes(), std::vector<std::string>{"Done"});
  // A single entry after two dictations: the typed one did not go through the clipboard, and the
  // pasted one left its text there.
  EXPECT_EQ(text->restores, std::vector<bool>{false});
}

TEST_F(BatchTest, ShortRecordingsAreDiscarded) {
  // Two limits apply. At 48 kHz, 24'000 samples are 0.5 s and pass, while one sample fewer is
  // discarded. The last row has ten seconds of audio but a session of only 400 ms, so enough
  // samples alone do not save a take.
  for (auto [samples, session, processed] : std::vector<std::tuple<std::size_t, std::chrono::milliseconds, bool>>{
           {23'999, 1000ms, false}, {24'000, 1000ms, true}, {480'000, 400ms, false}}) {
    ui->clear();
    // The counter runs on over the rounds, so each round compares the difference.
    const int before = recognition->batches.load();
    log::ScopedCapture cap;
    dictate(samples, session);
    EXPECT_EQ(recognition->batches.load() - before, processed ? 1 : 0) << samples;
    if (!processed) {
      EXPECT_TRUE(cap.contains("[Recording] Discarding short recording"));
      EXPECT_EQ(ui->events().back(), "recording-status-changed=idle");
    }
  }
}

// Every take is in the history from its stop, its audio before its
// recognition; the windows hear of it at once from five seconds on, and of a
// shorter one as a new record once its outcome is known.
TEST_F(BatchTest, EveryTakeIsKeptFromItsStopAndToldOfAtOnceFromFiveSeconds) {
  recognition->batch_error = "engine down";
  // The border is five seconds exactly: 239'952 samples are 4999 ms and 240'000 are 5000 ms.
  for (auto [samples, told_at_stop] : std::vector<std::pair<std::size_t, bool>>{{239'952, false}, {240'000, true}}) {
    SCOPED_TRACE(samples);
    history->records.clear();
    ui->clear();
    std::optional<Record> at_recognition;
    // Runs as the recognition begins and copies the record as it stands then. This proves that the
    // audio was written first and not added after the failure.
    recognition->on_batch = [&] { at_recognition = history->all().at(0); };
    dictate(samples, 5000ms);
    ASSERT_TRUE(at_recognition);
    EXPECT_EQ((*at_recognition)["status"], "processing");
    // The record carries the reason for an interruption from the start, so if nothing ever settles
    // it, it already explains itself.
    EXPECT_EQ((*at_recognition)["error_message"], std::string(history::kRecognitionInterrupted));
    EXPECT_EQ((*at_recognition)["wav_bytes"], 44 + samples * 2);
    auto records = history->all();
    ASSERT_EQ(records.size(), 1u);
    // A recognition that could not even run finalises that record as
    // failed, with the reason, and says so.
    EXPECT_EQ(records[0]["id"], (*at_recognition)["id"]);
    EXPECT_EQ(records[0]["status"], "error");
    EXPECT_EQ(records[0]["text"], "Transcription failed: engine down");
    EXPECT_EQ(records[0]["error_message"], "engine down");
    EXPECT_EQ(ui->count("transcription-added"), 1);
    // The long take was announced at its stop, so its failure is an update. The short one is
    // announced with its outcome and needs none.
    EXPECT_EQ(ui->count("transcription-updated"), told_at_stop ? 1 : 0);
    // The payload is JSON text inside a JSON string, hence the dump within another Json value. The
    // id lets the notice lead to the kept audio.
    EXPECT_EQ(ui->count("notify:asr-error",
                        Json(Json{{"errorMessage", "engine down"}, {"recordId", records[0]["id"]}}.dump())),
              1);
    // The slot must be free again, or the next take could settle this record as its own.
    EXPECT_FALSE(state->protected_record_id->get());
  }
}

TEST_F(BatchTest, ProtectedRecordIsCompletedOnSuccess) {
  log::ScopedCapture cap;
  // 16 s is the first whole second above the minimum timeout: 2 * 16 + 30 = 62.
  dictate(768'000, 16000ms);
  EXPECT_TRUE(cap.contains("[Recording] Processing timeout set to 62s for 16s audio"));
  auto records = history->all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "success");
  EXPECT_EQ(records[0]["text"], "hello world");
  // Added once at the stop and updated once with the text: the take keeps a single record
  // throughout.
  EXPECT_EQ(ui->count("transcription-added"), 1);
  EXPECT_EQ(ui->count("transcription-updated"), 1);
  EXPECT_FALSE(state->protected_record_id->get());
}

TEST_F(BatchTest, RecognitionErrorKeepsTheAudioInAnErrorRecord) {
  // An outcome error comes from a recognition that ran, and its text is stored as it is. A batch
  // error, used further down, means that it could not run and gets the "Transcription failed: "
  // prefix in the record.
  recognition->outcome_error = "Transcription failed: boom";
  dictate(48'000, 1000ms);
  auto records = history->all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "error");
  EXPECT_EQ(records[0]["text"], "Transcription failed: boom");
  EXPECT_EQ(records[0]["wav_bytes"], 44 + 48'000 * 2);
  EXPECT_TRUE(text->pastes().empty());
  EXPECT_EQ(ui->events().back(), "recording-status-changed=idle");
  // Told as the live road tells its failures: the reason and the record.
  const std::string reason = "Transcription failed: boom";
  EXPECT_EQ(ui->count("notify:asr-error", Json(Json{{"errorMessage", reason}, {"recordId", records[0]["id"]}}.dump())),
            1);
  EXPECT_EQ(ui->count("asr-error", Json(reason)), 1);
  // A recording shorter than the protected length whose recognition cannot
  // run keeps its audio the same way.
  history->records.clear();
  ui->clear();
  // Cleared so that the second dictation fails through the batch error alone.
  recognition->outcome_error.reset();
  recognition->batch_error = "the model does not load";
  dictate(48'000, 1000ms);
  records = history->all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "error");
  EXPECT_EQ(records[0]["text"], "Transcription failed: the model does not load");
  EXPECT_EQ(records[0]["wav_bytes"], 44 + 48'000 * 2);
  EXPECT_EQ(ui->count("notify:asr-error"), 1);
  EXPECT_EQ(ui->events().back(), "recording-status-changed=idle");
}

// A take without text keeps its record, "empty", where a long capture
// keeps one; a shorter one's record, which the windows never heard of, goes
// with its audio.
TEST_F(BatchTest, ATakeWithoutTextKeepsItsRecordFromFiveSecondsOnly) {
  // Blanks alone count as no text, so nothing is pasted.
  recognition->answer = "  ";
  // One second and six seconds, one on each side of the five-second border.
  for (auto [samples, kept] : std::vector<std::pair<std::size_t, bool>>{{48'000, false}, {288'000, true}}) {
    SCOPED_TRACE(samples);
    history->records.clear();
    history->removed.clear();
    ui->clear();
    // The session is made as long as the audio, 1000 ms for 48'000 samples, so neither limit for
    // short recordings discards the take before its recognition.
    dictate(samples, std::chrono::milliseconds(samples_ms(samples)));
    EXPECT_TRUE(text->pastes().empty());
    auto records = history->all();
    if (kept) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]["status"], "empty");
      EXPECT_EQ(records[0]["text"], "No text generated. You can retry.");
      EXPECT_TRUE(history->removed.empty());
      EXPECT_EQ(ui->count("transcription-added"), 1);
      EXPECT_EQ(ui->count("transcription-updated"), 1);
    } else {
      EXPECT_TRUE(records.empty()) << Json(records).dump();
      // The record did exist and was removed again; an empty history alone could also mean that
      // none had been written.
      EXPECT_EQ(history->removed.size(), 1u);
      EXPECT_EQ(ui->count("transcription-added"), 0);
      EXPECT_EQ(ui->count("transcription-updated"), 0);
    }
    EXPECT_EQ(ui->events().back(), "recording-status-changed=idle");
    EXPECT_FALSE(state->protected_record_id->get());
  }
}

// A program that ends waits for the stops under way: a quit right after a
// stop finds the take's record written before the process goes.
TEST_F(BatchTest, AnEndingProgramWaitsUntilTheStoppedTakeIsKept) {
  // Atomics, because the hook runs on a thread of the dictation while the test reads and sets
  // them.
  std::atomic<bool> writing{false}, release{false};
  // Holds the write of the take's record open until the test releases it. The ten-second limit
  // keeps a failed test from hanging.
  history->on_take = [&] {
    writing = true;
    wait_until([&] { return release.load(); }, 10s);
  };
  // With no stop under way there is nothing to wait for, and a zero wait succeeds at once.
  EXPECT_TRUE(dictation->wait_for_kept_takes(0ms));
  ASSERT_NO_FATAL_FAILURE(record_and_stop(48'000, 1000ms));
  // The take must count from the accepted stop on, even before its write has begun; otherwise a
  // quit in that gap would lose it.
  EXPECT_FALSE(dictation->wait_for_kept_takes(0ms));
  ASSERT_TRUE(wait_until([&] { return writing.load(); }));
  // The write is now known to be held, so this wait has to run out. After the release the same
  // call succeeds.
  EXPECT_FALSE(dictation->wait_for_kept_takes(50ms));
  release = true;
  EXPECT_TRUE(dictation->wait_for_kept_takes(10'000ms));
  ASSERT_EQ(history->all().size(), 1u);
  ASSERT_TRUE(drain());
}

TEST_F(BatchTest, AssistantTriggerKeepsTheAudioTapEmpty) {
  set([](config::AppConfig& c) {
    config::AiConfig ai;
    // The assistant's section is optional and has to exist before its provider can be set.
    ai.input_assistant = config::InputAssistantSettings{};
    ai.input_assistant->provider = "ollama";
    c.ai = ai;
    c.ai->providers = config::AiProviders{};
  });
  // ollama counts as usable only with its section's switch; without it the
  // start is refused as an assistant without model.
  advance(400ms);
  EXPECT_FALSE(start(RecordingMode::PressHold, "keyboard_presshold_assistant"));
}

// A new recording started right after "idle" while the record of the
// previous dictation is still being written leaves that task alone: the
// task has left the recognition slot with its delivery, the new recording
// starts at once, and both dictations are pasted and recorded.
TEST_F(BatchTest, NewRecordingWhileTheRecordIsWrittenLeavesTheOlderTaskToFinish) {
  std::atomic<bool> writing{false}, release{false};
  std::atomic<int> writes{0};
  // Only the first call is held; later ones are counted and pass. The second dictation can thus
  // finish, and the counter tells how many updates were made in total.
  history->on_finalize = [&] {
    if (writes.fetch_add(1) > 0) return;
    writing = true;
    wait_until([&] { return release.load(); }, 10s);
  };
  ASSERT_NO_FATAL_FAILURE(record_and_stop(48'000, 1000ms));
  ASSERT_TRUE(wait_until([&] { return writing.load(); }));
  // The flag drops while the write is still held, so the end of the processing does not depend on
  // the history.
  ASSERT_TRUE(wait_until([&] { return !state->is_processing->load(); }));
  // An empty slot is what protects the older task: the next start finds nothing there to abort.
  EXPECT_FALSE(state->asr_task->get());

  advance(400ms);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_capturing());
  EXPECT_EQ(writes.load(), 1);  // the older record is still being written
  release = true;
  audio->play(48'000);
  // Waits for the samples to arrive before the stop, since a stop that overtakes them would leave
  // a take too short to process.
  ASSERT_TRUE(wait_until([&] { return state->audio_thread->get()->captured_samples() >= 48'000; }));
  advance(1000ms);
  ASSERT_TRUE(dictation->request_stop(TriggerSource::Hook));
  ASSERT_TRUE(drain());
  EXPECT_EQ(text->pastes(), (std::vector<std::string>{"hello world", "hello world"}));
  // Each take's record, written at its stop, took its text and then its
  // status in place.
  EXPECT_EQ(writes.load(), 4);
  EXPECT_TRUE(history->saved.empty());
  ASSERT_EQ(history->all().size(), 2u);
  for (const auto& r : history->all()) EXPECT_EQ(r["status"], "success") << r.dump();
  EXPECT_EQ(ui->count("notify:task-busy"), 0);
}

// Five seconds and more keep a protected record; a new recording that starts
// while that dictation is pasted and recorded neither aborts it nor
// finalises its record as empty: the record ends "success" with the text.
TEST_F(BatchTest, NewRecordingDuringTheDeliveryLeavesTheProtectedRecordToItsTake) {
  std::atomic<bool> finalizing{false}, release{false};
  std::atomic<int> finals{0};
  // Holds the first update of the first take, so the new recording surely starts in the middle of
  // that delivery.
  history->on_finalize = [&] {
    if (finals.fetch_add(1) > 0) return;
    finalizing = true;
    wait_until([&] { return release.load(); }, 10s);
  };
  advance(400ms);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_capturing());
  // Six seconds, so the take is above the border from which its record is announced at the stop.
  audio->play(6 * 48'000);
  ASSERT_TRUE(wait_until([&] { return state->audio_thread->get()->captured_samples() >= 6 * 48'000; }));
  advance(6000ms);
  ASSERT_TRUE(dictation->request_stop(TriggerSource::Hook));
  ASSERT_TRUE(wait_until([&] { return finalizing.load(); }));
  ASSERT_TRUE(wait_until([&] { return !state->is_processing->load(); }));
  // The id leaves the slot before the record is finished. A start that still found it there could
  // finalise the record as its own leftover.
  EXPECT_FALSE(state->protected_record_id->get());

  advance(400ms);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_capturing());
  release = true;
  // The record takes the text before the delivery's outcome is known, then
  // its final status.
  ASSERT_TRUE(wait_until([&] { return history->finalized.size() == 2; }));
  audio->play(48'000);
  ASSERT_TRUE(wait_until([&] { return state->audio_thread->get()->captured_samples() >= 48'000; }));
  advance(1000ms);
  ASSERT_TRUE(dictation->request_stop(TriggerSource::Hook));
  ASSERT_TRUE(drain());
  EXPECT_EQ(text->pastes(), (std::vector<std::string>{"hello world", "hello world"}));
  // The second take's own record is settled the same way.
  ASSERT_EQ(history->finalized.size(), 4u);
  // The text is stored while the status is still "processing", so it is not lost if the delivery
  // does not come to an end.
  EXPECT_EQ(history->finalized[0].status, "processing");
  EXPECT_EQ(history->finalized[0].text, "hello world");
  EXPECT_EQ(history->finalized[1].status, "success");
  EXPECT_EQ(history->finalized[1].record_id, history->finalized[0].record_id);
  EXPECT_NE(history->finalized[2].record_id, history->finalized[0].record_id);
  EXPECT_EQ(history->finalized[3].record_id, history->finalized[2].record_id);
  auto records = history->all();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["text"], "hello world") << r.dump();
  }
}

TEST_F(FlowsTest, TimeoutValues) {
  // The rule is max(60, 30 + 2 * seconds). Both sides meet at 15 s; 16 s gives 62 and 100 s gives
  // 230.
  EXPECT_EQ(processing_timeout_secs(0), 60u);
  EXPECT_EQ(processing_timeout_secs(15), 60u);
  EXPECT_EQ(processing_timeout_secs(16), 62u);
  EXPECT_EQ(processing_timeout_secs(100), 230u);
  // The session's milliseconds are rounded up, so 15'001 ms count as 16 s. Without a session
  // length the samples decide: 144'000 / 48'000 = 3.
  EXPECT_EQ(streaming_audio_secs(15'001, 0), 16u);
  EXPECT_EQ(streaming_audio_secs(std::nullopt, 48'000 * 3), 3u);
}

TEST_F(FlowsTest, FailedStartRestoresMuteAndReportsTheError) {
  set([](config::AppConfig& c) { c.mute_while_recording = true; });
  // The device fails on opening, which happens only after the start was accepted and the mute was
  // set.
  audio->host->set_open_error(std::string("device busy"));
  log::ScopedCapture cap;
  // The request itself succeeds; the failure follows in a task. That is why the test waits for the
  // event instead of checking the return value.
  ASSERT_TRUE(start());
  ASSERT_TRUE(ui->wait_for("recording-error"));
  ASSERT_TRUE(drain());
  EXPECT_FALSE(state->is_recording->load());
  // Exactly one unmute: the failed start must give the sound back, and must not do it twice.
  EXPECT_EQ(audio->unmutes.load(), 1);
  EXPECT_EQ(ui->count("notify:device-error"), 1);
  auto events = ui->events();
  EXPECT_EQ(events.back(), "recording-status-changed=idle");
  EXPECT_TRUE(cap.contains("[RecordingGateway] Failed to start recording: "));
  EXPECT_FALSE(state->current_session->get());
}

TEST_F(FlowsTest, UnresponsiveCaptureThreadIsRecreatedOnce) {
  // Shortens the real wait for an answer of the capture thread, which this test runs into with
  // each blocked play.
  audio->reply_timeout = 200ms;
  audio->host->block_plays(true);
  log::ScopedCapture cap;
  auto st = dictation->command_start(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(count_lines(cap, "[Recording] AudioThread unresponsive, recreating"), 1);
  // The first thread and one replacement. The replacement is blocked too, and the start then gives
  // up with an error instead of trying on.
  EXPECT_EQ(audio->creates.load(), 2);
  EXPECT_NE(st.error().find("unresponsive"), std::string::npos);
  EXPECT_FALSE(state->is_recording->load());
  // Lets the held plays go and only then lifts the block, so no capture thread stays stuck at the
  // end.
  audio->host->release_blocked_plays();
  audio->host->block_plays(false);
}

TEST_F(FlowsTest, DeviceSwitchOnlyWhenTheDeviceDiffersOrNeedsRebind) {
  set([](config::AppConfig& c) { c.audio_device = std::nullopt; });
  ASSERT_TRUE(dictation->command_start(true));
  ASSERT_TRUE(wait_capturing());
  advance(600ms);
  dictation->stop_recording_via_gateway();
  ASSERT_TRUE(drain());
  set([](config::AppConfig& c) { c.audio_device = "system"; });
  log::ScopedCapture cap;
  advance(400ms);
  auto second = dictation->command_start(true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(cap.contains("Switching AudioThread device"));
  advance(600ms);
  dictation->stop_recording_via_gateway();
  ASSERT_TRUE(drain());
  // The mark alone forces the switch at the next start, although the device would otherwise count
  // as the same.
  state->audio_thread->get()->set_needs_rebind();
  advance(400ms);
  auto third = dictation->command_start(true);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(cap.contains("[Recording] Switching AudioThread device: None -> Some(\"system\")"));
  // A switch rebinds the existing thread; no second one is created over the three starts.
  EXPECT_EQ(audio->creates.load(), 1);
  advance(600ms);
  dictation->stop_recording_via_gateway();
}

// One command serves both ways and chooses by the state: the first call starts, the second one
// stops. The capture of the log begins between them, so the accepted stop belongs to the second
// call.
TEST_F(FlowsTest, CommandsToggleStartsThenStopsThroughTheGateway) {
  ASSERT_TRUE(dictation->command_toggle(false));
  EXPECT_TRUE(state->is_recording->load());
  audio->play(48'000);
  advance(1000ms);
  log::ScopedCapture cap;
  ASSERT_TRUE(dictation->command_toggle(false));
  EXPECT_TRUE(cap.contains("[stop_recording] Stop request accepted via gateway"));
  ASSERT_TRUE(drain());
  EXPECT_EQ(text->pastes(), std::vector<std::string>{"hello world"});
}

TEST_F(FlowsTest, TestModeRecordsInBatchWithAStreamingProvider) {
  set([](config::AppConfig& c) {
    c.asr.provider = "soniox";
    c.asr.soniox.api_key = "k";
  });
  // The argument asks for the test mode, which takes precedence over the provider: no streaming
  // flag and no stop sender, although the configuration would stream.
  ASSERT_TRUE(dictation->command_toggle(true));
  EXPECT_FALSE(state->is_streaming_asr->load());
  EXPECT_FALSE(state->stop_tx->get());
  audio->play(48'000);
  advance(1000ms);
  ASSERT_TRUE(dictation->command_toggle(true));
  ASSERT_TRUE(drain());
  // The recording went down the batch road exactly once, and no stream was opened beside it.
  EXPECT_EQ(recognition->batches.load(), 1);
  EXPECT_EQ(recognition->streams.load(), 0);
}

TEST_F(FlowsTest, StreamingDecision) {
  struct Row {
    std::function<void(config::AppConfig&)> edit;
    bool streaming;
  };
  std::vector<Row> rows{
      {[](config::AppConfig& c) {
         // A key of blanks counts as none, and without a key there is no live session.
         c.asr.provider = "soniox";
         c.asr.soniox.api_key = "  ";
       },
       false},
      {[](config::AppConfig& c) {
         c.asr.provider = "soniox";
         c.asr.soniox.api_key = "k";
       },
       true},
      {[](config::AppConfig& c) {
         c.asr.provider = "aliyun_qwen";
         c.asr.aliyun.api_key = "k";
         // The key is present in this row and the next, so the model alone decides: this one works
         // in batch, the realtime one streams. The two rows for the other provider show the same.
         c.asr.aliyun.model = "fun-asr-flash-2026-06-15";
       },
       false},
      {[](config::AppConfig& c) {
         c.asr.provider = "aliyun_qwen";
         c.asr.aliyun.api_key = "k";
         c.asr.aliyun.model = "fun-asr-realtime";
       },
       true},
      {[](config::AppConfig& c) {
         c.asr.provider = "elevenlabs";
         c.asr.elevenlabs.api_key = "k";
         c.asr.elevenlabs.model = "scribe_v2";
       },
       false},
      {[](config::AppConfig& c) {
         c.asr.provider = "elevenlabs";
         c.asr.elevenlabs.api_key = "k";
         c.asr.elevenlabs.model = "scribe_v2_realtime";
       },
       true},
  };
  for (auto& row : rows) {
    // Each row begins with the default configuration, so no key or model from an earlier row takes
    // part.
    auto c = config::default_app_config();
    row.edit(c);
    EXPECT_EQ(recognition->provider_streams(c, std::nullopt), row.streaming) << c.asr.provider;
  }
}

// Sessions with a streaming provider. The stop sender and the growing tap show the progress of a
// live session, where the batch tests look at the captured samples.
class StreamingTest : public SessionTest {
 protected:
  void SetUp() override {
    // The base builds the dictation and its fakes first; the configuration can only be changed
    // after that.
    SessionTest::SetUp();
    set([](config::AppConfig& c) {
      c.asr.provider = "soniox";
      c.asr.soniox.api_key = "k";
    });
  }
  void dictate(std::size_t samples, std::chrono::milliseconds session) {
    advance(400ms);
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_until([&] { return state->stop_tx->get() != nullptr; }));
    audio->play(samples);
    // The tap grows in steps of 4'800 samples, so only whole steps can be awaited: for 50'000
    // samples the wait would end at 48'000. Waiting for the rest could last until the stop that
    // follows.
    ASSERT_TRUE(wait_until([&] { return state->audio_tap->get().size() >= samples - samples % 4800; }));
    advance(session);
    ASSERT_TRUE(dictation->request_stop(TriggerSource::Hook));
    ASSERT_TRUE(drain());
  }
};

TEST_F(StreamingTest, FinalTextIsDelivered) {
  log::ScopedCapture cap;
  dictate(96'000, 2000ms);
  EXPECT_EQ(text->pastes(), std::vector<std::string>{"hello world"});
  EXPECT_EQ(recognition->last_settings.asr.provider, "soniox");
  // Two seconds of session fall under the minimum, as in the batch road, so 60 s are set.
  EXPECT_TRUE(cap.contains("[Recording] Streaming processing timeout set to 60s for session Some(2000)ms"));
  EXPECT_FALSE(state->is_streaming_asr->load());
  EXPECT_FALSE(state->is_processing->load());
  EXPECT_EQ(ui->events().back(), "transcription-added");
}

// A live take is kept before its stop reaches the recogniser: the record,
// with the audio streamed so far, is there for whatever ends the session,
// and is settled in place with the text.
TEST_F(StreamingTest, TheTakeIsKeptBeforeTheStopReachesTheRecogniser) {
  for (auto [samples, told_at_stop] : std::vector<std::pair<std::size_t, bool>>{{96'000, false}, {288'000, true}}) {
    SCOPED_TRACE(samples);
    history->records.clear();
    ui->clear();
    std::optional<Record> at_stop;
    // Runs when the stop reaches the recogniser. If no record exists by then, `at_stop` stays
    // empty and the assertion below fails, rather than an access to an empty list.
    recognition->on_stop = [&] {
      auto all = history->all();
      if (!all.empty()) at_stop = all[0];
    };
    dictate(samples, std::chrono::milliseconds(samples_ms(samples)));
    ASSERT_TRUE(at_stop);
    EXPECT_EQ((*at_stop)["status"], "processing");
    EXPECT_EQ((*at_stop)["error_message"], std::string(history::kRecognitionInterrupted));
    // At least the whole chunks played, for 96'000 samples 44 + 192'000 bytes. More is allowed.
    EXPECT_GE((*at_stop)["wav_bytes"].get<std::size_t>(), 44 + (samples - samples % 4800) * 2);
    auto records = history->all();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["id"], (*at_stop)["id"]);
    EXPECT_EQ(records[0]["status"], "success");
    EXPECT_EQ(records[0]["text"], "hello world");
    EXPECT_EQ(ui->count("transcription-added"), 1);
    EXPECT_EQ(ui->count("transcription-updated"), told_at_stop ? 1 : 0);
    // The text went into the record from the stop; a separate save would leave the take in the
    // history twice.
    EXPECT_TRUE(history->saved.empty());
  }
}

TEST_F(StreamingTest, ExpiredSignInShowsTheSignInNotice) {
  // The prefix marks an expired sign-in and selects its notice instead of the general recognition
  // error.
  recognition->stream_failure = "AUTH_EXPIRED:token";
  // Keeps the failure back until the stop, so it arrives while the session is being finished and
  // not in the middle of the recording.
  recognition->wait_for_stop_on_failure = true;
  dictate(48'000, 1000ms);
  EXPECT_EQ(ui->count("auth-expired"), 1);
  auto calls = ui->calls();
  // The loop checks the payload where the notice occurs; the flag makes sure that it occurs at
  // all.
  bool shown = false;
  for (auto& c : calls)
    if (c.what == "notify:member-login-required") {
      shown = true;
      EXPECT_EQ(
          c.payload.get<std::string>(),
          R"({"message":"Your sign-in expired. Sign in again to keep using member-only models.","reason":"expired"})");
    }
  EXPECT_TRUE(shown);
  // Mended: the audio stays in an error record for a retry after signing in.
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "error");
  EXPECT_EQ(ui->events().back(), "recording-status-changed=idle");
}

TEST_F(StreamingTest, SilentCaptureAsksForARebind) {
  recognition->stream_failure = "boom";
  recognition->wait_for_stop_on_failure = true;
  // Silence needs both a peak below 10 and at least 48'000 samples, one second. 47'999 zeros are
  // too few to judge, and a single sample of 10 is enough to count as sound.
  for (auto [n, peak, silent] : std::vector<std::tuple<std::size_t, std::int16_t, bool>>{
           {48'000, 9, true}, {47'999, 0, false}, {48'000, 10, false}}) {
    ui->clear();
    // The failure brings its own samples, so the judgement rests on these and not on the audio
    // played. The peak sits in the middle, where a look at the ends alone would not find it.
    recognition->failure_samples = Samples(n, 0);
    (*recognition->failure_samples)[n / 2] = peak;
    log::ScopedCapture cap;
    dictate(48'000, 1000ms);
    EXPECT_EQ(ui->count("notify:microphone-error", "Auto Select"), silent ? 1 : 0) << n << " " << peak;
    // The two notices exclude each other: a silent capture is blamed on the microphone, not on the
    // recognition.
    EXPECT_EQ(ui->count("asr-error", "boom"), silent ? 0 : 1);
    EXPECT_EQ(cap.contains("Silent capture during cloud ASR error"), silent);
  }
}

TEST_F(StreamingTest, OtherFailureKeepsTheAudioAndNamesTheRecord) {
  recognition->stream_failure = "Unsupported cloud ASR provider: soniox";
  recognition->wait_for_stop_on_failure = true;
  dictate(96'000, 2000ms);
  auto records = history->all();
  ASSERT_EQ(records.size(), 1u);
  // The prefix belongs to the record's text only; the notice and the event carry the bare reason.
  EXPECT_EQ(records[0]["text"], "Transcription failed: Unsupported cloud ASR provider: soniox");
  auto calls = ui->calls();
  for (auto& c : calls) {
    if (c.what == "notify:asr-error") {
      EXPECT_EQ(c.payload.get<std::string>(),
                R"({"errorMessage":"Unsupported cloud ASR provider: soniox","recordId":"rec-1"})");
    }
  }
  EXPECT_EQ(ui->count("asr-error", "Unsupported cloud ASR provider: soniox"), 1);
}

TEST_F(StreamingTest, NoStopSenderForcesIdle) {
  advance(400ms);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_until([&] { return state->stop_tx->get() != nullptr; }));
  // Held, not dropped: a dropped sender is a stop, and the session could end
  // by itself before the stop request came.
  auto held = state->stop_tx->take();
  advance(1000ms);
  log::ScopedCapture cap;
  ASSERT_TRUE(dictation->request_stop(TriggerSource::Hook));
  // Without a sender the stop cannot reach the session, so the flow goes back to idle by itself
  // and no processing timeout may stay armed.
  ASSERT_TRUE(wait_until([&] {
    return cap.contains("[stop_recording] Streaming stop signal failed or no stop_tx, forcing idle recovery");
  }));
  EXPECT_FALSE(state->processing_timeout->get());
  // Dropping the sender is the stop that the session still waits for; only then can its task end
  // and drain() return.
  held.reset();
  ASSERT_TRUE(drain());
}

// The batch tests on the test clock. The pipeline's pause waits on it as well, so these tests stop
// by hand and advance the clock before they drain.
class TimerTest : public BatchTest {
 protected:
  void SetUp() override { build(true); }
};

TEST_F(TimerTest, RecordingLimitStopsWithTimeout) {
  advance(400ms);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_capturing());
  audio->play(48'000);
  // The only wait is the recording limit. It has to be registered before the clock jumps, or its
  // five minutes would count from the later time.
  ASSERT_TRUE(wait_until([&] { return timers->pending() == 1; }));
  log::ScopedCapture cap;
  advance(300s);
  ASSERT_TRUE(ui->wait_for("recording-limit-reached"));
  ASSERT_TRUE(wait_until([&] { return !state->is_recording->load(); }));
  EXPECT_TRUE(cap.contains("[Timeout] 5 minutes reached, auto-stopping recording"));
  // Logged by the limit task once the stop has returned, so after the flag.
  EXPECT_TRUE(wait_until([&] { return cap.contains("[Timeout] Stop request accepted"); }));
  EXPECT_TRUE(cap.contains("Recording stopped - source: Timeout"));
  // The pipeline's pause waits on the test clock too.
  ASSERT_TRUE(wait_until([&] { return timers->waits_within(200ms); }));
  advance(200ms);
  ASSERT_TRUE(drain());
  auto events = ui->events();
  // The user is told of the limit before the status changes. If the limit event did not occur,
  // `at` would be the end of the list and the comparison would fail.
  auto at = std::find(events.begin(), events.end(), "recording-limit-reached");
  auto proc = std::find(events.begin(), events.end(), "recording-status-changed=processing");
  EXPECT_LT(at, proc);
}

TEST_F(TimerTest, ProcessingTimeoutFinalisesTheProtectedRecord) {
  recognition->hang = true;  // recognition never ends until aborted
  advance(400ms);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_capturing());
  // Six seconds: long enough for a record announced at the stop, and 2 * 6 + 30 = 42 is raised to
  // a timeout of 60 s.
  audio->play(288'000);
  ASSERT_TRUE(wait_until([&] { return state->audio_thread->get()->captured_samples() >= 288'000; }));
  advance(6000ms);
  ASSERT_TRUE(dictation->request_stop(TriggerSource::Hook));
  // The processing timeout waits on the test clock once the recognition
  // task it would abort is in its slot.
  ASSERT_TRUE(wait_until([&] {
    return timers->waits_within(60s) && state->protected_record_id->get() && state->asr_task->get().has_value();
  }));
  // Removes the announcement made at the stop, so the list below holds only what the timeout
  // itself sends.
  ui->clear();
  advance(60s);
  ASSERT_TRUE(ui->wait_for("asr-error"));
  ASSERT_TRUE(drain());
  auto records = history->all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "error");
  EXPECT_EQ(records[0]["text"], "Transcription failed: Transcription timed out. The recording was saved for retry");
  auto events = ui->events();
  std::vector<std::string> expected{"transcription-updated", "recording-status-changed=idle",
                                    "asr-error=Transcription timed out. The recording was saved for retry"};
  // The record is updated before "idle" and the error, so whoever acts on the error finds it
  // settled. No new record is added.
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(text->pastes().empty());  // the aborted pipeline delivers nothing
}

TEST_F(TimerTest, TimeoutAfterProcessingEndedDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(record_and_stop(48'000, 1000ms));
  // The pipeline's pause (the recording limit may not have left yet).
  ASSERT_TRUE(wait_until([&] { return timers->waits_within(200ms); }));
  advance(200ms);
  ASSERT_TRUE(wait_until([&] { return history->all().size() == 1; }));
  ASSERT_TRUE(ui->wait_for("transcription-added"));
  // From here on only a late timer could emit something.
  ui->clear();
  // One second past the 60 s timeout of the finished take. A timeout that still acted would turn
  // its success into an error.
  advance(61s);
  ASSERT_TRUE(drain());
  EXPECT_TRUE(ui->events().empty());
}

TEST_F(TimerTest, TimeoutUnderFiveSecondsSavesAnErrorRecordWithTheAudio) {
  advance(400ms);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_capturing());
  audio->play(96'000);
  ASSERT_TRUE(wait_until([&] { return state->audio_thread->get()->captured_samples() >= 96'000; }));
  advance(2000ms);
  // Set before the stop, as the recognition begins right after it and would otherwise answer at
  // once.
  recognition->hang = true;
  ASSERT_TRUE(dictation->request_stop(TriggerSource::Hook));
  // Three things must hold before the clock moves: the timeout waits, the recognition has begun,
  // and its task is in the slot from which the timeout aborts it.
  ASSERT_TRUE(wait_until([&] {
    return timers->waits_within(60s) && recognition->batches.load() == 1 && state->asr_task->get().has_value();
  }));
  advance(60s);
  ASSERT_TRUE(ui->wait_for("asr-error"));
  ASSERT_TRUE(drain());
  auto records = history->all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "error");
  // The audio is kept for a retry even below five seconds: 44 + 192'000 bytes for the two seconds.
  EXPECT_EQ(records[0]["wav_bytes"], 44 + 96'000 * 2);
  // Nothing was announced at the stop of so short a take, so the timeout reports it as a new
  // record.
  EXPECT_EQ(ui->count("transcription-added"), 1);
}

}  // namespace
}  // namespace dovize::recording::testing
