// The voice assistant through the session: one assistant utterance from the
// pipeline entry to its record, with a scripted agent run, a scripted
// screenshot capture and the session's fakes on the test clock.
#include "harness.hpp"

#include <filesystem>

#include "core/paths.hpp"
#include "recording/assistant/assistant_services.hpp"
#include "recording/assistant/utterance.hpp"

namespace dovize::recording::testing {
namespace {

namespace fs = std::filesystem;

// Whole seconds of a square wave at the lowest period: odd indexes hold 900 and even ones -900, so
// the samples are never silent. The length is `seconds * kSampleRate` cut down to a whole number,
// and tone(1) gives exactly kSampleRate samples.
Samples tone(double seconds) {
  Samples s(static_cast<std::size_t>(seconds * kSampleRate), 0);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(i % 2 ? 900 : -900);
  return s;
}

// Blocks a coroutine until released (the test clock never moves it).
struct Gate {
  // Starts closed, and a test may close it again between cases. It is atomic because the test
  // opens it while a coroutine on the session's runtime polls it every 2 ms.
  std::atomic<bool> open{false};
  Task<void> wait() {
    while (!open.load()) co_await sleep_for(std::chrono::milliseconds(2));
  }
};

// Stands in for the assistant's outside services. Each scripted call counts or records itself
// first, then waits at its gate if the matching hold flag is set, and only then returns its error
// or result. That order lets a test wait until a call is under way, change something, and then
// release it.
class FakeAssistant final : public AssistantServices {
 public:
  FakeAssistant() {
    // The request is stored before the gate, so a non-empty reqs() means the run has started even
    // while it is held. The error and the outcome are read after the gate, and an error wins over
    // an outcome that is also set.
    run_agent = [this](agent::AgentRunRequest r) -> Task<Result<agent::AgentRunOutcome>> {
      {
        std::lock_guard l(mu);
        requests.push_back(r);
      }
      if (hold_run) co_await run_gate.wait();
      if (run_error) co_return Error{*run_error};
      co_return outcome;
    };
  }
  platform::AppHandle app_handle() override { return {}; }
  // Counts the attempt even when it then fails, so log_shown tells how often the window was asked
  // for, not how often it appeared.
  Status show_agent_log_window() override {
    ++log_shown;
    if (log_window_error) return err(*log_window_error);
    return {};
  }
  void hide_agent_log_window() override { ++log_hidden; }
  // The count goes up before the hold, so a capture that is stuck or aborted still shows in
  // `captures`. The result uses saved_path and full_screen as they are when the gate opens.
  Task<Result<platform::AgentScreenshot>> capture_chat_screenshot(fs::path, std::optional<FocusInfo>) override {
    ++captures;
    if (hold_capture) co_await capture_gate.wait();
    if (capture_error) co_return Error{*capture_error};
    co_return platform::AgentScreenshot{"QUJD", saved_path, full_screen};
  }
  // Returns the scripted activity, or the error when both are set. No activity is an ordinary
  // success with an empty optional, which is different from a failed preflight.
  Result<std::optional<agent::PromptActivity>> focus_info_for_recording(const fs::path&, std::int64_t,
                                                                        const std::optional<FocusInfo>&) override {
    ++preflights;
    if (preflight_error) return err(*preflight_error);
    return activity;
  }
  // Answers with status_report whatever the text is. When it is true, a paste_at_cursor reply is
  // shown as a notification instead of being pasted, as the "status report" case of
  // DeliveryByOutputMode expects.
  bool sanitize_agent_reply(const std::string&) override { return status_report; }
  // Empty text and text of spaces alone count as no text; anything else comes back untrimmed. The
  // bundle case with two spaces relies on this to get a text delivery of "not_applicable".
  std::optional<std::string> join_text_parts(const std::string& text) override {
    if (text.find_first_not_of(' ') == std::string::npos) return std::nullopt;
    return text;
  }
  // Keeps the terminal text before it looks at the error, so a test can check what the bundle was
  // compared with even when the preparation fails.
  Result<PreparedReplyBundle> prepare_reply_bundle(const fs::path&, const std::string& terminal,
                                                   const agent::ReplyBundle&) override {
    terminal_text = terminal;
    if (prepare_error) return err(*prepare_error);
    return prepared;
  }
  // Flattens the update into one line that can be compared by its start: run_5_0000beef with
  // failed set, a count of 1 and ready text becomes "run_5_0000beef failed 1 ready".
  Status update_agent_run_delivery(const fs::path&, const std::string& run_id, bool failed, std::uint64_t count,
                                   bool text_ready) override {
    std::lock_guard l(mu);
    run_updates.push_back(run_id + (failed ? " failed " : " ok ") + std::to_string(count) +
                          (text_ready ? " ready" : " not-ready"));
    return {};
  }
  // Records the number of entries before the hold, so a test can see that the copy has begun and
  // then let its time limit pass. An empty `copies` therefore means the attachments were never
  // touched.
  Task<Status> validate_attachment_bundle(std::vector<AttachmentCopyEntry> entries) override {
    {
      std::lock_guard l(mu);
      copies.push_back(entries.size());
    }
    if (hold_copy) co_await copy_gate.wait();
    if (copy_error) co_return err(*copy_error);
    co_return Status{};
  }

  // Returns a copy taken under the lock, so the caller can read it while the session goes on. An
  // element has to be copied out or used within the same expression, as the returned vector is a
  // temporary.
  std::vector<agent::AgentRunRequest> reqs() {
    std::lock_guard l(mu);
    return requests;
  }

  // Held for the pushes into requests, run_updates and copies, which come from the session's side.
  // It is never held across a co_await: the inner blocks release it before the gate is awaited.
  std::mutex mu;
  agent::AgentRunOutcome outcome;
  // One scripted failure per service call; an empty optional lets the call succeed. They keep
  // their value until a test changes them, so a table of cases sets the ones it uses anew for each
  // case.
  std::optional<std::string> run_error, log_window_error, capture_error, preflight_error, prepare_error, copy_error;
  std::optional<std::string> saved_path = std::string("screenshots/agent_1.jpg");
  bool full_screen = false;
  bool status_report = false;
  bool hold_run = false, hold_capture = false, hold_copy = false;
  Gate run_gate, capture_gate, copy_gate;
  std::optional<agent::PromptActivity> activity;
  PreparedReplyBundle prepared;
  std::optional<std::string> terminal_text;
  std::vector<agent::AgentRunRequest> requests;
  std::vector<std::string> run_updates;
  std::vector<std::size_t> copies;
  // Atomic because the tests read them while the session may still be counting. They add up over
  // the whole test unless a case sets them back to 0.
  std::atomic<int> log_shown{0}, log_hidden{0}, captures{0}, preflights{0};
};

// Runs the session with FakeAssistant in place of the real services and with a home directory of
// its own. A typical test scripts the fake, starts an utterance, moves the test clock if a time
// limit is involved, and then reads the history, the UI calls and the pasted text.
class AssistantTest : public SessionTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory. The
    // two variables are set before build(), so paths that are looked up during the build already
    // lead here.
    home = fs::temp_directory_path() / ("dovize-assistant-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    // Has to be set before build(), which puts the session together from the fixture's services.
    SessionTest::assistant = fake;
    build(true);
    use_ollama();
  }
  void TearDown() override {
    // Opened before the base class tears the session down, because a coroutine still polling a
    // closed gate would never end by itself. The directory goes last, when the session no longer
    // needs it.
    fake->run_gate.open = fake->capture_gate.open = fake->copy_gate.open = true;
    SessionTest::TearDown();
    fs::remove_all(home);
  }
  // Replaces the assistant settings and the ollama entry with fresh ones before it applies `edit`,
  // so nothing from an earlier call is carried over. EndingsLeaveANewerRecordingAlone uses this to
  // undo its provider "none".
  void use_ollama(std::function<void(config::InputAssistantSettings&)> edit = {}) {
    set([&](config::AppConfig& c) {
      if (!c.ai) c.ai = config::AiConfig{};
      c.ai->input_assistant = config::InputAssistantSettings{};
      c.ai->input_assistant->provider = "ollama";
      c.ai->input_assistant->model = "llama-test";
      if (edit) edit(*c.ai->input_assistant);
      if (!c.ai->providers) c.ai->providers = config::AiProviders{};
      c.ai->providers->ollama = config::AiProviderConfig{};
      c.ai->providers->ollama->enabled = true;
      c.ai->providers->ollama->endpoint = "http://127.0.0.1:9";
    });
  }
  // Starts one assistant utterance in the pipeline.
  TaskHandle<void> utter(std::string text = "write a reply", std::string trigger = "keyboard_presshold_assistant") {
    // Raised by hand because the utterance enters at process_transcription_result, with no
    // recording stop before it. The tests can then check whether the ending lowers the flag or
    // leaves it to a newer recording.
    state->is_processing->store(true);
    return dictation->runtime().spawn(
        dictation->process_transcription_result(RecognitionOutcome{RecognitionOutcome::Kind::Final, std::move(text)},
                                                ProviderExtras(), clock.now(), tone(1), std::move(trigger)));
  }
  // Suits runs that need no step of the test clock and no gate opened midway. A fatal assertion in
  // a helper returns from the helper only, so the calling test still goes on to its own checks
  // after a timeout here.
  void run_to_end(std::string text = "write a reply") {
    auto h = utter(std::move(text));
    ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  }
  // Moves the test clock by `d` once a timer that fires within it waits.
  void fire_after(std::chrono::milliseconds d) {
    // The wait comes first because a timer registered after the clock has moved would count from
    // the new time and not fire. With d at 3 s, the clock moves only once some timer due within 3
    // s is waiting.
    ASSERT_TRUE(wait_until([&] { return timers->waits_within(d); }));
    advance(d);
  }
  // Keeps the order in which the events were sent, so front and back are the first and last event
  // since the last ui->clear().
  std::vector<Json> agent_events() {
    std::vector<Json> out;
    for (auto& c : ui->calls())
      if (c.what == "agent-event") out.push_back(c.payload);
    return out;
  }
  AssistantCompletion completion() {
    std::lock_guard l(history->mu);
    // Exactly one completion is expected, so a test that runs several utterances clears
    // history->completions before each one it wants to check. With none, the check fails and a
    // default value comes back, which avoids reading from an empty vector.
    EXPECT_EQ(history->completions.size(), 1u);
    return history->completions.empty() ? AssistantCompletion{} : history->completions.back();
  }

  fs::path home;
  std::shared_ptr<FakeAssistant> fake = std::make_shared<FakeAssistant>();
};

// The usage is fixed at 11 input and 4 output tokens, which a record shows with a total of 15. The
// run id and the attachments stay at their defaults, and a test that needs them fills them in.
agent::AgentRunOutcome reply(std::string text, agent::AgentOutputMode mode = agent::AgentOutputMode::paste_at_cursor) {
  agent::AgentRunOutcome o;
  o.text = std::move(text);
  o.output_mode = mode;
  o.usage.input_tokens = 11;
  o.usage.output_tokens = 4;
  return o;
}

TEST_F(AssistantTest, ReplyIsPastedAndThePendingRecordCompleted) {
  fake->outcome = reply("Dear Anna, thanks.");
  log::ScopedCapture cap;
  auto h = utter();
  // The capture of the set-up is awaited within its time limit.
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  ASSERT_EQ(fake->reqs().size(), 1u);
  const auto r = fake->reqs()[0];
  EXPECT_EQ(r.request_text, "write a reply");
  EXPECT_EQ(r.provider, "ollama");
  EXPECT_EQ(r.model, "llama-test");
  EXPECT_EQ(r.endpoint, "http://127.0.0.1:9");
  EXPECT_TRUE(r.wrap_visual_context);
  EXPECT_TRUE(r.show_log_window);  // debug mode is off: the run decides
  EXPECT_FALSE(r.system_prompt.empty());
  ASSERT_EQ(r.context_images.size(), 1u);
  EXPECT_EQ(r.context_images[0].description, "current screen at voice-key press");
  EXPECT_EQ(r.context_images[0].path, "screenshots/agent_1.jpg");
  EXPECT_EQ(r.trace_id, std::nullopt);
  ASSERT_TRUE(r.cancel);
  // Both must be the same flag object, not equal copies: cancelling sets the flag held in the
  // state, and the run notices it only through the pointer in its request.
  EXPECT_EQ(state->agent_cancel_requested->get(), r.cancel);
  EXPECT_EQ(text->pastes(), std::vector<std::string>{"Dear Anna, thanks."});
  EXPECT_EQ(correction->captures, std::vector<std::string>{"voice_assistant_paste"});

  // The eager screenshot went onto the pending record; the record is final.
  ASSERT_EQ(history->attached.size(), 1u);
  EXPECT_EQ(history->attached[0].second, "screenshots/agent_1.jpg");
  const auto c = completion();
  EXPECT_EQ(c.status, "success");
  EXPECT_EQ(c.text, "Dear Anna, thanks.");
  EXPECT_EQ(c.ai_model, "llama-test");
  // The total is worked out by the session: 11 + 4 = 15. The run reported only the two parts.
  EXPECT_EQ(c.ai_token_usage, (config::TokenUsage{11, 4, 15, std::nullopt}));
  ASSERT_TRUE(c.output);
  EXPECT_EQ(c.output->text_delivery, "paste_triggered");
  EXPECT_EQ(c.output->attachment_delivery, "not_applicable");
  EXPECT_EQ(c.output->send_verification, "unknown");
  EXPECT_FALSE(state->pending_assistant_record_id->get());
  EXPECT_FALSE(state->is_processing->load());
  // The order matters as well as the names. The pending record is announced before any update to
  // it, and the idle status goes out before the last update of the record.
  EXPECT_EQ(ui->events(), (std::vector<std::string>{"transcription-added", "transcription-updated",
                                                    "recording-status-changed=idle", "transcription-updated"}));
  // The run finished within its budget: the timeout is gone.
  EXPECT_FALSE(state->processing_timeout->get());
  EXPECT_EQ(fake->log_hidden.load(), 1);
  EXPECT_TRUE(cap.contains("[AI Chat] Processing timeout set to 600s for provider=ollama"));
  EXPECT_TRUE(cap.contains("[AI Chat] Request params: endpoint=http://127.0.0.1:9, model=llama-test"));
  EXPECT_TRUE(cap.contains("[Agent] Eager screenshot: attached"));
  // The reply appears in the log as its length alone: "Dear Anna, thanks." has 18 characters. The
  // loop below holds every captured line to the same rule, for the reply and for the spoken
  // request.
  EXPECT_TRUE(
      cap.contains("[Agent] Completed: 18 chars, 0 tool calls, tokens=11/4, mode=PasteAtCursor, screenshot=<none>"));
  for (const auto& line : cap.lines()) {
    EXPECT_EQ(line.find("Dear Anna"), std::string::npos) << line;
    EXPECT_EQ(line.find("write a reply"), std::string::npos) << line;
  }
}

TEST_F(AssistantTest, DebugModeOpensTheLogWindowEarly) {
  set([](config::AppConfig& c) { c.debug_mode = true; });
  fake->outcome = reply("ok");
  run_to_end("summarise");
  EXPECT_EQ(fake->log_shown.load(), 1);
  ASSERT_EQ(fake->reqs().size(), 1u);
  // The session has opened the window already, so the run is told not to open it again. The second
  // half shows the reverse: if the early opening fails, the flag stays true and no task_start is
  // sent.
  EXPECT_FALSE(fake->reqs()[0].show_log_window);
  auto events = agent_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["type"], "task_start");
  EXPECT_EQ(events[0]["task"], "summarise");
  EXPECT_EQ(events[0]["profile"], "voice_assistant");
  EXPECT_FALSE(events[0].contains("run_id"));

  // A window that cannot be shown leaves the opening to the run.
  fake->log_window_error = "Agent log window not found";
  // Drops the events of the first run, so that the empty agent_events() at the end speaks for the
  // second run alone.
  ui->clear();
  log::ScopedCapture cap;
  run_to_end("again");
  EXPECT_TRUE(cap.contains("[Agent] Failed to show agent log window early: Agent log window not found"));
  EXPECT_TRUE(fake->reqs().back().show_log_window);
  EXPECT_TRUE(agent_events().empty());
}

// Runs one utterance for each way a screenshot can be obtained or missed. In all four cases the
// agent run still takes place; only the image in its request and the log line differ.
TEST_F(AssistantTest, ScreenshotsByPrefetchSettingAndCapture) {
  struct Case {
    const char* name;
    bool use_screenshot;
    bool prefetch;
    std::optional<std::string> capture_error;
    bool slow;
    bool image;
    // Counts new captures, not images. A reused prefetch gives an image with 0 captures, while a
    // failed or slow capture gives no image with 1.
    int captures;
    const char* line;
  };
  const Case cases[] = {
      {"prefetch reused", true, true, std::nullopt, false, true, 0,
       "[AI Chat] Reusing recording-start screenshot prefetch"},
      {"switched off", false, true, std::nullopt, false, false, 0,
       "[AI Chat] Screenshot disabled by input-assistant toggle, skipping prefetch"},
      {"capture fails", true, false, std::string("Screenshot failed: no screen"), false, false, 1,
       "[Agent] Eager screenshot capture failed: Screenshot failed: no screen"},
      {"capture too slow", true, false, std::nullopt, true, false, 1,
       "[Agent] Eager screenshot prefetch timed out (3s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_ollama([&](config::InputAssistantSettings& a) { a.use_screenshot = c.use_screenshot; });
    fake->captures = 0;
    fake->preflights = 0;
    fake->capture_error = c.capture_error;
    fake->hold_capture = c.slow;
    // Closed again for every case because the previous one leaves it open. Only the slow case sets
    // hold_capture and so waits at it.
    fake->capture_gate.open = false;
    fake->requests.clear();
    fake->outcome = reply("x");
    std::optional<TaskHandle<Result<platform::AgentScreenshot>>> prefetched;
    Gate prefetch_gate;
    // With screenshots on, the prefetch can finish at once and be reused. With them off it stays
    // blocked, so that it can end only by being aborted.
    prefetch_gate.open = c.use_screenshot;
    if (c.prefetch) {
      // A capture still under way when screenshots are switched off.
      auto shot = [&prefetch_gate]() -> Task<Result<platform::AgentScreenshot>> {
        co_await prefetch_gate.wait();
        co_return platform::AgentScreenshot{"UFJF", std::string("screenshots/pre.jpg"), true};
      };
      prefetched = dictation->runtime().spawn(shot);
      dictation->screenshot_prefetch()->put(*prefetched);
    }
    log::ScopedCapture cap;
    auto h = utter();
    // The capture is stuck at its gate, so the utterance can go on only through the 3 s time
    // limit. The gate runs on real time and is not opened by this step of the test clock.
    if (c.slow) fire_after(std::chrono::seconds(3));
    ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
    // Lets a capture that lost against the time limit finish, so it does not go on polling during
    // the next case.
    fake->capture_gate.open = true;
    EXPECT_TRUE(cap.contains(c.line));
    EXPECT_EQ(fake->captures.load(), c.captures);
    // The preflight runs only while screenshots are allowed.
    EXPECT_EQ(fake->preflights.load(), c.use_screenshot ? 1 : 0);
    EXPECT_TRUE(dictation->screenshot_prefetch()->empty());
    ASSERT_EQ(fake->reqs().size(), 1u);
    EXPECT_EQ(fake->reqs()[0].context_images.size(), c.image ? 1u : 0u);
    if (c.prefetch && !c.use_screenshot) {
      EXPECT_TRUE(prefetched->abort_requested());
      // The task uses prefetch_gate by reference, and the gate is a local of this loop pass. The
      // aborted task must have ended before the gate goes out of scope.
      EXPECT_TRUE(prefetched->wait(10s));
    }
    if (c.prefetch && c.use_screenshot) {
      EXPECT_EQ(fake->reqs()[0].screenshot_path, "screenshots/pre.jpg");
    }
    EXPECT_TRUE(cap.contains(c.image ? "[Agent] Eager screenshot: attached" : "[Agent] Eager screenshot: unavailable"));
  }
}

// The preflight's activity reaches the agent as the anchor in its tool context. A preflight that
// fails costs only that anchor: the error is logged and the run goes ahead with the request as
// usual.
TEST_F(AssistantTest, RecentActivityAddsItsToolAndAnchor) {
  fake->activity = agent::PromptActivity{"seg-1", 2};
  fake->outcome = reply("x");
  run_to_end();
  ASSERT_EQ(fake->reqs().size(), 1u);
  const auto r = fake->reqs()[0];
  EXPECT_TRUE(r.tool_context->veziz_avovaz_anchor);
  EXPECT_EQ(r.tool_context->user_request, "write a reply");

  fake->activity.reset();
  fake->preflight_error = "no segments";
  log::ScopedCapture cap;
  run_to_end();
  EXPECT_TRUE(cap.contains("[Agent] Veziz Avovaz context preflight failed: no segments"));
  EXPECT_FALSE(fake->reqs().back().tool_context->veziz_avovaz_anchor);
}

// The raw API error is turned into a readable sentence, and the same sentence goes into the record
// and the notification. The log keeps the provider's own wording.
TEST_F(AssistantTest, FailedRunEndsWithTheMappedTextAndHidesTheLogLater) {
  fake->run_error = "API error 401 Unauthorized: {\"error\":\"bad key\"}";
  log::ScopedCapture cap;
  auto h = utter();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  ASSERT_EQ(history->assistant.size(), 1u);
  EXPECT_EQ(history->assistant[0]["status"], "error");
  EXPECT_EQ(history->assistant[0]["error_message"], "API key is invalid or does not have access");
  EXPECT_FALSE(state->pending_assistant_record_id->get());
  EXPECT_FALSE(state->is_processing->load());
  EXPECT_TRUE(ui->wait_for("notify:llm-error", Json("API key is invalid or does not have access")));
  EXPECT_TRUE(text->pastes().empty());
  // The failed run leaves its timeout armed.
  EXPECT_TRUE(state->processing_timeout->get());
  // A successful run has hidden the log window by the time it ends, but a failed one leaves it up
  // for 1200 ms. The test clock has not moved yet, so the count must still be 0 here.
  EXPECT_EQ(fake->log_hidden.load(), 0);
  fire_after(std::chrono::milliseconds(1200));
  EXPECT_TRUE(wait_until([&] { return fake->log_hidden.load() == 1; }));
  EXPECT_TRUE(cap.contains("[AI Chat] Failed: API error 401 Unauthorized"));
  // A run that failed must not be reported as a missing configuration too; the two endings exclude
  // each other.
  EXPECT_EQ(count_lines(cap, "AI chat config not available"), 0);
}

// Sends the same reply "R" through the output modes and the paste fallbacks. Every case ends as a
// success in the history, since the run itself worked; how the text arrived is told by
// text_delivery alone.
TEST_F(AssistantTest, DeliveryByOutputMode) {
  struct Case {
    const char* name;
    agent::AgentOutputMode mode;
    bool status_report;
    std::optional<std::string> paste_fail, clipboard_fail;
    const char* notify;  // the notification kind, or ""
    // Holds paste attempts, not successes: the fake text service notes "R" even when the paste is
    // scripted to fail. An empty list means that no paste was tried.
    std::vector<std::string> pasted;
    const char* text_delivery;
    int completed_events;
  };
  using M = agent::AgentOutputMode;
  const Case cases[] = {
      {"notify", M::notify, false, {}, {}, "", {}, "not_attempted", 1},
      {"warning", M::notify_warning, false, {}, {}, "notify:agent-notify-warning", {}, "not_attempted", 1},
      {"error", M::notify_error, false, {}, {}, "notify:agent-notify-error", {}, "not_attempted", 1},
      {"status report", M::paste_at_cursor, true, {}, {}, "notify:agent-notify", {}, "not_attempted", 1},
      {"paste fails, clipboard keeps it",
       M::paste_at_cursor,
       false,
       std::string("no display"),
       {},
       "notify:agent-notify",
       {"R"},
       "clipboard_ready",
       0},
      {"paste and clipboard fail",
       M::paste_at_cursor,
       false,
       std::string("no display"),
       std::string("no clipboard"),
       "notify:agent-notify",
       {"R"},
       "failed",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui->clear();
    text->pasted.clear();
    text->fail = c.paste_fail;
    text->clipboard_fail = c.clipboard_fail;
    fake->status_report = c.status_report;
    fake->outcome = reply("R", c.mode);
    fake->outcome.run_id = "run_1_abcdef01";
    // completion() insists on a single entry, so the one from the previous case has to go first.
    history->completions.clear();
    run_to_end();
    EXPECT_EQ(text->pastes(), c.pasted);
    if (*c.notify) {
      ASSERT_TRUE(ui->wait_for(c.notify));
      if (c.paste_fail)
        EXPECT_EQ(ui->count(c.notify,
                            Json(std::string("R") + "\n\n(Auto-paste failed; the text has been copied to the clipboard "
                                                    "\xE2\x80\x94 paste it manually.)")),
                  1);
      else
        EXPECT_EQ(ui->count(c.notify, Json("R")), 1);
    }
    int completed = 0;
    for (auto& e : agent_events()) {
      // The comparison adds 1 for a "completed" event and 0 for others. A paste that failed sends
      // no such event, even though the record ends as "success".
      completed += e["type"] == "completed";
      EXPECT_EQ(e["run_id"], "run_1_abcdef01");
    }
    EXPECT_EQ(completed, c.completed_events);
    const auto done = completion();
    EXPECT_EQ(done.status, "success");
    EXPECT_EQ(done.output->text_delivery, c.text_delivery);
    // The record keeps the mode the run chose, not the way the reply was shown in the end. The
    // "status report" case is delivered as a notification and still records paste_at_cursor.
    EXPECT_EQ(done.output->output_mode, agent::wire_name(c.mode));
    if (c.paste_fail) {
      EXPECT_EQ(done.output->user_notice, "Automatic paste failed; the reply was kept on the clipboard when possible.");
    }
    // Only a bundle delivery writes to the run record.
    EXPECT_TRUE(fake->run_updates.empty());
    EXPECT_EQ(ui->count("recording-status-changed", "idle"), 1);
  }
}

// The recorded target is window 7 and the one in front is window 9, so the reply may only go to
// the clipboard. Text such as this one would be harmful if it landed in a terminal by mistake.
TEST_F(AssistantTest, APasteWaitsForTheRecordedTarget) {
  FocusInfo editor;
  editor.app_name = "editor";
  editor.window_id = 7;
  FocusInfo terminal = editor;
  terminal.app_name = "terminal";
  terminal.window_id = 9;
  state->session_focus->set(editor);
  ui->focus = terminal;
  fake->outcome = reply("rm -rf ~");
  run_to_end();
  EXPECT_TRUE(text->pastes().empty());
  EXPECT_EQ(text->clipboard, std::vector<std::string>{"rm -rf ~"});
  EXPECT_EQ(completion().output->text_delivery, "clipboard_ready");
  EXPECT_TRUE(ui->wait_for("notify:agent-notify"));

  // Back in front, the reply is pasted.
  ui->focus = editor;
  history->completions.clear();
  run_to_end();
  EXPECT_EQ(text->pastes(), std::vector<std::string>{"rm -rf ~"});
}

// A reply pasted into a terminal comes as one line on the terminal's own
// paste keys, so no line of it runs; one that the window in front never read
// and that could not be typed either goes to the clipboard with the notice.
TEST_F(AssistantTest, AReplyReachesATerminalAsOneLine) {
  FocusInfo terminal;
  terminal.app_name = "konsole";
  terminal.window_class = "konsole";
  ui->focus = terminal;
  fake->outcome = reply("cd /tmp\nrm -rf ~");
  run_to_end();
  EXPECT_EQ(text->ways, std::vector<input::DeliveryWay>{input::DeliveryWay::terminal_paste});
  // The line break has become a space, so the two lines arrive as the single line "cd /tmp rm -rf
  // ~". With the break kept, the terminal could run the first line at once.
  EXPECT_EQ(text->pastes(), std::vector<std::string>{"cd /tmp rm -rf ~"});
  EXPECT_EQ(completion().output->text_delivery, "paste_triggered");

  text->pasted.clear();
  // Both ways have to fail for the clipboard to be used: the paste is never read by the window,
  // and the typing that follows is blocked.
  text->unread = true;
  text->type_fail = "SendInput failed: input was blocked";
  history->completions.clear();
  fake->outcome = reply("Dear Anna");
  run_to_end();
  EXPECT_EQ(text->clipboard, std::vector<std::string>{"Dear Anna"});
  EXPECT_EQ(completion().output->text_delivery, "clipboard_ready");
}

TEST_F(AssistantTest, GeneratedImagesAndTheirRecordText) {
  agent::AgentRunOutcome o = reply("");
  for (int i = 0; i < 2; ++i) {
    agent::GeneratedOutput g;
    g.path = "/tmp/out" + std::to_string(i) + ".png";
    g.is_image = true;
    g.clipboard_attempted = true;
    // Only the first of the two images reaches the clipboard. One failure is enough to make the
    // whole attachment delivery "failed", yet both images stay listed in the record.
    g.on_clipboard = i == 0;
    o.generated_outputs.push_back(g);
  }
  o.output_mode = agent::AgentOutputMode::notify;
  fake->outcome = o;
  run_to_end();
  const auto c = completion();
  // The reply has no text, so the record gets a sentence built from the number of outputs, here 2.
  // The text delivery is "not_applicable" for the same reason, not "failed".
  EXPECT_EQ(c.text, "Generated 2 output attachment(s)");
  EXPECT_EQ(c.output->attachment_delivery, "failed");
  EXPECT_EQ(c.output->text_delivery, "not_applicable");
  EXPECT_EQ(c.output->user_notice,
            "The image was generated, but it could not be copied to the clipboard. Retained output is available in "
            "this record's details.");
  EXPECT_EQ(c.output->attachments.size(), 2u);
}

// Walks a reply bundle through its steps: prepare, check the target, insert the text, copy the
// attachments, pause, check the target again, press the paste shortcut. Each failing case stops at
// one step, and its two delivery values show how far it got. Preparation comes before the target
// check, as terminal_text is set even when the target has changed.
TEST_F(AssistantTest, ReplyBundleOutcomes) {
  FocusInfo chat;
  chat.app_name = "chat";
  chat.window_id = 3;
  FocusInfo other = chat;
  // Differs from chat in the window id alone, 4 instead of 3. The same application in another
  // window must not count as the original target.
  other.window_id = 4;
  struct Case {
    const char* name;
    std::optional<std::string> prepare_error;
    std::optional<FocusInfo> front;
    std::string text;
    std::optional<std::string> insert_fail, clipboard_fail, copy_error, combo_fail;
    bool copy_hangs;
    bool switch_after_copy;
    const char* status;
    const char* text_delivery;
    const char* attachment_delivery;
    const char* notify;
    std::string message;
  };
  // Shared by the two cases that stop after the copy: the attachments are on the clipboard by
  // then, so the user is told to paste them by hand. The name in the message is the prepared
  // attachment's label, not its path.
  const std::string label_msg =
      "Attachment group \xE2\x80\x9CPlan.pdf\xE2\x80\x9D could not be pasted automatically and remains on the "
      "clipboard. Put the cursor back in the original field and paste it manually. Nothing has been sent.";
  const Case cases[] = {
      {"preparation error",
       std::string("ReplyBundle must contain at least one attachment"),
       chat,
       "hi",
       {},
       {},
       {},
       {},
       false,
       false,
       "error",
       "not_attempted",
       "failed",
       "notify:agent-notify-error",
       "The knowledge attachment could not be prepared safely. No text was pasted and nothing was sent. Please try "
       "again."},
      {"target changed",
       {},
       other,
       "hi",
       {},
       {},
       {},
       {},
       false,
       false,
       "error",
       "not_attempted",
       "not_attempted",
       "notify:agent-notify-warning",
       "The original input target changed or could not be verified. To avoid pasting into the wrong window, no text "
       "or attachment was inserted and nothing was sent. Return to the original field and try again."},
      {"text paste fails, clipboard keeps it",
       {},
       chat,
       "hi",
       std::string("x"),
       {},
       {},
       {},
       false,
       false,
       "error",
       "clipboard_ready",
       "not_attempted",
       "notify:agent-notify-warning",
       "The reply text could not be pasted automatically, so it was copied to the clipboard. To avoid overwriting "
       "it, the attachment group was not prepared. Paste the text manually, then try again. Nothing has been sent."},
      {"text paste and clipboard fail",
       {},
       chat,
       "hi",
       std::string("x"),
       std::string("y"),
       {},
       {},
       false,
       false,
       "error",
       "failed",
       "not_attempted",
       "notify:agent-notify-error",
       "The reply text could not be pasted and the clipboard fallback also failed. The attachment group was not "
       "prepared and nothing was sent. Please try again."},
      {"attachment copy fails after the text",
       {},
       chat,
       "hi",
       {},
       {},
       std::string("gone"),
       {},
       false,
       false,
       "error",
       "paste_triggered",
       "failed",
       "notify:agent-notify-error",
       "The reply text was filled in, but the attachment group could not be copied to the clipboard. Nothing has "
       "been sent; please try the attachments again."},
      {"attachment copy times out, no text",
       {},
       chat,
       "  ",
       {},
       {},
       {},
       {},
       true,
       false,
       "error",
       "not_applicable",
       "failed",
       "notify:agent-notify-error",
       "The attachment group could not be copied to the clipboard. Nothing has been sent; please try again."},
      {"window switched after the copy",
       {},
       chat,
       "hi",
       {},
       {},
       {},
       {},
       false,
       true,
       "error",
       "paste_triggered",
       "clipboard_ready",
       "notify:agent-notify-warning",
       label_msg},
      {"paste shortcut fails",
       {},
       chat,
       "hi",
       {},
       {},
       {},
       std::string("blocked"),
       false,
       false,
       "error",
       "paste_triggered",
       "clipboard_ready",
       "notify:agent-notify-warning",
       label_msg},
      {"all done",
       {},
       chat,
       "hi",
       {},
       {},
       {},
       {},
       false,
       false,
       "success",
       "paste_triggered",
       "paste_triggered",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui->clear();
    // Set anew for each case so that every utterance has a recorded target; the case then decides
    // with `front` whether the window in front still matches it.
    state->session_focus->set(chat);
    ui->focus = c.front;
    text->inserted.clear();
    text->combos.clear();
    text->insert_fail = c.insert_fail;
    text->clipboard_fail = c.clipboard_fail;
    text->combo_fail = c.combo_fail;
    fake->prepare_error = c.prepare_error;
    fake->copy_error = c.copy_error;
    fake->hold_copy = c.copy_hangs;
    fake->copy_gate.open = false;
    fake->copies.clear();
    fake->run_updates.clear();
    fake->prepared = PreparedReplyBundle{c.text, {PreparedAttachment{"/tmp/plan.pdf", 1, std::string("Plan.pdf")}}};
    agent::AgentRunOutcome o = reply(c.text, agent::AgentOutputMode::reply_bundle);
    o.reply_bundle = agent::ReplyBundle{};
    o.reply_bundle->text = c.text;
    o.reply_bundle->attachments.resize(1);
    o.run_id = "run_5_0000beef";
    fake->outcome = o;
    fake->terminal_text.reset();
    history->completions.clear();
    auto h = utter();
    if (c.copy_hangs) {
      // The copy must have started before the clock moves, or the 8 s could be spent on some other
      // timer. An entry in `copies` shows that it is waiting at its gate.
      ASSERT_TRUE(wait_until([&] { return !fake->copies.empty(); }));
      fire_after(std::chrono::seconds(8));
    }
    // True just for the cases that get as far as the pause before the shortcut. "paste shortcut
    // fails" belongs here, since it fails after the pause, while "text paste fails" never gets
    // that far and would leave no such timer to wait for.
    if (c.switch_after_copy ||
        (!c.prepare_error && !c.insert_fail && c.front == chat && !c.copy_error && !c.copy_hangs)) {
      // The 120 ms pause before the paste shortcut.
      ASSERT_TRUE(wait_until([&] { return timers->waits_within(120ms) || h.is_finished(); }));
      // The switch happens during the pause, after the first target check and the copy have
      // passed. Only a second check just before the shortcut can catch it.
      if (c.switch_after_copy) ui->focus = other;
      advance(120ms);
    }
    ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
    // Releases the copy that outlived its time limit, so that it can end before the next case
    // closes the gate again.
    fake->copy_gate.open = true;
    const auto done = completion();
    // The bundle is checked against the run's final text.
    EXPECT_EQ(fake->terminal_text, std::optional<std::string>(c.text));
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.output->text_delivery, c.text_delivery);
    EXPECT_EQ(done.output->attachment_delivery, c.attachment_delivery);
    if (*c.notify) {
      EXPECT_TRUE(ui->wait_for(c.notify, Json(c.message)));
      EXPECT_EQ(done.error_message, c.message);
      auto events = agent_events();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back()["type"], "error");
      EXPECT_EQ(events.back()["message"], c.message);
    } else {
      // One shortcut is pressed for the whole attachment group. The text does not show up here
      // because it goes in through `inserted`.
      EXPECT_EQ(text->combos, std::vector<std::string>{"cmd+v"});
      auto events = agent_events();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back()["message"],
                "Automatic paste was triggered for the reply text and attachments; nothing has been sent");
    }
    // Nothing reaches a window that failed the check, and a failed text
    // step never touches the attachments.
    if (c.front != chat) {
      EXPECT_TRUE(text->inserted.empty());
    }
    if (c.insert_fail) {
      EXPECT_TRUE(fake->copies.empty());
    }
    ASSERT_EQ(fake->run_updates.size(), 1u);
    // Position 0 means the line begins with the run id and the expected outcome. The count and the
    // readiness of the text that follow are left unchecked.
    EXPECT_EQ(fake->run_updates[0].find(*c.notify ? "run_5_0000beef failed" : "run_5_0000beef ok"), 0u)
        << fake->run_updates[0];
  }
}

TEST_F(AssistantTest, RecordWithoutPendingRecord) {
  // Creating the pending record fails, so there is nothing to complete at the end. The successful
  // reply is then saved as a new record that carries the request as well.
  history->assistant_create_error = "Failed to parse transcriptions: bad";
  fake->outcome = reply("done");
  run_to_end("open the mail");
  ASSERT_EQ(history->saved.size(), 1u);
  EXPECT_EQ(history->saved[0].record_type, "voice_assistant");
  EXPECT_EQ(history->saved[0].voice_instruction, "open the mail");
  EXPECT_EQ(history->saved[0].text, "done");
  EXPECT_EQ(ui->count("transcription-added"), 1);

  // A failed delivery saves nothing.
  fake->outcome = reply("", agent::AgentOutputMode::reply_bundle);
  log::ScopedCapture cap;
  run_to_end("open the mail");
  EXPECT_EQ(history->saved.size(), 1u);
  EXPECT_TRUE(cap.contains("[AI Chat] Skipped fallback success record for failed desktop delivery"));
}

// An assistant take is in the history from its stop: the record written
// then takes the recognised request and is the run's pending record, told
// of once the request is known. A take whose request is not recognised
// keeps none of it; its failure keeps the audio in an error record, as it
// always did.
TEST_F(AssistantTest, ATakeIsKeptFromItsStopAndItsRecordTakesTheRequest) {
  fake->outcome = reply("Dear Anna, thanks.");
  auto take = [&] {
    // Unlike utter(), this goes through a real start and stop of a recording, because the record
    // under test is written at the stop. The macro passes a fatal failure inside the helper on to
    // this lambda.
    ASSERT_NO_FATAL_FAILURE(record_and_stop(48'000, 1000ms, "keyboard_presshold_assistant"));
    ASSERT_TRUE(drain());
  };
  std::optional<Record> at_recognition;
  // Takes a snapshot of the newest pending record while recognition is under way. That is the only
  // moment at which the record exists without its request; by the end of the take it has been
  // filled in or removed.
  recognition->on_batch = [&] {
    std::lock_guard l(history->mu);
    if (!history->pending_assistant.empty()) at_recognition = history->pending_assistant.back();
  };
  take();
  ASSERT_TRUE(at_recognition);
  EXPECT_EQ((*at_recognition)["status"], "processing");
  EXPECT_FALSE(at_recognition->contains("voice_instruction"));
  // The size of the WAV file for the take: a 44-byte header and 48,000 samples of 2 bytes, 96,044
  // bytes in all.
  EXPECT_EQ((*at_recognition)["wav_bytes"], 44 + 48'000 * 2);
  // The id ties the three stages together: the record written at the stop, the one that takes the
  // request, and the one completed with the reply are the same.
  EXPECT_EQ(completion().record_id, (*at_recognition)["id"]);
  {
    std::lock_guard l(history->mu);
    ASSERT_EQ(history->pending_assistant.size(), 1u);
    EXPECT_EQ(history->pending_assistant[0]["voice_instruction"], "hello world");
  }
  EXPECT_EQ(text->pastes(), std::vector<std::string>{"Dear Anna, thanks."});
  auto calls = ui->calls();
  auto added =
      std::find_if(calls.begin(), calls.end(), [](const UiCall& c) { return c.what == "transcription-added"; });
  ASSERT_NE(added, calls.end());
  EXPECT_EQ(added->payload["id"], (*at_recognition)["id"]);
  EXPECT_EQ(added->payload["voice_instruction"], "hello world");
  EXPECT_EQ(ui->count("transcription-added"), 1);
  EXPECT_TRUE(history->removed.empty());

  recognition->outcome_error = "boom";
  at_recognition.reset();
  ui->clear();
  take();
  ASSERT_TRUE(at_recognition);
  // The record from the stop is removed by its id, and a separate error record takes its place.
  // The single pending record that is left belongs to the first take.
  EXPECT_EQ(history->removed, std::vector<std::string>{(*at_recognition)["id"].get<std::string>()});
  {
    std::lock_guard l(history->mu);
    EXPECT_EQ(history->pending_assistant.size(), 1u);
  }
  auto records = history->all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "error");
  EXPECT_EQ(records[0]["text"], "Transcription failed: boom");
  EXPECT_EQ(ui->count("transcription-added"), 1);
}

TEST_F(AssistantTest, CompletionLeavesANewerPendingIdAlone) {
  fake->hold_run = true;
  fake->outcome = reply("x");
  auto h = utter();
  // The run is known to be in progress here and is held, so the new id is set between the start of
  // the run and its completion. The completion may clear the pending id only if it is still its
  // own.
  ASSERT_TRUE(wait_until([&] { return !fake->reqs().empty(); }));
  state->pending_assistant_record_id->set(std::string("va-newer"));
  fake->run_gate.open = true;
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  EXPECT_EQ(state->pending_assistant_record_id->get(), std::optional<std::string>("va-newer"));
}

// When a newer recording is under way, the end of an older utterance may still close its own
// record as an error, but it must not touch anything shared: no idle status, no parked overlay, no
// notification, and is_processing stays raised.
TEST_F(AssistantTest, EndingsLeaveANewerRecordingAlone) {
  struct Case {
    const char* name;
    bool configured;
  };
  for (const Case c : {Case{"not configured", false}, Case{"failed run", true}}) {
    SCOPED_TRACE(c.name);
    ui->clear();
    if (!c.configured) set([](config::AppConfig& cfg) { cfg.ai->input_assistant->provider = "none"; });
    fake->run_error = "boom";
    fake->hold_run = c.configured;
    fake->run_gate.open = false;
    history->on_finalize = nullptr;
    // The unconfigured ending comes at once: the newer recording is under
    // way before it, not raced against it.
    if (!c.configured) state->is_recording->store(true);
    auto h = utter();
    if (c.configured) {
      // A configured run can be held at its gate, so the newer recording is started while the run
      // is in progress, and the run is allowed to fail only afterwards.
      ASSERT_TRUE(wait_until([&] { return !fake->reqs().empty(); }));
      state->is_recording->store(true);
      fake->run_gate.open = true;
    }
    ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
    ASSERT_TRUE(drain());
    EXPECT_EQ(history->assistant.back()["status"], "error");
    EXPECT_TRUE(state->is_processing->load());
    EXPECT_EQ(ui->count("recording-status-changed", "idle"), 0);
    EXPECT_EQ(ui->count("park"), 0);
    EXPECT_EQ(ui->count("notify:llm-error") + ui->count("notify:llm-not-configured"), 0);
    // Puts the shared state and the settings back, so the next case starts with no recording and a
    // configured provider.
    state->is_recording->store(false);
    use_ollama();
  }
}

// Passes the calls on to the FakeUi, so the test can still read them there, except for the two
// about notifications: showing one fails, and hiding one does nothing.
class FailingNotifications final : public SessionUi {
 public:
  explicit FailingNotifications(std::shared_ptr<FakeUi> inner) : inner_(std::move(inner)) {}
  void emit(const std::string& e, const Json& p) override { inner_->emit(e, p); }
  bool window_exists(const std::string& l) override { return inner_->window_exists(l); }
  Status position_overlay() override { return inner_->position_overlay(); }
  void park_overlay() override { inner_->park_overlay(); }
  Status set_overlay_cursor_events(bool i) override { return inner_->set_overlay_cursor_events(i); }
  void raise_overlay_topmost() override { inner_->raise_overlay_topmost(); }
  Status show_notification_at_overlay(const std::string&, const std::optional<std::string>&) override {
    return err("Notification window not found");
  }
  void hide_notification() override {}
  std::optional<FocusInfo> capture_focus_info() override { return inner_->capture_focus_info(); }

 private:
  std::shared_ptr<FakeUi> inner_;
};

TEST_F(AssistantTest, NotificationsThatCannotBeShownAreLoggedAndTheEndingGoesOn) {
  timers->clear();
  // The old session goes before the state and services it was built on are replaced; its waiting
  // timers are cleared first.
  dictation.reset();
  auto inner = ui;
  ui = std::shared_ptr<FakeUi>(inner);
  // A session whose notification window is missing.
  state = config::AppState::create();
  SessionServices s;
  s.state = state;
  s.ui = std::make_shared<FailingNotifications>(inner);
  s.audio = audio;
  s.recognition = recognition;
  s.history = history;
  s.text = text;
  s.correction = correction;
  s.assistant = fake;
  s.timers = timers;
  s.clock = &clock;
  dictation = Dictation::create(std::move(s));
  // Needed again because the new AppState does not have the settings made in SetUp.
  use_ollama();
  fake->run_error = "boom";
  log::ScopedCapture cap;
  run_to_end();
  ASSERT_TRUE(wait_until(
      [&] { return cap.contains("[AI Chat] Failed to show error notification: Notification window not found"); }));
  // The failed notification must not cut the ending short: the overlay is still parked, and the
  // log window is still hidden after its 1200 ms.
  EXPECT_TRUE(inner->wait_for("park"));
  fire_after(std::chrono::milliseconds(1200));
  EXPECT_TRUE(wait_until([&] { return fake->log_hidden.load() == 1; }));

  set([](config::AppConfig& cfg) { cfg.ai->input_assistant->provider = "none"; });
  run_to_end();
  EXPECT_TRUE(wait_until([&] {
    return cap.contains("[AI Chat] Failed to show not-configured notification: Notification window not found");
  }));
}

// Cancelling finishes while the run is still held at its gate, so it does not wait for the agent.
// The run's late result is then neither pasted nor saved as a new record, and no error
// notification is shown for it.
TEST_F(AssistantTest, CancelledRunsDeliverNothing) {
  // The run sees its flag and ends as cancelled: empty text, Notify.
  fake->hold_run = true;
  fake->outcome = reply("", agent::AgentOutputMode::notify);
  auto h = utter();
  ASSERT_TRUE(wait_until([&] { return !fake->reqs().empty(); }));
  auto cancel = dictation->runtime().spawn(dictation->cancel_recording());
  ASSERT_TRUE(wait_until([&] { return cancel.is_finished(); }));
  EXPECT_TRUE(fake->reqs()[0].cancel->load());
  fake->run_gate.open = true;
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  ASSERT_FALSE(history->assistant.empty());
  EXPECT_EQ(history->assistant[0]["status"], "cancelled");
  EXPECT_EQ(history->assistant[0]["error_message"], "ZI Vavev was cancelled");
  EXPECT_TRUE(text->pastes().empty());
  EXPECT_EQ(ui->count("notify:llm-error"), 0);
  EXPECT_TRUE(history->saved.empty());
}

TEST_F(AssistantTest, AnAssistantStartPrefetchesTheScreenAndTheNextStartDropsIt) {
  // Ends the current recording and moves the clock on by 2 s, so the next start is not dropped as
  // a repeated key press.
  auto stop = [&] {
    auto h = dictation->runtime().spawn(dictation->cancel_recording());
    ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
    advance(std::chrono::seconds(2));  // past the start debounce
  };
  fake->hold_capture = true;
  ASSERT_TRUE(start(RecordingMode::PressHold, "keyboard_presshold_assistant"));
  ASSERT_TRUE(wait_until([&] { return fake->captures.load() == 1; }));
  // Taking the prefetch empties its slot, so it is put straight back after the handle is copied.
  // The next start then finds it there as if nothing had looked at it, and the test can follow the
  // task through its own handle.
  auto first = dictation->screenshot_prefetch()->take();
  ASSERT_TRUE(first);
  dictation->screenshot_prefetch()->put(*first);
  stop();
  ASSERT_TRUE(start(RecordingMode::PressHold, "keyboard_presshold"));
  EXPECT_TRUE(first->abort_requested());
  EXPECT_TRUE(dictation->screenshot_prefetch()->empty());
  stop();
  use_ollama([](config::InputAssistantSettings& a) { a.use_screenshot = false; });
  ASSERT_TRUE(start(RecordingMode::PressHold, "keyboard_presshold_assistant"));
  EXPECT_TRUE(dictation->screenshot_prefetch()->empty());
  stop();
  // Still the one capture from the first start: neither the plain dictation nor the assistant
  // start with screenshots switched off asked for another.
  EXPECT_EQ(fake->captures.load(), 1);
  // The capture gate is still closed, so the task can end only because its abort takes effect
  // while it waits.
  EXPECT_TRUE(first->wait(10s));
}

}  // namespace
}  // namespace dovize::recording::testing
