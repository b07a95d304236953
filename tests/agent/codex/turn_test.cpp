// One coding-agent turn against the fake program: the requests, the
// streamed reply, usage, the lent tools, refusals, generated images and the
// failures, with fake tools and an event sink.
#include "agent/codex/fake_codex_fixture.hpp"

#include "agent/codex_runtime/turn.hpp"

#include "agent/tool_context.hpp"
#include "agent/tools/clipboard_tool.hpp"
#include "input/text_delivery.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_synthetic_keyboard.hpp"

#include <map>

namespace dovize::agent::codex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs whole turns through run_local_codex_turn against a scripted program and checks the outcome,
// the traces and what the program received. A test registers its tools, calls play() to set the
// script, then turn() to build the request and run it to its end. The script's actions come from
// small builders whose thread and turn ids match the ones play() hands out. Callbacks and trace
// pointers in the request fill the fixture's vectors, which the test reads afterwards. A fake tool
// runs a supplied function, optionally after a delay, so a test can choose its result or make it
// overrun the tool limit.
class FakeTool : public Tool {
 public:
  using Body = std::function<Result<ToolResult>(const json&)>;
  FakeTool(std::string name, Body body, std::chrono::milliseconds delay = {})
      : name_(std::move(name)), body_(std::move(body)), delay_(delay) {}
  std::string name() const override { return name_; }
  ToolDefinition definition() const override {
    return {name_, "the " + name_ + " tool", json{{"type", "object"}, {"properties", json::object()}}};
  }
  // The delay is awaited, not slept through, so the thread stays free and the caller's time limit
  // can expire first. With no delay the body runs at once.
  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext>) const override {
    if (delay_.count()) co_await sleep_for(delay_);
    co_return body_(arguments);
  }

 private:
  std::string name_;
  Body body_;
  std::chrono::milliseconds delay_;
};

json send(json message) { return json{{"send", std::move(message)}}; }
// A notification has a method but no id, so the fake expects no answer to it.
json note(const std::string& method, json params) { return send({{"method", method}, {"params", std::move(params)}}); }
// The id serves both as the request id and as callId, so answer_to() finds the reply by the same
// string. Passing another thread makes the call look as if it belongs to a different conversation.
json tool_call(const std::string& id, const std::string& tool, json args, const std::string& thread = "T1") {
  return send(
      {{"id", id},
       {"method", "item/tool/call"},
       {"params", {{"threadId", thread}, {"turnId", "U1"}, {"callId", id}, {"tool", tool}, {"arguments", args}}}});
}
// Ends the turn only because T1 and U1 match the ids from play(); a completion with another turn
// id is ignored. The items can carry a final message that was never streamed.
json completed(json items = json::array(), const std::string& status = "completed") {
  return note("turn/completed", {{"threadId", "T1"}, {"turn", {{"id", "U1"}, {"status", status}, {"items", items}}}});
}

class TurnTest : public testing::FakeCodexTest {
 protected:
  TurnTest() {
    install_fake();
    // The test library builds a new fixture for each test, so tools registered in one test are
    // absent from the next.
    registry_ = std::make_shared<ToolRegistry>();
  }
  // `answers`: actions the fake runs when it reads our answer to an id.
  void play(json after_turn_start, json answers = json::object()) {
    // These two results hand out the ids T1 and U1 that the message builders repeat. The actions
    // under "after" belong to turn/start, so they play once the turn has its id.
    scenario({{"methods",
               {{"thread/start", {{"result", {{"thread", {{"id", "T1"}}}}}}},
                {"turn/start", {{"result", {{"turn", {{"id", "U1"}}}}}, {"after", std::move(after_turn_start)}}}}},
              {"answers", std::move(answers)}});
  }
  Result<CodexTurnOutcome> turn() {
    CodexTurnRequest r;
    r.prompt = "do it";
    r.base_instructions = "Base";
    r.registry = registry_;
    r.tool_context = context_;
    r.session = {"system", data_dir(), {"disabled", std::nullopt, std::nullopt}};
    // This callback and the partial-reply one capture the fixture, and the trace vectors go in by
    // address. That holds because run() returns only with the finished outcome, while the fixture
    // is still alive.
    r.emit_event = [this](const AgentEvent& e) { events_.push_back(e); };
    r.parse_respond = parse_respond_;
    r.on_partial_reply = [this](std::string_view t) { partials_.emplace_back(t); };
    r.tool_traces = &tool_traces_;
    r.codex_events = &codex_events_;
    // The lambda captures nothing and takes the request by value: a coroutine keeps its parameters
    // in its own frame, whereas captures live in the lambda object, which may be gone when the
    // coroutine resumes. The options are a reference to a fixture member that outlives the run.
    return run([](CodexTurnRequest req, const CodexBridgeOptions& o) -> Task<Result<CodexTurnOutcome>> {
      co_return co_await run_local_codex_turn(std::move(req), o);
    }(std::move(r), options_));
  }
  // Stays null unless a test sets it, so most turns here run without a tool context.
  std::shared_ptr<ToolContext> context_;
  std::vector<std::string> trace_methods() const {
    std::vector<std::string> out;
    // Method and direction are joined with one space, so a single string comparison checks both.
    for (const auto& e : codex_events_) out.push_back(e.method + " " + e.direction);
    return out;
  }
  json answer_to(const std::string& id) {
    // The client's own requests also carry ids, so an entry counts as an answer only when it has
    // no method. An entry without an id yields null from the default and cannot match a string.
    for (auto& m : fake_log())
      if (!m.contains("method") && m.value("id", json()) == id) return m["result"];
    // Null means that no answer with this id was logged.
    return nullptr;
  }

  std::shared_ptr<ToolRegistry> registry_;
  RespondParser parse_respond_;
  // turn() appends to the events and partial replies and never clears them, so a test that plays
  // two turns finds the entries of both.
  std::vector<AgentEvent> events_;
  std::vector<std::string> partials_;
  std::vector<ToolExecutionTrace> tool_traces_;
  std::vector<LocalCodexTraceEvent> codex_events_;
};

TEST_F(TurnTest, StreamedTextUsageAndTheRequests) {
  auto delta = [](const std::string& item, const std::string& text) {
    return note("item/agentMessage/delta", {{"threadId", "T1"}, {"turnId", "U1"}, {"itemId", item}, {"delta", text}});
  };
  // Noise comes first: one notification for thread T2 and one with no thread. Then two message
  // items interleave, usage arrives twice, and a failed completion for turn OTHER precedes the
  // real one, whose status is interrupted.
  play(json::array(
      {note("other/thing", {{"threadId", "T2"}}), note("no/thread", json::object()), delta("A", "hello"),
       delta("B", "world"), delta("A", " again"), delta("B", ""),
       note("thread/tokenUsage/updated", {{"threadId", "T1"},
                                          {"turnId", "U1"},
                                          {"tokenUsage", {{"total", {{"input_tokens", 10}, {"output_tokens", 3}}}}}}),
       note("thread/tokenUsage/updated",
            {{"threadId", "T1"},
             {"turnId", "U1"},
             {"tokenUsage",
              {{"last", {{"inputTokens", 7}, {"cachedInputTokens", 2}}}, {"total", {{"inputTokens", 99}}}}}}),
       note("item/completed",
            {{"threadId", "T1"}, {"item", {{"type", "agentMessage"}, {"id", "B"}, {"text", "final B"}}}}),
       note("turn/completed", {{"threadId", "T1"}, {"turn", {{"id", "OTHER"}, {"status", "failed"}}}}),
       completed(json::array(), "interrupted")}));
  // The OTHER failure must not end this turn, and an interrupted status still yields a reply when
  // there is text.
  auto out = turn();
  ASSERT_TRUE(out) << out.error();
  // The text of the completed item replaces the "world" streamed for B, and B wins over the
  // earlier item A.
  EXPECT_EQ(out->reply, "final B");
  EXPECT_EQ(out->mode, AgentOutputMode::paste_at_cursor);
  // Each partial is the whole text of the newest item. "hello" reports A, "world" reports B, "
  // again" grows A but reports B's "world" once more, and the empty delta reports nothing.
  EXPECT_EQ(partials_, (std::vector<std::string>{"hello", "world", "world"}));
  // The second update replaces the first rather than adding to it, and "last" is preferred to
  // "total": input is 7, not 99 or 17. The missing output count becomes 0.
  EXPECT_EQ(out->usage, (CodexUsage{7, 0, 2}));
  auto methods = trace_methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "other/thing server_notification"), 0);
  EXPECT_EQ(methods.front(), "initialize client_request");
  // Stops the test before the fixed indexes below could read past the end.
  ASSERT_GE(codex_events_.size(), 6u);
  EXPECT_EQ(codex_events_[2].method, "thread/start");
  // A request is traced when it is sent, before there is any duration or result; the entry after
  // it carries the time.
  EXPECT_FALSE(codex_events_[2].duration_ms);
  EXPECT_FALSE(codex_events_[2].result);
  EXPECT_TRUE(codex_events_[3].duration_ms);

  auto thread = fake_log_method("thread/start")[0]["params"];
  // turn() sets no model, so the default selection shows up in both requests: gpt-5.5, priority
  // and effort low.
  EXPECT_EQ(thread["model"], "gpt-5.5");
  EXPECT_EQ(thread["serviceTier"], "priority");
  EXPECT_EQ(thread["sandbox"], "read-only");
  auto turn_start = fake_log_method("turn/start")[0]["params"];
  EXPECT_EQ(turn_start["threadId"], "T1");
  EXPECT_EQ(turn_start["input"], json::array({json{{"type", "text"}, {"text", "do it"}}}));
  EXPECT_EQ(turn_start["effort"], "low");
  expect_clean_run();
}

TEST_F(TurnTest, ToolsAnswersRefusalsAndTheRespondTool) {
  registry_->register_tool(std::make_shared<FakeTool>("echo", [](const json&) -> Result<ToolResult> {
    ToolResult r;
    r.title = "echo";
    r.output = "echoed";
    // The two extras travel differently: the image data goes back to the program as a data URL
    // beside the text, while the path ends up in the outcome's screenshot_paths.
    r.extra = json{{"images", json::array({json{{"image_base64", "QUJD"}}})}, {"screenshot_path", "/s/a.png"}};
    return r;
  }));
  // Sleeps 5000 ms against the 300 ms limit set below, so it cannot finish in time.
  registry_->register_tool(std::make_shared<FakeTool>(
      "x", [](const json&) -> Result<ToolResult> { return ToolResult{}; }, std::chrono::milliseconds(5000)));
  int respond_calls = 0;
  parse_respond_ = [&](const json& args, const DeliveryTracker&,
                       const std::shared_ptr<ToolContext>&) -> Result<RespondOutcome> {
    // The first respond call is accepted and the second refused, which shows that a refusal leaves
    // the accepted reply and mode in place.
    if (++respond_calls == 2) return err("Unknown respond mode: " + args.value("mode", ""));
    return RespondOutcome{args.value("text", ""), AgentOutputMode::notify, std::nullopt};
  };
  options_.timeouts.tool_call = std::chrono::milliseconds(300);
  // Must exist before turn() runs, since the timing lines checked at the end are written during
  // the turn.
  log::ScopedCapture capture;
  play(json::array(
           {tool_call("c1", "echo", json::object()), tool_call("c2", "x", json::object()),
            send({{"id", 41}, {"method", "item/commandExecution/requestApproval"}, {"params", {{"threadId", "T1"}}}}),
            tool_call("c3", "echo", json::object(), "T-other"),
            tool_call("c4", "respond", {{"mode", "notify"}, {"text", "kept"}}),
            tool_call("c5", "respond", {{"mode", "weird"}})}),
       // The turn ends once the fake has read the last answer, so its log holds them all.
       json{{"c5", json::array({completed()})}});
  auto out = turn();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(
      answer_to("c1").dump(),
      R"({"contentItems":[{"text":"echoed","type":"inputText"},{"imageUrl":"data:image/jpeg;base64,QUJD","type":"inputImage"}],"success":true})");
  // The wording says 120s although the limit here is 300 ms, so the number does not follow the
  // option.
  EXPECT_EQ(answer_to("c2")["contentItems"][0]["text"], "Error: Tool 'x' timed out after 120s");
  // A call for another thread still gets an answer, so the program is not left waiting, but the
  // tool does not run and the call is missing from the count of four below.
  EXPECT_EQ(answer_to("c3")["contentItems"][0]["text"], "Ignoring tool call for a different Codex turn.");
  EXPECT_EQ(answer_to("c5")["contentItems"][0]["text"], "Error: Unknown respond mode: weird");
  bool declined = false;
  // This id is a number, and a request sent by the client could carry the same one, so the method
  // check picks out the answer.
  for (auto& m : fake_log())
    if (m.value("id", json()) == 41 && !m.contains("method")) declined = m["result"] == json{{"decision", "decline"}};
  EXPECT_TRUE(declined);
  EXPECT_EQ(out->reply, "kept");
  EXPECT_EQ(out->mode, AgentOutputMode::notify);
  EXPECT_EQ(out->tool_calls, 4u);  // echo, x, respond, refused respond
  EXPECT_EQ(out->screenshot_paths, (std::vector<std::string>{"/s/a.png"}));
  // The approval is traced with the policy text; the refused respond is not traced.
  bool policy = false;
  int respond_responses = 0;
  for (const auto& e : codex_events_) {
    if (e.method == "item/commandExecution/requestApproval" && e.direction == "client_response")
      policy = e.error == "Request is not allowed by Darovorurevu bridge policy." && e.duration_ms == 0u;
    if (e.method == "item/tool/call" && e.direction == "client_response" && e.params &&
        (*e.params)["tool"] == "respond")
      ++respond_responses;
  }
  EXPECT_TRUE(policy);
  EXPECT_EQ(respond_responses, 1);
  ASSERT_GE(events_.size(), 2u);
  // The order matters: the tool activity event comes before the first status change.
  EXPECT_TRUE(std::holds_alternative<event::ToolActivity>(events_[0]));
  EXPECT_TRUE(std::holds_alternative<event::StatusChange>(events_[1]));
  EXPECT_EQ(tool_traces_.size(), 4u);
  // A timing line for each tool the bridge ran, the timed-out one too; none for respond.
  int timed = 0;
  for (const auto& line : capture.lines())
    if (line.find("[CodexRuntime] Dynamic tool '") != std::string::npos) {
      // The count catches a missing or surplus line, and the name check catches a line for a tool
      // other than these two.
      ++timed;
      EXPECT_TRUE(line.find("Dynamic tool 'echo' finished in ") != std::string::npos ||
                  line.find("Dynamic tool 'x' finished in ") != std::string::npos)
          << line;
    }
  EXPECT_EQ(timed, 2);
  expect_clean_run();
}

TEST_F(TurnTest, TheTraceKeepsNoEmailAddress) {
  // The dot, the plus sign and the subdomain make a mask that stops early leave part of the
  // address behind.
  const std::string email = "ada.l+codex@mail.example.com";
  // Written out instead of using play() because the thread/start result must also carry an
  // account.
  scenario(
      {{"methods",
        {{"thread/start",
          {{"result", {{"thread", {{"id", "T1"}}}, {"account", {{"email", email}, {"planType", "plus"}}}}}}},
         {"turn/start",
          {{"result", {{"turn", {{"id", "U1"}}}}},
           {"after",
            json::array(
                {note("account/updated", {{"threadId", "T1"}, {"userEmail", email}, {"authMode", "chatgpt"}}),
                 note("item/completed",
                      {{"threadId", "T1"},
                       {"item", {{"type", "agentMessage"}, {"id", "A"}, {"text", "Signed in as " + email + "."}}}}),
                 send({{"id", 7},
                       {"method", "item/fileChange/requestApproval"},
                       {"params", {{"threadId", "T1"}, {"reason", "mail <" + email + "> and a@b"}}}}),
                 tool_call("c1", "none", {{"to", email}, {"token", "sk-abcdef123456"}})})}}}}},
       {"answers", {{"c1", json::array({completed()})}}}});
  // No tool called none is registered. The bridge must still answer c1, because that answer is
  // what triggers the completion.
  auto out = turn();
  ASSERT_TRUE(out) << out.error();
  // The reply itself is the user's: only the stored trace loses the address.
  EXPECT_EQ(out->reply, "Signed in as " + email + ".");
  // All entries joined together show that the address is gone everywhere; the map by method then
  // shows that the mask took its place without disturbing the neighbouring fields.
  std::string stored;
  std::map<std::string, std::string> by_method;
  for (const auto& e : codex_events_) {
    const std::string text = dovize::json::to_text(e);
    stored += text + "\n";
    by_method[e.method + " " + e.direction] += text;
  }
  // Searches for the domain alone, so an address masked only up to the @ would also be caught.
  EXPECT_EQ(stored.find("example.com"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("sk-abcdef"), std::string::npos) << stored;
  EXPECT_NE(by_method["thread/start client_response"].find(R"("account":{"email":"***REDACTED***","planType":"plus"})"),
            std::string::npos)
      << by_method["thread/start client_response"];
  EXPECT_NE(by_method["account/updated server_notification"].find(
                R"("authMode":"chatgpt","threadId":"T1","userEmail":"***REDACTED***")"),
            std::string::npos)
      << by_method["account/updated server_notification"];
  // a@b survives because its domain has no dot.
  EXPECT_NE(
      by_method["item/fileChange/requestApproval server_request"].find(R"("reason":"mail <***REDACTED***> and a@b")"),
      std::string::npos)
      << by_method["item/fileChange/requestApproval server_request"];
  EXPECT_NE(by_method["item/tool/call server_request"].find(R"("to":"***REDACTED***")"), std::string::npos)
      << by_method["item/tool/call server_request"];
  EXPECT_NE(by_method["item/completed server_notification"].find("Signed in as ***REDACTED***."), std::string::npos);
  expect_clean_run();
}

TEST(TraceEmailMask, AddressesInText) {
  const std::pair<const char*, const char*> cases[] = {
      {"ada@example.com", "***REDACTED***"},
      {"to: Ada <a.b-c+d@sub.example.co.uk>, bob_1%x@e.io.", "to: Ada <***REDACTED***>, ***REDACTED***."},
      {"two x@y.org y@z.org", "two ***REDACTED*** ***REDACTED***"},
      {"@handle a@b x@.com x@y. @ @@ user@localhost", "@handle a@b x@.com x@y. @ @@ user@localhost"},
      {"npm i @scope/pkg@1.2.3", "npm i @scope/pkg@1.2.3"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask_email_addresses(in), want) << in;
}

TEST_F(TurnTest, FilledFieldsTurnTheReplyIntoANotice) {
  // The fake ignores its arguments and only returns a title that names the insert action.
  registry_->register_tool(std::make_shared<FakeTool>("text_field", [](const json&) -> Result<ToolResult> {
    ToolResult r;
    r.title = "text_field: insert_at_cursor";
    return r;
  }));
  json actions = json::array();
  for (int i = 0; i < 3; ++i)
    actions.push_back(tool_call("f" + std::to_string(i), "text_field",
                                {{"action", "insert_at_cursor"}, {"text", "t" + std::to_string(i)}}));
  // The final message comes only inside the completion, with no delta or item/completed before it.
  // The completion is queued directly behind the calls, without waiting for their answers.
  actions.push_back(completed(json::array({json{{"type", "agentMessage"}, {"id", "m"}, {"text", "done"}}})));
  play(actions);
  auto out = turn();
  ASSERT_TRUE(out) << out.error();
  // Three successful inserts give the count, which replaces the model's "done". Notify mode keeps
  // that notice from being pasted at the cursor after the fields are filled.
  EXPECT_EQ(out->reply, "Filled 3 fields");
  EXPECT_EQ(out->mode, AgentOutputMode::notify);
}

TEST_F(TurnTest, AFailedTurnOrSilenceGivesTheFixedText) {
  testing::LogCapture logs;
  play(json::array({completed(json::array(), "failed")}));
  auto failed = turn();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kTurnFailedText);
  EXPECT_TRUE(logs.has("[CodexRuntime] Local Codex turn failed"));
  expect_clean_run();
  // Shortened only now, so the failed turn above runs with the fixture's usual wait and the silent
  // one below ends quickly.
  options_.timeouts.message = std::chrono::milliseconds(300);
  // The fake answers turn/start and then sends nothing, so only the message wait can end the turn.
  play(json::array());
  auto silent = turn();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), kTurnFailedText);
  expect_clean_run();
}

TEST_F(TurnTest, AnImageOnlyTurnPutsTheImageOnTheClipboard) {
  // The copy goes straight to the run's desktop: the model's clipboard tool
  // refuses the application's own folders, and a fake one here would hide it.
  platform::FakeClipboard clipboard;
  platform::FakeSyntheticKeyboard keyboard;
  // Uses the clipboard and keyboard by reference, so both are declared first and destroyed after
  // it.
  input::TextDelivery delivery(clipboard, keyboard);
  context_ = std::make_shared<ToolContext>();
  context_->data_dir = data_dir();
  context_->desktop = std::make_shared<input::SharedDelivery>([&]() -> Result<std::shared_ptr<input::TextDelivery>> {
    // An empty owner combined with a raw pointer makes a shared pointer that owns nothing, so
    // releasing it does not delete the object on the stack.
    return std::shared_ptr<input::TextDelivery>(std::shared_ptr<void>(), &delivery);
  });
  registry_->register_tool(agent::make_clipboard_tool());
  // Set before the turn so that the fake writes the image, and the bridge looks for it, under the
  // same temporary folder.
  testing::ScopedEnv codex_home("CODEX_HOME", (root() / "ch").string());
  play(json::array({json{{"write_file", {{"path", "$CODEX_HOME/generated_images/T1/a.png"}, {"content", "PNGDATA"}}}},
                    completed()}));
  auto out = turn();
  ASSERT_TRUE(out) << out.error();
  // The program sent no text, so the fixed sentence about the copied image becomes the reply.
  EXPECT_EQ(out->reply, kImageCopiedText);
  ASSERT_EQ(out->attachments.size(), 1u);
  // The copy keeps the thread id as its folder and the original file name.
  const auto copy = data_dir() / "tmp" / "codex-generated-images" / "T1" / "a.png";
  EXPECT_EQ(out->attachments[0].path, copy);
  EXPECT_EQ(out->attachments[0].media_type, "image/png");
  const auto content = clipboard.content();
  ASSERT_EQ(content.size(), 1u);
  // The clipboard receives a reference to the copied file, not the image bytes.
  EXPECT_EQ(content[0].format, "text/uri-list");
  const std::string list(content[0].data.begin(), content[0].data.end());
  EXPECT_NE(list.find("a.png"), std::string::npos) << list;
  EXPECT_NE(list.find("codex-generated-images"), std::string::npos) << list;
  EXPECT_EQ(testing::read_file_text(copy), "PNGDATA");
  // The model called no tool; the bridge's own copy to the clipboard is counted as one.
  EXPECT_EQ(out->tool_calls, 1u);

  // Without a desktop the image stays where it is and the reply says so.
  context_->desktop = nullptr;
  play(json::array({json{{"write_file", {{"path", "$CODEX_HOME/generated_images/T1/b.png"}, {"content", "PNGDATA"}}}},
                    completed()}));
  auto lost = turn();
  ASSERT_TRUE(lost) << lost.error();
  EXPECT_EQ(lost->reply, kImageNotCopiedText);
}

// A completed status is not enough: with no text, no filled field and no image, the turn counts as
// failed.
TEST_F(TurnTest, ATurnWithNothingToSayFails) {
  play(json::array({completed()}));
  auto out = turn();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kTurnFailedText);
}

// The program going silent, dripping a line slower than the wait for the
// next message, breaking a line off (and then staying or going) or exiting
// mid-turn: each turn ends within that wait with the fixed text, the
// program is gone, and the next turn is answered.
TEST_F(TurnTest, AProgramThatStallsDripsOrBreaksOffEndsTheTurnWithinTheWait) {
  options_.timeouts.message = std::chrono::milliseconds(600);
  const json delta =
      note("item/agentMessage/delta", {{"threadId", "T1"}, {"turnId", "U1"}, {"itemId", "A"}, {"delta", "hel"}});
  // The wire form of the message without the "send" wrapper, because the drip and raw actions
  // write plain text.
  const std::string line = delta["send"].dump();
  // Cut in the middle and without a newline, so the reader never gets a complete message from it.
  const std::string half = line.substr(0, line.size() / 2);
  struct Row {
    const char* name;
    json actions;
  };
  // In the drip row pieces arrive every 50 ms, well inside the 600 ms wait, yet the whole line
  // takes longer than that. The last row delivers a valid delta before exiting, so some reply text
  // already exists when the program goes.
  const Row rows[] = {
      {"silent", json::array()},
      {"drip", json::array({json{{"drip", {{"text", line + "\n"}, {"interval_ms", 50}}}}})},
      {"half a line", json::array({json{{"raw", half}}})},
      {"half a line, then exit", json::array({json{{"raw", half}}, json{{"exit", 0}}})},
      {"exit mid-turn", json::array({delta, json{{"exit", 0}}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    play(row.actions);
    const auto start = std::chrono::steady_clock::now();
    auto out = turn();
    // The bound is far above the 600 ms wait to leave time for starting and stopping the program;
    // it catches a hang, not a small delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // Text streamed before the exit is not used as a reply, because the turn never completed.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), kTurnFailedText);
    expect_clean_run();
  }
  // Runs on the same fixture after five failures. No item is completed here, so the reply is built
  // from the delta alone.
  play(json::array({delta, completed()}));
  auto out = turn();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->reply, "hel");
}

TEST(TurnInput, ItemsAndUsage) {
  // A relative path is joined to the data folder, base64 text is trimmed, and an image whose data
  // and path are both blank is dropped. An empty prompt still gives a text item.
  std::vector<CodexTurnImage> images{
      {"", std::string("rel/a.png")}, {"  QUJD \n", std::nullopt}, {" ", std::string(" ")}};
  EXPECT_EQ(
      codex_turn_input_items("", images, "/data").dump(),
      R"([{"text":"","type":"text"},{"path":"/data/rel/a.png","type":"localImage"},{"type":"image","url":"data:image/jpeg;base64,QUJD"}])");
  // Usage for another turn gives no value at all, which differs from a usage of zero.
  EXPECT_FALSE(parse_codex_token_usage(json{{"turnId", "X"}, {"tokenUsage", {{"last", {{"inputTokens", 1}}}}}}, "U"));
  // Without "last" the totals are used, the underscore spelling is accepted, and the missing
  // cached count becomes 0.
  EXPECT_EQ(parse_codex_token_usage(
                json{{"turnId", "U"}, {"tokenUsage", {{"total", {{"input_tokens", 10}, {"output_tokens", 3}}}}}}, "U"),
            (CodexUsage{10, 3, 0}));
}

}  // namespace
}  // namespace dovize::agent::codex
