// Cancelling a dictation and its undo window, on the test clock with fakes
// under a real capture thread.
#include "harness.hpp"

namespace dovize::recording::testing {
namespace {

// Even indices get -v and odd ones v, so each sample has the magnitude v and the signal is never
// silent. The length is cut to whole samples: 0.5 s at 48 kHz gives 24'000.
Samples tone(double seconds, std::int16_t v = 900) {
  Samples s(static_cast<std::size_t>(seconds * kSampleRate), 0);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(i % 2 ? v : -v);
  return s;
}

// Fixture on the test clock. Its helpers run the real cancel and undo tasks on the dictation's
// runtime, while the tests set or read the shared `state` around them. A window opened by cancel()
// stays open until undo(), a new start or expire() closes it.
class CancelTest : public SessionTest {
 protected:
  void SetUp() override { build(true); }

  // Runs the cancel as a task and waits for its end, so the snapshot and the events can be read
  // straight after. A failed ASSERT leaves only this helper, not the calling test.
  void cancel() {
    auto h = dictation->runtime().spawn(dictation->cancel_recording());
    ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  }
  // Hands back the task's own status. A task that fails or outlasts ten real seconds gives a
  // different error text, so a hang is not mistaken for the refusal "Undo has expired".
  Status undo() {
    auto h = dictation->runtime().spawn(dictation->undo_cancel_task());
    auto r = h.join(10s);
    if (!r || !*r) return err(std::string("undo did not finish"));
    return std::move(**r);
  }
  // A session whose capture ended and whose audio is being recognised.
  void processing(Samples tap, const std::string& trigger = "keyboard_presshold") {
    // Sets the state by hand, with no capture thread and no recognition task. The flag, the
    // trigger and the tap are enough for a cancel to choose its road and take its snapshot.
    state->is_processing->store(true);
    state->processing_trigger_source->set(trigger);
    state->audio_tap->set(std::move(tap));
  }
  // Moves the test clock on in small steps until `pred` holds.
  bool advance_until(const std::function<bool()>& pred, std::chrono::milliseconds step = 50ms) {
    // The predicate is tested before the clock moves, so a condition that already holds costs no
    // test time. The short real sleep lets the runtime's threads act on a step before the next
    // one; small steps also reach waits that are only registered after an earlier one has ended.
    return wait_until([&] {
      if (pred()) return true;
      advance(step);
      std::this_thread::sleep_for(2ms);
      return pred();
    });
  }
  // Lets the open window's expiry run.
  void expire() {
    // The expiry must be waiting on the clock before the clock moves. A wait registered after the
    // advance would count from the later time and not end.
    ASSERT_TRUE(wait_until([&] { return timers->pending() > 0; }));
    advance(3000ms);
    // An empty slot alone need not mean that the cancelled record is written, so drain() has to
    // succeed as well.
    ASSERT_TRUE(wait_until([&] { return !state->pending_cancel->get() && drain(); }));
  }
};

TEST_F(CancelTest, StreamingCancelKeepsTheTapAndTheQueuedChunksInOrder) {
  set([](config::AppConfig& c) {
    // With this provider and a key that is not blank the start opens a streaming session, whose
    // audio reaches the tap through queued chunks.
    c.asr.provider = "soniox";
    c.asr.soniox.api_key = "k";
  });
  advance(400ms);
  ASSERT_TRUE(start(RecordingMode::Toggle, "keyboard_toggle"));
  // The stop sender is set only for a streaming session; once it is there, the audio played next
  // belongs to that session.
  ASSERT_TRUE(wait_until([&] { return state->stop_tx->get() != nullptr; }));
  // The two plays differ in magnitude, 111 for what reaches the tap and 222 for what stays queued,
  // so the snapshot shows where each sample came from.
  audio->play(9'600, 111);
  ASSERT_TRUE(wait_until([&] { return state->audio_tap->get().size() >= 9'600; }));
  // Once the recogniser reports that it holds, it takes no more chunks and the tap stops growing.
  // `tapped` is therefore a fixed size, and the next play can only wait in the capture thread's
  // queue.
  recognition->hold_chunks = true;
  ASSERT_TRUE(wait_until([&] { return recognition->holding.load(); }));
  const auto tapped = state->audio_tap->get().size();
  audio->play(4'800, 222);
  // Without a chunk known to be queued the cancel could come too early, and the size check below
  // would fail for want of audio.
  ASSERT_TRUE(wait_until([&] {
    auto t = state->audio_thread->get();
    auto chunks = t ? t->shared_state() : nullptr;
    return chunks && chunks->size() >= 1;
  }));
  log::ScopedCapture cap;
  ui->clear();
  cancel();
  auto snapshot = state->pending_cancel->get();
  ASSERT_TRUE(snapshot);
  // More samples than the tap held means that the queue was drained into the snapshot too.
  ASSERT_GT(snapshot->samples.size(), tapped);
  EXPECT_EQ(std::abs(snapshot->samples.front()), 111);
  EXPECT_EQ(std::abs(snapshot->samples.back()), 222);
  // Every value of the tap comes before every value of the queued chunks.
  const auto first_queued = std::find_if(snapshot->samples.begin(), snapshot->samples.end(),
                                         [](std::int16_t v) { return std::abs(v) == 222; });
  // From the first 222 to the end nothing else may occur. With 111 at the front this rules out
  // chunks put before the tap or mixed into it.
  EXPECT_TRUE(std::all_of(first_queued, snapshot->samples.end(), [](std::int16_t v) { return std::abs(v) == 222; }));
  EXPECT_TRUE(cap.contains("[cancel_recording] Voice input cancelled with undo window (" +
                           std::to_string(snapshot->samples.size()) + " samples retained)"))
      << cap.joined();
  EXPECT_TRUE(cap.contains("[cancel_recording] Audio recording stopped successfully (streaming=true)"));
  // The last status is "cancelled" and not "idle": the overlay stays up to offer the undo, and
  // takes clicks for that reason.
  EXPECT_EQ(ui->events().back(), "recording-status-changed=cancelled");
  EXPECT_EQ(ui->count("cursor:clickable"), 1);
  EXPECT_FALSE(state->is_streaming_asr->load());
  // Closes the window, so that its expiry is not left waiting when the fixture goes.
  expire();
}

// The cancel aborts the recognition task before it sends the stop; a session
// that is running when the stop arrives ends with a result before the abort
// reaches its task. Nothing of it may be delivered.
TEST_F(CancelTest, AStreamingSessionEndedByTheCancelDeliversNothing) {
  set([](config::AppConfig& c) {
    c.asr.provider = "soniox";
    c.asr.soniox.api_key = "k";
  });
  advance(400ms);
  ASSERT_TRUE(start(RecordingMode::Toggle, "keyboard_toggle"));
  ASSERT_TRUE(wait_until([&] { return state->stop_tx->get() != nullptr; }));
  audio->play(9'600, 111);
  ASSERT_TRUE(wait_until([&] { return state->audio_tap->get().size() >= 9'600; }));
  // The recogniser stays busy until the stop arrives and then ends with a result, which is the
  // case where a late text could slip through.
  recognition->busy_until_stop = true;
  ASSERT_TRUE(wait_until([&] { return recognition->busy.load(); }));
  // The handle is taken before the cancel, since the slot may be emptied by it and the end of this
  // very task has to be awaited.
  auto recognising = state->asr_task->get();
  ASSERT_TRUE(recognising);
  log::ScopedCapture cap;
  ui->clear();
  cancel();
  // The checks for absence mean something only after the task has ended; earlier they would pass
  // because nothing had happened yet.
  ASSERT_TRUE(wait_until([&] { return recognising->is_finished(); }));
  EXPECT_TRUE(text->pastes().empty());
  EXPECT_EQ(ui->count("transcription-saved"), 0) << cap.joined();
  EXPECT_TRUE(history->all().empty());
  EXPECT_EQ(ui->events().back(), "recording-status-changed=cancelled");
  ASSERT_TRUE(state->pending_cancel->get());
  // The 0.2 s of audio are kept whole although the session ended by itself. No record exists until
  // the window expires.
  EXPECT_EQ(state->pending_cancel->get()->samples.size(), 9'600u);
  expire();
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "cancelled");
}

// Two roads lead to a plain cancel, one from recording and one from processing, and each logs its
// own line. Both emit "idle" alone, without a "cancelled" before it, and leave no snapshot.
TEST_F(CancelTest, CancelWithoutAudioEndsPlainly) {
  // A recording flag without a capture thread: no receiver, no samples.
  state->is_recording->store(true);
  log::ScopedCapture cap;
  cancel();
  EXPECT_TRUE(cap.contains("[cancel_recording] Voice input cancel has no audio snapshot for undo"));
  EXPECT_TRUE(cap.contains("[cancel_recording] Recording cancelled and all states cleaned up"));
  EXPECT_EQ(ui->events(), (std::vector<std::string>{"recording-status-changed=idle"}));
  EXPECT_FALSE(state->pending_cancel->get());
  // The same while processing with an empty tap.
  ui->clear();
  processing({});
  cancel();
  EXPECT_TRUE(cap.contains("[cancel_recording] Undoable cancel but audio tap empty, plain cancel fallback"));
  EXPECT_EQ(ui->events(), (std::vector<std::string>{"recording-status-changed=idle"}));
}

// The last trigger does not carry the word assistant in its name but is treated as one. The tap
// holds two seconds of audio in each round, so it is the trigger that prevents the window and not
// a lack of samples.
TEST_F(CancelTest, AssistantCancelsNeverOpenAWindow) {
  for (const char* trigger : {"keyboard_presshold_assistant", "keyboard_toggle_assistant", "mouse_presshold_assistant",
                              "mouse_toggle_assistant", "keyboard_freemode_presshold"}) {
    SCOPED_TRACE(trigger);
    ui->clear();
    history->assistant.clear();
    processing(tone(2), trigger);
    // The cancel settles the assistant's record under this id at once, since no expiry will do it
    // later, and then empties the slot.
    state->pending_assistant_record_id->set("va-7");
    cancel();
    EXPECT_EQ(ui->count("recording-status-changed", "cancelled"), 0);
    EXPECT_EQ(ui->count("recording-status-changed", "idle"), 1);
    EXPECT_FALSE(state->pending_cancel->get());
    ASSERT_EQ(history->assistant.size(), 1u);
    EXPECT_EQ(history->assistant[0]["status"], "cancelled");
    EXPECT_EQ(history->assistant[0]["error_message"], "ZI Vavev was cancelled");
    EXPECT_FALSE(state->pending_assistant_record_id->get());
  }
}

TEST_F(CancelTest, EmptyTriggerSourceCountsAsAToggleDictation) {
  advance(400ms);
  ASSERT_TRUE(start(RecordingMode::Toggle, "keyboard_toggle"));
  ASSERT_TRUE(wait_capturing());
  audio->play(24'000);
  ASSERT_TRUE(wait_until([&] {
    auto t = state->audio_thread->get();
    return t && t->captured_samples() >= 24'000;
  }));
  // The source is blanked after the start, so the cancel has to fall back: the snapshot names
  // "keyboard_toggle", and an undo has a usable trigger to resume with.
  state->last_trigger_source->set("");
  cancel();
  auto snapshot = state->pending_cancel->get();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->trigger_source, "keyboard_toggle");
  EXPECT_GE(snapshot->samples.size(), 24'000u);
  EXPECT_FALSE(state->is_recording->load());
  EXPECT_FALSE(state->current_session->get());
  expire();
}

// Both tasks see a session in processing, but the claim on it succeeds once. Which of the two wins
// is left open, so only the totals are checked: one refusal in the log and one "cancelled" event.
TEST_F(CancelTest, OnlyOneOfTwoCancelsCleansUp) {
  processing(tone(1));
  log::ScopedCapture cap;
  auto a = dictation->runtime().spawn(dictation->cancel_recording());
  auto b = dictation->runtime().spawn(dictation->cancel_recording());
  ASSERT_TRUE(wait_until([&] { return a.is_finished() && b.is_finished(); }));
  EXPECT_EQ(count_lines(cap,
                        "[cancel_recording] Already idle or processing cancel already claimed, nothing to "
                        "cancel. is_streaming_asr=false"),
            1);
  EXPECT_EQ(ui->count("recording-status-changed", "cancelled"), 1);
  expire();
}

TEST_F(CancelTest, EscCancelsOnlyWhenEnabledAndSomethingRuns) {
  struct Case {
    const char* name;
    // Empty means that the setting is absent from the configuration, which counts as enabled; only
    // an explicit false turns Esc off.
    std::optional<bool> enabled;
    bool recording;
    // The expected answer of request_esc_cancel(): true when the key was used for a cancel. The
    // agent's flag, log line and event must agree with it.
    bool consumed;
  };
  const Case cases[] = {
      {"disabled while recording", false, true, false},
      {"nothing runs", std::nullopt, false, false},
      {"setting absent while recording", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui->clear();
    // A fresh flag for each case, shared with the state, so a stop requested in one round cannot
    // be read in the next.
    auto run_flag = std::make_shared<std::atomic<bool>>(false);
    state->agent_cancel_requested->set(run_flag);
    set([&](config::AppConfig& cfg) { cfg.hotkey.esc_cancel_enabled = c.enabled; });
    state->is_recording->store(c.recording);
    log::ScopedCapture cap;
    EXPECT_EQ(dictation->request_esc_cancel(), c.consumed);
    // The request answers before the cancel has to be complete, so the tasks are awaited before
    // the state is read.
    ASSERT_TRUE(drain());
    // The running agent run is told to stop.
    EXPECT_EQ(run_flag->load(), c.consumed);
    EXPECT_EQ(count_lines(cap, "[Agent] Cancel requested by user (esc_recording_cancel)"), c.consumed ? 1 : 0);
    EXPECT_EQ(ui->count("agent-cancel-requested"), c.consumed ? 1 : 0);
    if (c.consumed) {
      EXPECT_FALSE(state->is_recording->load());
    }
    // The disabled case leaves the flag set, as nothing was cancelled; it is cleared before the
    // next case or the end of the test.
    state->is_recording->store(false);
  }
}

TEST_F(CancelTest, UndoInsideTheWindowResumesIntoTheFocusedWindow) {
  FocusInfo focus;
  focus.window_title = "Editor";
  // The focus is set before the cancel, so it goes into the snapshot. The undo must bring it back
  // after the slot has been emptied.
  state->session_focus->set(focus);
  processing(tone(2));
  cancel();
  ASSERT_TRUE(wait_until([&] { return timers->pending() > 0; }));
  state->session_focus->set(std::nullopt);  // a later start cleared it
  // Just inside the window: 2900 ms still allows the undo, while expire() uses 3000 ms to close
  // it.
  advance(2900ms);
  ui->clear();
  ASSERT_TRUE(undo().ok());
  EXPECT_EQ(ui->events().front(), "recording-status-changed=processing");
  EXPECT_EQ(ui->count("cursor:ignore"), 1);
  // The resumed pipeline waits on the test clock before it pastes, so the clock has to be moved
  // while polling.
  ASSERT_TRUE(advance_until([&] { return text->pastes().size() == 1; }));
  EXPECT_EQ(text->pastes()[0], "hello world");
  ASSERT_TRUE(state->session_focus->get());
  EXPECT_EQ(state->session_focus->get()->window_title, "Editor");
  // The record is written as the text goes out and settled after it.
  ASSERT_TRUE(wait_until([&] {
    auto records = history->all();
    return records.size() == 1 && records[0]["status"] == "success";
  }));
  ASSERT_TRUE(drain());
  // The window was closed by the undo: a second one is refused.
  EXPECT_EQ(undo().error(), "Undo has expired");
}

TEST_F(CancelTest, ExpiryKeepsTheAudioAsACancelledRecord) {
  processing(tone(2));
  cancel();
  ui->clear();
  expire();
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "cancelled");
  EXPECT_EQ(history->all()[0]["text"], "Cancelled");
  // A 44-byte WAV header and two seconds of 16-bit mono: 44 + 2 * 2 * 48'000 = 192'044 bytes.
  EXPECT_EQ(history->all()[0]["wav_bytes"], 44 + 2 * 2 * kSampleRate);
  EXPECT_EQ(ui->events(), (std::vector<std::string>{"transcription-added", "transcription-updated",
                                                    "recording-status-changed=idle"}));
  EXPECT_EQ(undo().error(), "Undo has expired");
  EXPECT_EQ(history->all().size(), 1u);
}

TEST_F(CancelTest, ANewStartFirstWritesTheCancelledRecord) {
  processing(tone(1));
  cancel();
  ui->clear();
  advance(400ms);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_capturing());
  // The clock has moved 400 ms only, so this record comes from the new start and not from the
  // expiry.
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "cancelled");
  EXPECT_FALSE(state->pending_cancel->get());
  // The undo after the new start finds nothing.
  EXPECT_EQ(undo().error(), "Undo has expired");
  cancel();  // nothing was captured yet: a plain cancel
  EXPECT_FALSE(state->pending_cancel->get());
  EXPECT_EQ(ui->events().back(), "recording-status-changed=idle");
}

TEST_F(CancelTest, UndoWhileBusyFinalisesTheSnapshot) {
  processing(tone(1));
  cancel();
  // Set after the cancel, as if other work had begun meanwhile. The undo must not resume over it,
  // yet the audio is still kept: the snapshot ends as a cancelled record.
  state->is_processing->store(true);
  log::ScopedCapture cap;
  EXPECT_EQ(undo().error(), "Undo has expired");
  EXPECT_TRUE(cap.contains("[undo_cancel_task] New recording/processing active, dropping undo snapshot"));
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "cancelled");
  state->is_processing->store(false);
}

TEST_F(CancelTest, AProtectedRecordIsTheCancelledRecord) {
  auto created = history->create_voice_input_processing_record({1, 2, 3}, std::nullopt, std::nullopt, std::nullopt);
  // With an id in this slot the expiry updates that record instead of adding one. The id stays the
  // same and no "transcription-added" is sent.
  state->protected_record_id->set(record_id(*created));
  processing(tone(6));
  cancel();
  expire();
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["id"], record_id(*created));
  EXPECT_EQ(history->all()[0]["status"], "cancelled");
  EXPECT_EQ(ui->count("transcription-added"), 0);
}

// A take cancelled while it is recognised is already in the history from
// its stop: the window's expiry makes that record the cancelled one (told of
// as a new record first, as before), and an undo settles it with the text.
TEST_F(CancelTest, ATakeCancelledAfterItsStopKeepsTheRecordWrittenThen) {
  for (const bool undone : {false, true}) {
    SCOPED_TRACE(undone ? "undone" : "expired");
    history->records.clear();
    // Recognition that does not end keeps the take in processing, so the cancel surely comes after
    // the stop and before a text.
    recognition->hang = true;
    ASSERT_NO_FATAL_FAILURE(record_and_stop(48'000, 1000ms));
    // The task has to be in its slot before the cancel, which aborts it from there. The counter is
    // reset below so that the second round waits for its own batch.
    ASSERT_TRUE(wait_until([&] { return recognition->batches.load() > 0 && state->asr_task->get().has_value(); }));
    recognition->batches = 0;
    ASSERT_EQ(history->all().size(), 1u);
    const Record at_stop = history->all()[0];
    EXPECT_EQ(at_stop["status"], "processing");
    ui->clear();
    cancel();
    // Released only after the cancel; the recognition started by the undo can then answer.
    recognition->hang = false;
    if (undone) {
      ASSERT_TRUE(undo().ok());
      ASSERT_TRUE(advance_until([&] { return text->pastes().size() == 1; }));
      ASSERT_TRUE(wait_until([&] {
        auto records = history->all();
        return records.size() == 1 && records[0]["status"] == "success";
      }));
      ASSERT_TRUE(drain());
      // One second of audio is below the five from which the windows are told at the stop, so the
      // settled take reaches them as a new record and not as an update.
      EXPECT_EQ(ui->count("transcription-added"), 1);
      EXPECT_EQ(ui->count("transcription-updated"), 0);
    } else {
      expire();
      ASSERT_EQ(history->all().size(), 1u);
      EXPECT_EQ(history->all()[0]["status"], "cancelled");
      EXPECT_EQ(history->all()[0]["wav_bytes"], 44 + 48'000 * 2);
      EXPECT_EQ(ui->events(), (std::vector<std::string>{"recording-status-changed=cancelled", "transcription-added",
                                                        "transcription-updated", "recording-status-changed=idle"}));
    }
    EXPECT_EQ(history->all()[0]["id"], at_stop["id"]);
    // The second round waits for exactly one paste, so earlier ones must not be counted.
    text->pasted.clear();
  }
}

TEST_F(CancelTest, TheWindowOwnsTheOverlay) {
  processing(tone(1));
  cancel();
  ui->clear();
  state->is_processing->store(true);
  state->audio_tap->set(tone(0.5));
  // An "idle" from another task must not close the overlay while the undo is offered. The call
  // returns without an event and without clearing the processing flag or the tap, 0.5 s or 24'000
  // samples.
  auto h = dictation->runtime().spawn(dictation->emit_overlay_idle());
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  EXPECT_TRUE(ui->calls().empty());
  EXPECT_TRUE(state->is_processing->load());
  EXPECT_EQ(state->audio_tap->get().size(), 24'000u);
  state->is_processing->store(false);
  // The open window itself is no status of its own: with both flags down the status reads "idle".
  EXPECT_EQ(dictation->recording_status(), "idle");
  expire();
}

TEST_F(CancelTest, RecordingStatusAndMode) {
  // With both flags set, recording takes precedence over processing.
  state->is_recording->store(true);
  state->is_processing->store(true);
  EXPECT_EQ(dictation->recording_status(), "recording");
  state->is_recording->store(false);
  EXPECT_EQ(dictation->recording_status(), "processing");
  state->is_processing->store(false);
  EXPECT_EQ(dictation->recording_status(), "idle");
  for (auto [mode, name] : {std::pair{RecordingMode::None, "None"}, std::pair{RecordingMode::PressHold, "PressHold"},
                            std::pair{RecordingMode::Toggle, "Toggle"}}) {
    state->recording_mode->set(mode);
    EXPECT_EQ(dictation->recording_mode_name(), name);
  }
}

TEST_F(CancelTest, UndoArmsTheTimeoutForTheKeptAudio) {
  recognition->hang = true;
  // The timeout is twice the whole seconds plus 30, and at least 60. 15.9 s counts as 15 and gives
  // 60, where rounding up to 16 would give 62; 20 s gives 70.
  for (auto [seconds, timeout] : {std::pair{10.0, 60}, std::pair{15.9, 60}, std::pair{20.0, 70}}) {
    SCOPED_TRACE(seconds);
    processing(tone(seconds));
    cancel();
    // The one pending wait is the window's expiry. The undo must remove it before the timeout
    // takes its place, or two would be pending.
    ASSERT_TRUE(wait_until([&] { return timers->pending() == 1; }));
    ASSERT_TRUE(undo().ok());
    ASSERT_TRUE(wait_until([&] { return timers->pending() == 1; }));  // the timeout alone
    log::ScopedCapture cap;
    advance(std::chrono::seconds(timeout - 1));
    // Real time for a timer that fired too early to write its line; without the pause the check
    // could pass before the line appears.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(cap.contains("[ProcessingTimeout]"));
    advance(1s);
    ASSERT_TRUE(wait_until(
        [&] { return cap.contains("[ProcessingTimeout] Timed out after " + std::to_string(timeout) + "s"); }));
    ASSERT_TRUE(drain());
    history->records.clear();
  }
}

}  // namespace
}  // namespace dovize::recording::testing
