// The pipeline entry and the empty-result ending, one recognition outcome
// at a time on the session's runtime with fakes.
#include "harness.hpp"
#include "peers/model_peer.hpp"

namespace dovize::recording::testing {
namespace {

// The cast drops any fraction of a sample. The rate works out at 48,000, as zeros(0.5) has to give
// the 24,000 samples that the assistant test at the end counts.
Samples zeros(double seconds) { return Samples(static_cast<std::size_t>(seconds * kSampleRate), 0); }
// Even samples are -900 and odd ones 900, so no sample is zero and the all-zero checks cannot take
// the capture for hardware silence.
Samples tone(double seconds) {
  Samples s(static_cast<std::size_t>(seconds * kSampleRate), 0);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(i % 2 ? 900 : -900);
  return s;
}

// Feeds finished recognition outcomes straight into process_transcription_result, so no recogniser
// takes part. What a run did is then read back from the fakes: ui for events and notices, text for
// pastes and typing, history for records, state for the flags and record slots.
class PipelineTest : public SessionTest {
 protected:
  // Runs one outcome through the pipeline to its end.
  void run(RecognitionOutcome::Kind kind, std::string text, Samples samples,
           std::string trigger = "keyboard_presshold") {
    // The processing start is the fake clock's present time, so the recognition time is nil. Tests
    // that need another start, or provider extras, spawn the call themselves.
    auto handle = dictation->runtime().spawn(
        dictation->process_transcription_result(RecognitionOutcome{kind, std::move(text)}, ProviderExtras(),
                                                clock.now(), std::move(samples), std::move(trigger)));
    // A fatal assertion in a helper leaves only the helper: the test itself goes on after a
    // timeout. The wait covers the run's own task, which is why most tests call drain() before
    // they look at the results.
    ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }));
  }
  void final_text(std::string text, Samples samples, std::string trigger = "keyboard_presshold") {
    run(RecognitionOutcome::Kind::Final, std::move(text), std::move(samples), std::move(trigger));
  }
  int notices() { return ui->count("notify:microphone-error"); }
  // An empty history and no window calls; with a protected record of the
  // take's stop when asked.
  void fresh_take(bool protected_record) {
    // Clears the records and the window calls only. The lists of saved records, pastes and typed
    // text keep growing, and a test that counts those has to clear them itself.
    history->records.clear();
    ui->clear();
    // Returns without touching the slot, so a take without a protected record relies on the run
    // before it having left the slot empty.
    if (!protected_record) return;
    auto created = history->create_voice_input_processing_record({1, 2, 3}, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(created.ok());
    // The id in this slot is what ties the record to the take. The pipeline settles the record it
    // finds there instead of adding a second one.
    state->protected_record_id->set(record_id(*created));
  }
};

// The same partial outcome runs twice and only the window list differs. Without an overlay there
// must be no window call of any kind; with one, the status comes before the text. Neither run may
// write to the history.
TEST_F(PipelineTest, PartialTextReachesOnlyAnOpenOverlay) {
  ui->windows = {"main"};
  run(RecognitionOutcome::Kind::Partial, "hel", tone(1));
  EXPECT_TRUE(ui->calls().empty());
  ui->windows = {"main", "overlay"};
  run(RecognitionOutcome::Kind::Partial, "hel", tone(1));
  EXPECT_EQ(ui->events(), (std::vector<std::string>{"status-change=processing", "partial-text=hel"}));
  EXPECT_TRUE(history->all().empty());
}

// Each row meets the condition of one entry check, and some meet several, so the expected log line
// shows which check comes first. Text over zeros, for instance, ends as hardware silence and not
// as a delivery.
TEST_F(PipelineTest, EntryChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::string trigger;
    std::string text;
    Samples samples;
    std::string line;      // a log line that must appear
    bool default_command;  // the assistant's default task replaced the text
    // True when the recognised text is pasted unchanged. It is false for the assistant rows too,
    // as their text goes to the AI chat and not to the focused window.
    bool delivered;
  };
  const std::string freemode = "keyboard_freemode_presshold";
  // The limits lie in the values. All-zero assistant captures of 0.5 s and exactly 1 s become the
  // default command, while 2 s count as hardware silence. Length is counted in characters and not
  // bytes: the three-byte character counts as 1 and is replaced, "ok" counts as 2 and is kept. The
  // plain trigger has no such minimum, so "a" is delivered.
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
    // A new capture for each row, so a line logged by an earlier row cannot satisfy this one.
    log::ScopedCapture cap;
    final_text(c.text, c.samples, c.trigger);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(cap.contains(c.line)) << cap.joined();
    // Compared in both directions: rows that should keep their text fail if the default command
    // slips in.
    EXPECT_EQ(cap.contains("defaulting to command"), c.default_command);
    if (c.default_command) {
      // The completion line counts the replaced text. It says 8 characters even where the
      // recogniser gave none or one, so the replacement has to happen before this line is logged.
      EXPECT_TRUE(cap.contains("[ASR] Completed: *** (8 chars)")) << cap.joined();
    }
    EXPECT_EQ(text->pastes().size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(text->pastes()[0], c.text);
    }
  }
}

// The "Disabled" line is the sign that correction was passed over. It must appear when the switch
// is off, and also when it is on but names dovize_member.
TEST_F(PipelineTest, CorrectionRunsOnlyForAnotherProviderThanTheMemberOne) {
  struct Case {
    std::optional<std::string> provider;
    bool enabled;
    bool disabled_line;
  };
  const Case cases[] = {
      {"dovize_member", true, true}, {"darovorurevu_member", true, false}, {"darovorurevu_member", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider.value_or("none") + (c.enabled ? " on" : " off"));
    set([&](config::AppConfig& cfg) {
      // The nested settings are optionals, so each level must exist before the next is written.
      // Emplacing correction also drops what the previous row set there.
      if (!cfg.ai) cfg.ai.emplace();
      cfg.ai->correction.emplace();
      cfg.ai->correction->enabled = c.enabled;
      cfg.ai->correction->provider = c.provider;
      if (!cfg.ai->providers) cfg.ai->providers.emplace();
      // The provider entry is present and enabled in all three rows, so only the correction switch
      // and the provider name can change the result.
      cfg.ai->providers->darovorurevu_member.emplace();
      cfg.ai->providers->darovorurevu_member->enabled = true;
    });
    log::ScopedCapture cap;
    final_text("hello", tone(1));
    EXPECT_EQ(cap.contains("[AI Correction] Disabled, injecting directly"), c.disabled_line) << cap.joined();
  }
}

// Eight seconds of sound without text would be long enough for a record of its own. As the slot
// already holds one, that record is ended as "empty" and the count stays at 1.
TEST_F(PipelineTest, ProtectedRecordEndsEmptyWithoutASecondRecord) {
  auto created = history->create_voice_input_processing_record({1, 2, 3}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(created.ok());
  state->protected_record_id->set(record_id(*created));
  final_text("", tone(8));
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "empty");
  EXPECT_EQ(history->all()[0]["text"], "No text generated. You can retry.");
  // The slot must be empty afterwards, or the next take would settle a record that is already
  // finished.
  EXPECT_FALSE(state->protected_record_id->get());
  // There is an update but no "transcription-added", since the record existed before the run.
  EXPECT_EQ(ui->events(), (std::vector<std::string>{"transcription-updated", "recording-status-changed=idle"}));
}

// Pins the limit from which an empty take is worth a record. 5.0 s is included; 4.99 s, or 239,520
// samples, is not and ends with the idle status alone.
TEST_F(PipelineTest, LongCapturesWithoutTextKeepTheirAudio) {
  struct Case {
    const char* name;
    Samples samples;
    std::string trigger;
    bool record;
    // The whole event list in order. A new record is added first, then updated to its empty
    // ending, and idle comes last.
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
      // A 44-byte WAV header and two bytes for each 16-bit sample: 5 s give 240,000 samples, so
      // 480,044 bytes.
      EXPECT_EQ(history->all()[0]["wav_bytes"], 44 + 2 * c.samples.size());
    }
    EXPECT_EQ(ui->events(), c.events);
  }
}

// The notice depends on the samples and not on the length, while the record also needs a long
// enough capture: 12 s leave one, 0.6 s do not.
TEST_F(PipelineTest, SilentCapturesEndWithTheMicrophoneNotice) {
  // 12 s of zeros: the record, then idle, then the notice asking for a rebind.
  final_text("", zeros(12));
  ASSERT_TRUE(drain());
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "empty");
  auto names = ui->names();
  // Gives the position of the first call with that name, or the size of the list when there is
  // none. A missing notice would therefore pass the order check, and the count that follows is
  // what proves it was sent.
  auto at = [&](const std::string& what) { return std::find(names.begin(), names.end(), what) - names.begin(); };
  EXPECT_LT(at("transcription-updated"), at("recording-status-changed"));
  EXPECT_LT(at("recording-status-changed"), at("notify:microphone-error"));
  // No device is set at this point, so the notice carries the label of the automatic choice.
  EXPECT_EQ(ui->count("notify:microphone-error", "Auto Select"), 1);

  // 0.6 s with a fixed device: no record, idle, the notice naming it, by
  // its name when it is listed and by its id when not.
  ui->clear();
  set([](config::AppConfig& c) { c.audio_device = "mic"; });
  final_text("", zeros(0.6));
  ASSERT_TRUE(drain());
  // The fake device list knows "mic" under this name, so the notice shows the name and not the
  // configured id.
  EXPECT_EQ(ui->count("notify:microphone-error", "Test Mic"), 1);
  // Needed because the record of the 12 s take is still there and would break the check for an
  // empty history further down.
  history->records.clear();
  ui->clear();
  set([](config::AppConfig& c) { c.audio_device = "usb-mic-7"; });
  final_text("", zeros(0.6));
  ASSERT_TRUE(drain());
  EXPECT_TRUE(history->all().empty());
  EXPECT_EQ(ui->count("recording-status-changed", "idle"), 1);
  // This id is not in the device list, so it is shown as it was configured.
  EXPECT_EQ(ui->count("notify:microphone-error", "usb-mic-7"), 1);

  // An assistant trigger with 2 s of zeros: no record at all.
  history->records.clear();
  // Two seconds are too long for the default command, so the take ends as hardware silence and
  // does not reach the assistant.
  final_text("", zeros(2), "keyboard_freemode_presshold");
  ASSERT_TRUE(drain());
  EXPECT_TRUE(history->all().empty());
}

TEST_F(PipelineTest, NoIdleForANewerRecordingOrWithoutAMainWindow) {
  // Stands for a recording that began while the older take was still being recognised. Both flags
  // now belong to that newer session.
  state->is_recording->store(true);
  state->is_processing->store(true);
  {
    log::ScopedCapture cap;
    final_text("", tone(1));
    ASSERT_TRUE(drain());
    EXPECT_TRUE(cap.contains("[IdleGuard] New recording active, skipping stale empty-text idle"));
  }
  EXPECT_EQ(ui->count("recording-status-changed"), 0);
  // The flag stays set, as the empty ending leaves everything to the newer session. The error
  // ending differs: it clears the flag even then, as RecognitionErrorTail checks.
  EXPECT_TRUE(state->is_processing->load());
  state->is_recording->store(false);

  // Only the overlay is open. The take is still recorded and processing still ends, but the
  // "transcription-added" event is not sent without a main window, while the update is.
  ui->windows = {"overlay"};
  final_text("", tone(6));
  ASSERT_TRUE(drain());
  // The count is 1 because the one-second take before it was under the limit and left no record.
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "empty");
  EXPECT_EQ(ui->count("transcription-added"), 0);
  EXPECT_EQ(ui->count("transcription-updated"), 1);
  EXPECT_FALSE(state->is_processing->load());
}

// Correction on with a provider that has a key: the model correction path.
void enable_correction(config::AppConfig& c, const std::string& provider) {
  // Existing AI and provider settings are kept and only the correction block is made anew, so
  // callers can add their provider entry afterwards.
  if (!c.ai) c.ai.emplace();
  c.ai->correction.emplace();
  c.ai->correction->enabled = true;
  c.ai->correction->provider = provider;
  if (!c.ai->providers) c.ai->providers.emplace();
  // This provider needs just an enabled entry. For any other one the caller has to add the entry
  // with its key and model.
  if (provider == "darovorurevu_member") {
    c.ai->providers->darovorurevu_member.emplace();
    c.ai->providers->darovorurevu_member->enabled = true;
  }
}

TEST_F(PipelineTest, DeliveryFollowsTheClipboardAndTypingSettings) {
  struct Case {
    const char* name;
    // An unset option means the default, and the first and third rows show that for these two
    // settings the default acts like false.
    std::optional<bool> keep_on_clipboard, direct;
    // With restore, the clipboard's earlier content is put back after the paste. Keeping the
    // transcription there turns that off. For typed text the value is not checked, as no paste
    // takes place.
    bool pasted, restore;
  };
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, true, true},
      {"kept on the clipboard", true, std::nullopt, true, false},
      {"clipboard restored", false, false, true, true},
      {"typed", std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes collect deliveries over the whole test, so all three lists must be emptied for the
    // counts and for the first restore entry to belong to this row.
    text->pasted.clear();
    text->typed.clear();
    text->restores.clear();
    set([&](config::AppConfig& cfg) {
      cfg.save_transcription_to_clipboard = c.keep_on_clipboard;
      cfg.use_direct_input = c.direct;
    });
    final_text("hello world", tone(1));
    ASSERT_TRUE(drain());
    EXPECT_EQ(text->pasted.size(), c.pasted ? 1u : 0u);
    EXPECT_EQ(text->typed.size(), c.pasted ? 0u : 1u);
    if (c.pasted) {
      EXPECT_EQ(text->restores.at(0), c.restore);
    }
  }
}

// The class of the window focused at the delivery picks the way: xterm is
// typed into, Konsole pastes on its own keys, any other window on Ctrl+V,
// and typing when direct input is on; the history keeps the text each time.
TEST_F(PipelineTest, TheFocusedWindowsClassPicksTheWay) {
  struct Case {
    std::optional<std::string> window_class;
    bool direct;
    input::DeliveryWay way;
    // The log line appears only when the window's class changed the way. An ordinary window, one
    // without a class, and typing forced by the setting leave no such line.
    bool logged;
  };
  const Case cases[] = {
      {"XTerm", false, input::DeliveryWay::typing, true},
      {"konsole", false, input::DeliveryWay::terminal_paste, true},
      {"Emacs", false, input::DeliveryWay::editor_typing, true},
      {"Gedit", false, input::DeliveryWay::paste, false},
      {std::nullopt, false, input::DeliveryWay::paste, false},
      {"konsole", true, input::DeliveryWay::typing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_class.value_or("(no class)"));
    history->records.clear();
    text->ways.clear();
    set([&](config::AppConfig& cfg) { cfg.use_direct_input = c.direct; });
    FocusInfo focus;
    focus.app_name = "app";
    focus.window_class = c.window_class;
    {
      // The focus is read by the pipeline on the runtime, so it is replaced under the fake's lock.
      std::lock_guard l(ui->mu);
      ui->focus = focus;
    }
    log::ScopedCapture cap;
    final_text("hello world", tone(1));
    ASSERT_TRUE(drain());
    // Comparing the whole list also proves that there was one delivery and no second attempt.
    EXPECT_EQ(text->ways, std::vector<input::DeliveryWay>{c.way});
    // Picks the word the log line would use. For rows without a log line it builds the "Terminal"
    // wording with the row's class, and that must be absent.
    const std::string kind = c.way == input::DeliveryWay::editor_typing ? "Editor" : "Terminal";
    EXPECT_EQ(cap.contains("[Inject] " + kind + " window (" + c.window_class.value_or("") +
                           "): " + std::string(input::delivery_way_name(c.way))),
              c.logged)
        << cap.joined();
    EXPECT_TRUE(cap.contains("[Inject] Success: *** (11 chars)"));
    ASSERT_EQ(history->all().size(), 1u);
    EXPECT_EQ(history->all()[0]["text"], "hello world");
  }
}

// A paste the focused window never read is typed instead, and the take is
// delivered; a notice says that the paste key went to the window first.
// When the typing fails as well, the log says so, never a success; the
// record, new or protected, keeps the text as not delivered, and the notice
// says where the text is.
TEST_F(PipelineTest, APasteTheWindowNeverReadIsTypedInsteadOrToldAsNotDelivered) {
  // Makes the fake report that the window did not fetch the pasted text. It stays on for the whole
  // test, so the later takes begin with the same failed paste.
  text->unread = true;
  {
    log::ScopedCapture cap;
    final_text("hello world", tone(1));
    ASSERT_TRUE(drain());
    EXPECT_TRUE(cap.contains("[Inject] Success: *** (11 chars)")) << cap.joined();
    // The paste counts as failed, so the text must arrive by typing, and once only.
    EXPECT_EQ(text->typed, std::vector<std::string>{"hello world"});
    ASSERT_EQ(history->all().size(), 1u);
    EXPECT_EQ(history->all()[0]["status"], "success");
    // Notices can arrive after the run has ended, so the test waits for this one before it counts.
    ASSERT_TRUE(ui->wait_for("notify:agent-notify-warning", input::kTypedAfterPasteKey));
    EXPECT_EQ(ui->count("notify:agent-notify-warning"), 1);
  }
  // From here on the fallback fails as well, so neither way of delivery is left.
  text->type_fail = "SendInput failed: input was blocked";
  // Joins the failed paste with the error from the typing. The same sentence must turn up in the
  // log and, behind its own prefix, in the record's error message.
  const std::string reason =
      "The focused window did not read the pasted text from the clipboard, and typing it failed: SendInput failed: "
      "input was blocked";
  for (const bool protected_record : {false, true}) {
    SCOPED_TRACE(protected_record ? "protected record" : "new record");
    // Clearing the window calls matters here: a warning from the round before would otherwise
    // satisfy the wait at the end of this one.
    fresh_take(protected_record);
    log::ScopedCapture cap;
    final_text("hello world", tone(protected_record ? 6 : 1));
    ASSERT_TRUE(drain());
    EXPECT_TRUE(cap.contains("[Inject] Failed: " + reason)) << cap.joined();
    EXPECT_FALSE(cap.contains("[Inject] Success"));
    ASSERT_EQ(history->all().size(), 1u);
    const Record r = history->all()[0];
    EXPECT_EQ(r["status"], "error");
    // The status is "error", yet the text stays in the record so the user can still get at it.
    EXPECT_EQ(r["text"], "hello world");
    EXPECT_EQ(r["error_message"], "Not delivered to the focused window: " + reason);
    ASSERT_TRUE(ui->wait_for("notify:agent-notify-warning",
                             "The focused window did not take the text, and it could not be typed either. The text "
                             "is on the clipboard: paste it by hand. It is also in the history."));
  }
  // Typed directly and failed: nothing is on the clipboard, and the notice
  // gives the reason.
  history->records.clear();
  set([&](config::AppConfig& cfg) { cfg.use_direct_input = true; });
  final_text("hello world", tone(1));
  ASSERT_TRUE(drain());
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "error");
  // The event name differs from the warnings above, so those cannot be mistaken for it although
  // the window calls were not cleared.
  ASSERT_TRUE(ui->wait_for("notify:agent-notify-error",
                           "The text did not reach the focused window; it is in the history. Reason: SendInput "
                           "failed: input was blocked"));
}

// With no window focused the text is neither pasted nor typed: it is on the
// clipboard, the record keeps it as not delivered, and the notice (a warning,
// as nothing was lost) says where it is.
TEST_F(PipelineTest, NoFocusedWindowLeavesTheTextOnTheClipboardAndSaysSo) {
  text->no_window = true;
  for (const bool protected_record : {false, true}) {
    SCOPED_TRACE(protected_record ? "protected record" : "new record");
    fresh_take(protected_record);
    // Emptied for each round so that the comparison below proves one write to the clipboard by
    // this run.
    text->clipboard.clear();
    log::ScopedCapture cap;
    final_text("hello world", tone(protected_record ? 6 : 1));
    ASSERT_TRUE(drain());
    EXPECT_TRUE(cap.contains("[Inject] Failed: no window had the focus")) << cap.joined();
    EXPECT_EQ(text->clipboard, std::vector<std::string>{"hello world"});
    // A paste that was not read falls back to typing, but without a focused window there is
    // nothing to type into, so the fallback must not run.
    EXPECT_TRUE(text->typed.empty());
    ASSERT_EQ(history->all().size(), 1u);
    const Record r = history->all()[0];
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["text"], "hello world");
    EXPECT_EQ(r["error_message"], "Not delivered to the focused window: no window had the focus");
    ASSERT_TRUE(ui->wait_for("notify:agent-notify-warning",
                             "No window had the focus: the text is on the clipboard and in the history"));
    // Counted after the warning has arrived, so a notice sent as an error instead would be
    // noticed.
    EXPECT_EQ(ui->count("notify:agent-notify-error"), 0);
  }
}

// Covers the last changes made to the text before delivery: removing periods at the end and
// converting the script by language.
TEST_F(PipelineTest, DeliveredTextIsFinishedBeforeItLeaves) {
  struct Case {
    std::string in;
    bool strip;
    std::optional<std::string> language;
    std::string out;
  };
  // All periods at the very end go, in both scripts, so "done.." becomes "done". A space after the
  // period protects it, and the point in 3.5 is untouched. The language match ignores case and
  // accepts "_" or "-", so "zh_TW" and "ZH-Hant" both convert, while "zh-CN" and no language leave
  // the characters alone.
  const Case cases[] = {
      {"好的。。", true, std::nullopt, "好的"},  {"done..", true, std::nullopt, "done"},
      {"done. ", true, std::nullopt, "done. "},  {"pi is 3.5 here", true, std::nullopt, "pi is 3.5 here"},
      {"done..", false, std::nullopt, "done.."}, {"开发", false, "zh_TW", "開發"},
      {"开发", false, "ZH-Hant", "開發"},        {"开发", false, "zh-CN", "开发"},
      {"开发", false, std::nullopt, "开发"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " " + c.language.value_or("-"));
    text->pasted.clear();
    set([&](config::AppConfig& cfg) {
      // Both settings are written for each row, also when off or unset, so nothing carries over
      // from the row before.
      cfg.remove_trailing_period = c.strip;
      cfg.language = c.language;
    });
    final_text(c.in, tone(1));
    ASSERT_TRUE(drain());
    ASSERT_EQ(text->pastes().size(), 1u);
    EXPECT_EQ(text->pastes()[0], c.out);
  }
}

TEST_F(PipelineTest, ModelCorrectionOutcomesReachTheRecord) {
  set([](config::AppConfig& c) {
    enable_correction(c, "openai");
    c.ai->providers->openai.emplace();
    c.ai->providers->openai->api_key = "sk-test";
    c.ai->providers->openai->model = "gpt-test";
  });
  // A failing corrector: the recognised text, normalised, and no AI fields.
  {
    log::ScopedCapture cap;
    // The fake corrector has no answer yet and so fails. The take must be delivered all the same.
    final_text("hello world", tone(1));
    ASSERT_TRUE(drain());
    EXPECT_TRUE(cap.contains("[AI Correction] Text has 11 chars, calling AI")) << cap.joined();
    EXPECT_TRUE(cap.contains("[AI Correction] AI call failed, pasting original text"));
  }
  ASSERT_EQ(text->pastes(), (std::vector<std::string>{"hello world"}));
  ASSERT_EQ(history->saved.size(), 1u);
  // All four AI fields stay unset after a failure, so the record does not claim a model that
  // contributed nothing.
  EXPECT_FALSE(history->saved[0].ai_model);
  EXPECT_FALSE(history->saved[0].ai_corrected_text);
  EXPECT_FALSE(history->saved[0].ai_token_usage);
  EXPECT_FALSE(history->saved[0].ai_duration_ms);
  // Correction ran, so the original text is kept even though nothing changed.
  EXPECT_EQ(history->saved[0].original_text, "hello world");
  // The flag that marks a running delivery must be down again once the run has ended.
  EXPECT_FALSE(state->is_injecting->load());
  ASSERT_EQ(correction->requests.size(), 1u);
  // The model and key come from the provider's own entry, which shows that the settings reach the
  // request.
  EXPECT_EQ(correction->requests[0].settings.model, "gpt-test");
  EXPECT_EQ(correction->requests[0].settings.api_key, std::optional<std::string>("sk-test"));

  // A succeeding one: its text delivered, the model and a duration measured
  // from the processing start (so at least the recognition time).
  correction->answer = "Hello, world";
  correction->usage = config::TokenUsage{10, 5, 15, std::nullopt};
  // Spawned directly because the start must lie 700 ms back, which final_text cannot express.
  auto handle = dictation->runtime().spawn(
      dictation->process_transcription_result(RecognitionOutcome{RecognitionOutcome::Kind::Final, "hello world"},
                                              ProviderExtras(), clock.now() - 700ms, tone(1), "keyboard_presshold"));
  ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }));
  ASSERT_EQ(text->pastes().size(), 2u);
  EXPECT_EQ(text->pastes()[1], "Hello, world");
  ASSERT_EQ(history->saved.size(), 2u);
  const auto& rec = history->saved[1];
  EXPECT_EQ(rec.ai_model, "gpt-test");
  EXPECT_EQ(rec.ai_corrected_text, "Hello, world");
  EXPECT_EQ(rec.text, "Hello, world");
  EXPECT_EQ(rec.original_text, "hello world");
  // Both durations are optional and are read on the next lines, so this has to be a fatal check.
  ASSERT_TRUE(rec.ai_duration_ms && rec.asr_duration_ms);
  EXPECT_GE(*rec.ai_duration_ms, *rec.asr_duration_ms);
  // Exactly 700, as the fake clock does not move between the spawn and the measurement.
  EXPECT_EQ(*rec.asr_duration_ms, 700u);
  EXPECT_EQ(rec.ai_token_usage, correction->usage);
  // Two requests were made but one is tracked: the failed call does not count as usage.
  EXPECT_EQ(correction->tracked, (std::vector<std::string>{"gpt-test"}));
}

// The model correction through the correction core against a loopback
// provider: the request names the configured model with the configured key,
// and the provider's text is delivered and recorded with its model.
TEST_F(PipelineTest, ModelCorrectionThroughTheCorrectionCore) {
  // Declared before the session is rebuilt, and has to live as long as the test sends takes, since
  // the provider's endpoint points at it.
  dovize::testing::ModelPeer peer;
  peer.set_default(dovize::testing::ModelReply{.body = dovize::testing::ModelPeer::responses_answer("Hello, world")});
  // Has to be set before build(), which makes the session again with the real correction core in
  // place of the fake.
  core_correction = true;
  build();
  set([&](config::AppConfig& c) {
    enable_correction(c, "openai");
    c.ai->providers->openai.emplace();
    c.ai->providers->openai->api_key = "sk-test";
    c.ai->providers->openai->model = "gpt-test";
    c.ai->providers->openai->endpoint = peer.url("/v1");
  });
  final_text("hello world", tone(1));
  ASSERT_TRUE(drain());
  ASSERT_EQ(peer.requests().size(), 1u);
  const auto request = peer.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Authorization"), std::optional<std::string>("Bearer sk-test"));
  EXPECT_EQ(request.json()["model"], "gpt-test");
  EXPECT_EQ(text->pastes(), (std::vector<std::string>{"Hello, world"}));
  ASSERT_EQ(history->saved.size(), 1u);
  const auto& rec = history->saved[0];
  EXPECT_EQ(rec.ai_model, "gpt-test");
  EXPECT_EQ(rec.ai_corrected_text, "Hello, world");
  EXPECT_EQ(rec.original_text, "hello world");
  // These numbers come from the peer's prepared answer, so they show that the usage is parsed from
  // the reply and stored unchanged.
  EXPECT_EQ(rec.ai_token_usage, (config::TokenUsage{12, 5, 17, {}}));

  // The provider gone: the recognised text, and no AI fields.
  peer.script({dovize::testing::ModelReply{.status = 500, .body = "{}"}});
  final_text("hello again", tone(1));
  ASSERT_TRUE(drain());
  ASSERT_EQ(text->pastes().size(), 2u);
  EXPECT_EQ(text->pastes()[1], "hello again");
  ASSERT_EQ(history->saved.size(), 2u);
  EXPECT_FALSE(history->saved[1].ai_model);
  EXPECT_FALSE(history->saved[1].ai_corrected_text);
}

// This provider has its own path: the request goes to the organiser and is found in
// organize_requests, not among the ordinary correction requests.
TEST_F(PipelineTest, MemberOrganiserPath) {
  set([](config::AppConfig& c) {
    enable_correction(c, "darovorurevu_member");
    c.voice_input_organize_level = "strong";
  });
  {
    log::ScopedCapture cap;
    // Without an answer the fake organiser fails, and the take falls back to the recognised text
    // as it does on the model path.
    final_text("hello world", tone(1));
    ASSERT_TRUE(drain());
    EXPECT_TRUE(
        cap.contains("[AI Correction] DarovorurevuMember: text=11 chars, dict=false, pref=false, mem=false, "
                     "skills=false"))
        << cap.joined();
    EXPECT_TRUE(cap.contains("[AI Correction] DarovorurevuMember failed: organiser unreachable, using original"));
  }
  ASSERT_EQ(correction->organize_requests.size(), 1u);
  // The level is the one configured above. The revision and the model are not set by this test, so
  // they come from the pipeline's side or its defaults.
  EXPECT_EQ(correction->organize_requests[0].level, "strong");
  EXPECT_EQ(correction->organize_requests[0].revision, "1.4");
  EXPECT_EQ(correction->organize_requests[0].model, "dovize-fast");
  ASSERT_EQ(history->saved.size(), 1u);
  EXPECT_FALSE(history->saved[0].ai_model);

  correction->answer = "Hello, world";
  final_text("hello world", tone(1));
  ASSERT_TRUE(drain());
  ASSERT_EQ(history->saved.size(), 2u);
  // The record names the model that was sent in the request, as the member settings here hold
  // none.
  EXPECT_EQ(history->saved[1].ai_model, "dovize-fast");
  EXPECT_EQ(history->saved[1].ai_corrected_text, "Hello, world");
  EXPECT_EQ(text->pastes().back(), "Hello, world");
  EXPECT_EQ(correction->captures.size(), 2u);
}

// The original is stored only if it could differ from the final text. These rows run without
// correction; with correction it is kept even when the words stay the same, as the model test
// shows.
TEST_F(PipelineTest, OriginalTextOnlyWhenSomethingChangedTheText) {
  struct Case {
    const char* name;
    std::string text;
    ProviderExtras extras;
    bool strip;
    bool kept;
  };
  ProviderExtras pair;
  // The provider's own before and after. Having such a pair is enough to keep the original, even
  // though the recognised text passes the finish unchanged.
  pair.text_pair = std::make_pair(std::string("hello world"), std::string("Hello world"));
  const Case cases[] = {
      {"unchanged", "hello world", ProviderExtras(), false, false},
      {"normalised by the finish", "hello world.", ProviderExtras(), true, true},
      {"provider pair", "hello world", pair, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    history->saved.clear();
    set([&](config::AppConfig& cfg) { cfg.remove_trailing_period = c.strip; });
    // final_text always passes empty extras, so the row's extras need a direct call.
    auto handle = dictation->runtime().spawn(
        dictation->process_transcription_result(RecognitionOutcome{RecognitionOutcome::Kind::Final, c.text}, c.extras,
                                                clock.now(), tone(1), "keyboard_presshold"));
    ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }));
    ASSERT_EQ(history->saved.size(), 1u);
    EXPECT_EQ(history->saved[0].original_text.has_value(), c.kept);
  }
}

TEST_F(PipelineTest, ProtectedRecordIsCompletedInPlace) {
  auto created = history->create_voice_input_processing_record({1, 2, 3}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(created.ok());
  state->protected_record_id->set(record_id(*created));
  final_text("hello world", tone(6));
  ASSERT_TRUE(drain());
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "success");
  EXPECT_EQ(history->all()[0]["text"], "hello world");
  EXPECT_EQ(ui->count("transcription-added"), 0);
  EXPECT_EQ(ui->count("transcription-updated"), 1);
  EXPECT_FALSE(state->protected_record_id->get());
  // The order the user sees: saved, idle, the paste, then the record.
  auto names = ui->names();
  // A name that is missing gives the size of the list. The update is looked up last and would pass
  // when absent, but its count was checked above.
  auto at = [&](const std::string& what) { return std::find(names.begin(), names.end(), what) - names.begin(); };
  EXPECT_LT(at("transcription-saved"), at("recording-status-changed"));
  EXPECT_LT(at("recording-status-changed"), at("transcription-updated"));

  // A newer session's id in the slot stays when this run completes its own:
  // the slot changes while the record is written.
  created = history->create_voice_input_processing_record({1, 2, 3}, std::nullopt, std::nullopt, std::nullopt);
  state->protected_record_id->set(record_id(*created));
  // The hook runs while the record is being written and puts another id in the slot. The run may
  // therefore clear the slot only if it still holds its own id; clearing it blindly would cut the
  // newer session off from its record.
  history->on_finalize = [this] { state->protected_record_id->set("newer-session"); };
  final_text("again", tone(1));
  ASSERT_TRUE(drain());
  EXPECT_EQ(history->all().back()["status"], "success");
  EXPECT_EQ(state->protected_record_id->get(), "newer-session");
}

// The record is in the history, with its text and its audio, while the
// window still takes the paste: "processing", with the reason a later start
// gives it should the program end before the delivery does. Once the
// delivery has ended it is settled in place and announced once.
TEST_F(PipelineTest, TheRecordIsWrittenWhileTheWindowTakesThePaste) {
  for (const bool protected_record : {false, true}) {
    SCOPED_TRACE(protected_record ? "protected record" : "new record");
    fresh_take(protected_record);
    std::optional<Record> while_taking;
    // Runs while the fake paste is in progress and holds it until the record shows the text. If
    // the record were written only after the delivery, the wait would run out, while_taking would
    // stay empty and the check below would fail.
    text->taking = [&] {
      // As long as a real window may take: until the record is there.
      const auto staged = [&] {
        // Looked up by text, since a protected record is in the history from the start but has no
        // such text yet.
        for (const auto& r : history->all())
          if (r["text"] == "hello world") return std::optional<Record>(r);
        return std::optional<Record>();
      };
      wait_until([&] { return staged().has_value(); });
      while_taking = staged();
    };
    final_text("hello world", tone(protected_record ? 6 : 1));
    ASSERT_TRUE(drain());
    // The callback refers to while_taking, which ends with this round, so it must be removed
    // before the next one.
    text->taking = nullptr;
    ASSERT_TRUE(while_taking);
    EXPECT_EQ((*while_taking)["status"], "processing");
    EXPECT_EQ((*while_taking)["error_message"], std::string(history::kDeliveryInterrupted));
    if (!protected_record) {
      // More than the bare 44-byte header, so the audio is already stored at this point and not
      // added later.
      EXPECT_GT((*while_taking)["wav_bytes"].get<std::size_t>(), 44u);
    }
    ASSERT_EQ(history->all().size(), 1u);
    const Record settled = history->all()[0];
    // The same id shows that the record was settled in place and not replaced by a second one.
    EXPECT_EQ(settled["id"], (*while_taking)["id"]);
    EXPECT_EQ(settled["status"], "success");
    EXPECT_EQ(settled["text"], "hello world");
    // The provisional reason must go once the text is delivered, or a successful record would
    // still carry an error.
    EXPECT_TRUE(settled["error_message"].is_null());
    // A new record is announced as added and a protected one as updated. In both cases it happens
    // once, so the provisional state sends no event of its own.
    EXPECT_EQ(ui->count("transcription-added"), protected_record ? 0 : 1);
    EXPECT_EQ(ui->count("transcription-updated"), protected_record ? 1 : 0);
  }
}

TEST_F(PipelineTest, AnUnparsableProviderStillDelivers) {
  build(true);
  set([](config::AppConfig& c) {
    enable_correction(c, "openai");
    c.ai->providers->openai.emplace();
    c.ai->providers->openai->api_key = "sk-test";
  });
  // The run stops at a timer before it copies the correction settings, and stays there until the
  // clock is advanced. That gap is what lets the test change the configuration in the middle of a
  // run.
  auto handle = dictation->runtime().spawn(
      dictation->process_transcription_result(RecognitionOutcome{RecognitionOutcome::Kind::Final, "hello world."},
                                              ProviderExtras(), clock.now(), tone(1), "keyboard_presshold"));
  // The provider goes away between the entry's check and the path's copy.
  ASSERT_TRUE(wait_until([&] { return timers->pending() > 0; }));
  set([](config::AppConfig& c) {
    c.ai->correction->provider = "no-such-provider";
    c.remove_trailing_period = true;
  });
  log::ScopedCapture cap;
  // Lets the waiting run go on, now with the changed settings.
  advance(150ms);
  ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }));
  EXPECT_TRUE(cap.contains("Unknown provider '': Unknown corrector provider: , skipping AI correction"))
      << cap.joined();
  // The period is gone although its removal was switched on after the run had begun, so the
  // finishing settings are read after the wait and not at the entry.
  EXPECT_EQ(text->pastes(), (std::vector<std::string>{"hello world"}));
  ASSERT_EQ(history->saved.size(), 1u);
  EXPECT_EQ(history->saved[0].text, "hello world");
}

TEST_F(PipelineTest, RecognitionErrorTail) {
  // With a protected record: it ends "error", prefixed once.
  for (std::string message : {"  network down ", "Transcription failed: network down"}) {
    SCOPED_TRACE(message);
    history->records.clear();
    ui->clear();
    auto created = history->create_voice_input_processing_record({1, 2, 3}, std::nullopt, std::nullopt, std::nullopt);
    state->protected_record_id->set(record_id(*created));
    // Set by hand, because these runs skip the recording that would have set it; otherwise the
    // check that it is cleared would prove nothing.
    state->is_processing->store(true);
    run(RecognitionOutcome::Kind::Error, message, tone(6));
    ASSERT_TRUE(drain());
    ASSERT_EQ(history->all().size(), 1u);
    EXPECT_EQ(history->all()[0]["status"], "error");
    EXPECT_EQ(history->all()[0]["text"], "Transcription failed: network down");
    // The error message keeps the recogniser's words as they came, spaces included. Only the
    // displayed text is tidied.
    EXPECT_EQ(history->all()[0]["error_message"], message);
    EXPECT_EQ(ui->events(), (std::vector<std::string>{"transcription-updated", "recording-status-changed=idle"}));
    EXPECT_FALSE(state->is_processing->load());
  }
  // Without one: a new error record with the audio.
  history->records.clear();
  ui->clear();
  run(RecognitionOutcome::Kind::Error, "boom", tone(2));
  ASSERT_EQ(history->all().size(), 1u);
  EXPECT_EQ(history->all()[0]["status"], "error");
  // All 96,000 samples are kept. Two seconds are enough here, as the five-second limit applies to
  // empty takes and not to errors.
  EXPECT_EQ(history->all()[0]["samples"], 2 * kSampleRate);
  // The record is created in its final state, so it is added without an update after it.
  EXPECT_EQ(ui->events(), (std::vector<std::string>{"transcription-added", "recording-status-changed=idle"}));

  // A newer recording: the flag is cleared but no idle is sent.
  ui->clear();
  state->is_recording->store(true);
  state->is_processing->store(true);
  run(RecognitionOutcome::Kind::Error, "boom", tone(2));
  EXPECT_FALSE(state->is_processing->load());
  EXPECT_EQ(ui->count("recording-status-changed"), 0);
  state->is_recording->store(false);
}

// A coroutine with its arguments by value: they are copied into its frame, so the Dictation stays
// alive until the task ends. A lambda's captures would not be kept that way.
Task<bool> finalise(std::shared_ptr<Dictation> d, bool as_error) {
  if (as_error) co_return co_await d->finalize_protected_record_as_error(std::nullopt, "x", {}, {});
  co_return co_await d->finalize_failed_or_empty_record(std::nullopt, {}, {});
}

// Calls each finaliser twice for one protected record. The first call settles it and reports true,
// the second finds nothing left to do, reports false and writes nothing.
TEST_F(PipelineTest, FinalisersWriteOnce) {
  for (bool as_error : {false, true}) {
    SCOPED_TRACE(as_error);
    history->finalized.clear();
    auto created = history->create_voice_input_processing_record({1, 2, 3}, std::nullopt, std::nullopt, std::nullopt);
    state->protected_record_id->set(record_id(*created));
    std::vector<bool> got;
    for (int i = 0; i < 2; ++i) {
      auto h = dictation->runtime().spawn(finalise(dictation, as_error));
      auto r = h.join(10s);
      // A join or a task that gives no result counts as false, so a hanging finaliser fails the
      // comparison and does not crash the test.
      got.push_back(r && *r && **r);
    }
    EXPECT_EQ(got, (std::vector<bool>{true, false}));
    EXPECT_EQ(history->finalized.size(), 1u);
  }
}

TEST_F(PipelineTest, AssistantUtteranceWithoutModelGetsItsPendingRecordAndTheNotConfiguredEnding) {
  state->is_processing->store(true);
  // Half a second of zeros with an assistant trigger takes the default command, so the run reaches
  // the assistant although nothing was said.
  final_text("", zeros(0.5), "keyboard_freemode_presshold");
  ASSERT_TRUE(drain());
  ASSERT_EQ(history->pending_assistant.size(), 1u);
  // The default command itself, whose 8 characters are the ones counted in the log lines of the
  // entry test.
  EXPECT_EQ(history->pending_assistant[0]["voice_instruction"], "ZI Vavev");
  // Half a second gives 24,000 samples at two bytes each, plus the WAV header: 48,044 bytes.
  EXPECT_EQ(history->pending_assistant[0]["wav_bytes"], 44 + 2 * 24'000);
  ASSERT_EQ(history->assistant.size(), 1u);
  EXPECT_EQ(history->assistant[0]["status"], "error");
  EXPECT_EQ(history->assistant[0]["error_message"], "No usable large language model is configured");
  // The assistant has a slot of its own, and it too must be empty once the record has ended.
  EXPECT_FALSE(state->pending_assistant_record_id->get());
  EXPECT_FALSE(state->is_processing->load());
  EXPECT_EQ(ui->events(), (std::vector<std::string>{"transcription-added", "transcription-updated",
                                                    "recording-status-changed=idle"}));
  // This notice carries no data, so a null payload is expected.
  EXPECT_TRUE(ui->wait_for("notify:llm-not-configured", Json(nullptr)));
  EXPECT_TRUE(text->pastes().empty());

  // A record that cannot be created: the run still goes on and ends.
  ui->clear();
  // Makes the fake refuse the new record, so the run has no id to settle later.
  history->assistant_create_error = "Failed to parse transcriptions: bad";
  {
    log::ScopedCapture cap;
    final_text("open the mail", tone(1), "keyboard_toggle_assistant");
    ASSERT_TRUE(drain());
    EXPECT_TRUE(
        cap.contains("[AI Chat] Failed to create voice assistant pending record: Failed to parse transcriptions: bad"));
  }
  // Still the one record from the first take: the failed creation leaves nothing behind, and the
  // run must not alter the earlier record.
  EXPECT_EQ(history->assistant.size(), 1u);
  EXPECT_EQ(ui->count("recording-status-changed", "idle"), 1);
}

}  // namespace
}  // namespace dovize::recording::testing
