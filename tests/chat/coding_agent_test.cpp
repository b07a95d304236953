// Chat turns answered by the coding-agent program (the fake of
// tests/peers/fake_codex on PATH): the turn's input, the streamed reply and
// what is stored, the chat's tools lent to the program with the turn's
// context, the stop, the failures and the sign-in mode.
#include "agent/codex/fake_codex_fixture.hpp"

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "chat/runner.hpp"
#include "chat/session.hpp"

namespace dovize::chat {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// What the lent tools saw of the turn.
struct SeenContext {
  // Guards the fields below, which the tools write from the spawned turn and the test bodies read.
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<std::string> run_id;
  fs::path data_dir;
  // Shares the flag of the running test's turn; the fixture's constructor sets it.
  std::shared_ptr<std::atomic<bool>> stop;  // raised by a call with "stop"
};
// Built on first use and kept for the whole process, so one test's records would reach the next if
// the fixture did not clear them.
SeenContext& seen() {
  static SeenContext s;
  return s;
}

// Stands in for a real chat tool: it notes its name, arguments and context in seen() and answers
// with a fixed text, "list_files listing" for list_files. The records live outside the object
// because the factory makes a new tool at each call.
class RecordingTool final : public agent::Tool {
 public:
  explicit RecordingTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  agent::ToolDefinition definition() const override { return {name_, "records its calls", {{"type", "object"}}}; }
  Task<Result<agent::ToolResult>> execute(json args, std::shared_ptr<agent::ToolContext> context) const override {
    SeenContext& s = seen();
    {
      // Held in a block without a co_await, so the coroutine cannot be suspended while it owns the
      // mutex.
      std::lock_guard lock(s.mu);
      s.calls.push_back(name_ + " " + args.dump());
      if (context) {
        s.run_id = context->run_id;
        s.data_dir = context->data_dir;
      }
      // Raising the flag inside the call fixes the moment of the stop: after this tool has started
      // and before the program can ask for the next one.
      if (args.contains("stop") && s.stop) s.stop->store(true);  // the user presses stop meanwhile
    }
    agent::ToolResult r;
    r.title = name_;
    r.output = name_ + " listing";
    co_return r;
  }

 private:
  std::string name_;
};

// Two of the chat's tools; the other names stay unregistered here.
const bool kTools = [] {
  // Runs during static initialisation, before any test starts a turn. The inner lambda copies only
  // the pointer, which stays valid because the names are string literals.
  for (const char* name : {"list_files", "clipboard"})
    agent::register_tool_factory(name, [name] { return std::make_shared<RecordingTool>(name); });
  return true;
}();

// Wraps a message as one step of the fake program's script; the builders below all go through it.
json send(json message) { return json{{"send", std::move(message)}}; }
// Carries no id, which makes it a notification that expects no reply, unlike tool_call.
json note(const std::string& method, json params) { return send({{"method", method}, {"params", std::move(params)}}); }
// T1 and U1 here and below must be the ids that play() hands out for the thread and the turn.
json delta(const std::string& item, const std::string& text) {
  return note("item/agentMessage/delta", {{"threadId", "T1"}, {"turnId", "U1"}, {"itemId", item}, {"delta", text}});
}
// A request from the program to the chat. The same id serves as callId, as the key under which
// play() finds the steps that follow the reply, and as the argument of answer_to().
json tool_call(const std::string& id, const std::string& tool, json args) {
  return send(
      {{"id", id},
       {"method", "item/tool/call"},
       {"params", {{"threadId", "T1"}, {"turnId", "U1"}, {"callId", id}, {"tool", tool}, {"arguments", args}}}});
}
// Ends the turn and carries the full reply text, which need not equal the joined deltas. A status
// of "failed" makes the turn fail.
json finished(const std::string& text, const std::string& status = "completed") {
  json items = json::array({json{{"type", "agentMessage"}, {"id", "Z"}, {"text", text}}});
  return note("turn/completed", {{"threadId", "T1"}, {"turn", {{"id", "U1"}, {"status", status}, {"items", items}}}});
}

// Runs one chat turn against the fake program. A test writes the script with play(), runs it with
// turn(), and then compares three records: the events sent to the pages, the session on disk and
// the messages the program logged. play() has to come first, since the program is started within
// the turn.
class ChatCodexTurn : public dovize::testing::FakeCodexTest {
 protected:
  ChatCodexTurn() {
    install_fake();
    // The records outlive each fixture, so they are emptied here, and the tools get this test's
    // stop flag instead of the last one's.
    std::lock_guard lock(seen().mu);
    seen().calls.clear();
    seen().run_id.reset();
    seen().stop = flags_.stop;
  }

  // The steps in after_turn_start follow the reply to turn/start. Those in answers wait for the
  // chat's reply to the request of that id: with {"c1", [...]} they are played once the tool call
  // c1 has been answered.
  void play(json after_turn_start, json answers = json::object()) {
    scenario({{"methods",
               {{"thread/start", {{"result", {{"thread", {{"id", "T1"}}}}}}},
                {"turn/start", {{"result", {{"turn", {{"id", "U1"}}}}}, {"after", std::move(after_turn_start)}}}}},
              {"answers", std::move(answers)}});
  }

  ChatTurnRequest request(std::string text = "now") {
    ChatTurnRequest r;
    r.config_dir = data_dir();
    r.provider = "local_codex";
    r.model = "gpt-5.4:high";
    r.coding_agent = true;
    r.codex_network = {"disabled", std::nullopt, std::nullopt};
    r.text = std::move(text);
    // The copy shares the atomics with flags_, so a stop raised by the test or by a tool reaches
    // the running turn.
    r.flags = flags_;
    return r;
  }

  Status turn(ChatTurnRequest r) {
    ChatTurnServices s;
    // The callbacks run within the spawned turn, hence the lock around each list.
    s.emit = [this](const ordered_json& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
    s.emit_agent_event = [this](const json& e) {
      std::lock_guard lock(mu_);
      agent_events_.push_back(e);
    };
    s.codex_options = &options_;
    auto handle = runtime_.spawn(run_chat_turn(std::move(r), std::move(s)));
    auto done = handle.join(std::chrono::seconds(60));
    // Both layers must hold a value before **done is moved out. Aborting, rather than returning,
    // keeps a turn that still runs from using this fixture and options_ after they are destroyed.
    if (!done || !*done) {
      ADD_FAILURE() << "turn did not finish";
      std::abort();
    }
    return std::move(**done);
  }

  // Reduces each event to its type plus its text or message, so {"type":"error","message":"x"}
  // becomes "error x". Other fields, such as message_id, are dropped and need a check of their
  // own.
  std::vector<std::string> event_lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      std::string line = e["type"].get<std::string>();
      if (e.contains("text")) line += " " + e["text"].get<std::string>();
      if (e.contains("message")) line += " " + e["message"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  // Replies are told from requests by having no method, as both carry the id. Without a match it
  // returns null, which makes the caller's comparison fail instead of crashing.
  json answer_to(const std::string& id) {
    for (auto& m : fake_log())
      if (!m.contains("method") && m.value("id", json()) == id) return m["result"];
    return nullptr;
  }

  // Reads the file again at each call, so the tests see what was really saved.
  ChatSession stored() { return load_chat_session_file(data_dir()); }

  ChatTurnFlags flags_{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  std::mutex mu_;
  std::vector<ordered_json> events_;
  std::vector<json> agent_events_;
  dovize::testing::LogCapture log_;
};

ChatMessage message(ChatRole role, std::string text) {
  ChatMessage m;
  m.id = role == ChatRole::user ? "u-0" : "a-0";
  m.role = role;
  m.content = {TextBlock{std::move(text)}};
  m.timestamp = 1;
  return m;
}

TEST_F(ChatCodexTurn, TheProgramAnswersWithTheHistoryAndTheAttachedImage) {
  ChatSession earlier = new_chat_session();
  earlier.messages = {message(ChatRole::user, "earlier question"), message(ChatRole::assistant, "earlier answer")};
  // Saved before the turn, which takes its history from the session in the data folder.
  ASSERT_TRUE(save_chat_session_file(data_dir(), earlier));
  play(json::array(
      {delta("A", "Hel"), delta("A", "lo"),
       note("thread/tokenUsage/updated",
            {{"threadId", "T1"},
             {"turnId", "U1"},
             {"tokenUsage", {{"last", {{"inputTokens", 12}, {"outputTokens", 5}, {"cachedInputTokens", 0}}}}}}),
       finished("Hello there")}));
  auto r = request();
  r.attachments = {agent::Attachment{"image/png", "  "}, agent::Attachment{"image/png", "QUJD"}};
  ASSERT_TRUE(turn(std::move(r)));

  // Each event carries the whole text so far, not the new piece: "Hel" and "lo" show as "Hel",
  // then "Hello". The third comes from the completed turn, whose text is also the one stored.
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"assistant_delta Hel", "assistant_delta Hello",
                                                     "assistant_delta Hello there", "done"}));
  const ChatSession s = stored();
  // Two earlier messages, the new question at index 2 and the reply at index 3.
  ASSERT_EQ(s.messages.size(), 4u);
  ASSERT_FALSE(s.messages[2].content.empty());
  EXPECT_EQ(s.messages[2].content[0], ContentBlock{TextBlock{"now"}});
  const ChatMessage& reply = s.messages[3];
  EXPECT_EQ(reply.role, ChatRole::assistant);
  EXPECT_EQ(reply.content, (std::vector<ContentBlock>{TextBlock{"Hello there"}}));
  EXPECT_EQ(reply.provider, "local_codex");
  EXPECT_EQ(reply.model, "gpt-5.4:high");
  ASSERT_TRUE(reply.usage);
  EXPECT_EQ(reply.usage->input, 12u);
  EXPECT_EQ(reply.usage->output, 5u);
  EXPECT_EQ(reply.usage->cache_read, std::nullopt);  // a count of 0 is left out
  EXPECT_EQ(reply.usage->cache_write, std::nullopt);
  EXPECT_TRUE(reply.usage->elapsed_ms.has_value());
  // Read without the lock, as the turn has been joined and no callback can still run.
  EXPECT_EQ(events_.back()["message_id"], reply.id);

  // The earlier messages as text, then the current one; the blank
  // attachment gives no image, the other goes as JPEG data.
  auto turns = fake_log_method("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  const json& p = turns[0]["params"];
  EXPECT_EQ(p["input"],
            json::parse(R"([{"type":"text","text":)"
                        R"("这是聊天页同一个 session 的历史记录。请结合历史继续回答，只在需要时使用工具。\n\n)"
                        R"(# 历史\n用户: earlier question\n助手: earlier answer\n\n# 当前用户消息\nnow"},)"
                        R"({"type":"image","url":"data:image/jpeg;base64,QUJD"}])"));
  // The request's "gpt-5.4:high" is split at the colon into the model and the effort.
  EXPECT_EQ(p["model"], "gpt-5.4");
  EXPECT_EQ(p["effort"], "high");
  EXPECT_EQ(p["cwd"], data_dir().string());
  auto threads = fake_log_method("thread/start");
  ASSERT_EQ(threads.size(), 1u);
  const json& t = threads[0]["params"];
  // The chat's tools this executable's catalogue holds (these tests' and
  // the loop tests' fakes), in the chat's order.
  std::vector<std::string> tools;
  for (const auto& d : t["dynamicTools"]) tools.push_back(d["name"]);
  EXPECT_EQ(tools, (std::vector<std::string>{"read_file", "list_files", "plan", "clipboard", "shell"}));
  const std::string instructions = t["developerInstructions"];
  EXPECT_TRUE(instructions.find("\n\n# Local Codex Tool Bridge\n\n") != std::string::npos) << instructions;
  // The bridge section is appended after a blank line, so an empty system prompt would leave the
  // text starting with a newline.
  EXPECT_FALSE(instructions.starts_with("\n")) << "the chat's system prompt leads";
  expect_clean_run();
}

TEST_F(ChatCodexTurn, TheProgramCallsTheChatToolsWithTheTurnsContext) {
  play(json::array({tool_call("c1", "list_files", {{"path", "skills/"}})}),
       {{"c1", json::array({delta("A", "done listing"), finished("done listing")})}});
  ASSERT_TRUE(turn(request()));
  // The same line comes twice: once for the delta and once for the completed turn, which is sent
  // even when it adds nothing.
  EXPECT_EQ(event_lines(),
            (std::vector<std::string>{"assistant_delta done listing", "assistant_delta done listing", "done"}));
  EXPECT_EQ(answer_to("c1"),
            json::parse(R"({"contentItems":[{"type":"inputText","text":"list_files listing"}],"success":true})"));
  // Copied out so that the lock on seen() is released before mu_ is taken below.
  std::string run_id;
  {
    std::lock_guard lock(seen().mu);
    EXPECT_EQ(seen().calls, (std::vector<std::string>{R"(list_files {"path":"skills/"})"}));
    EXPECT_EQ(seen().data_dir, data_dir());
    ASSERT_TRUE(seen().run_id);
    run_id = *seen().run_id;
  }
  EXPECT_TRUE(run_id.starts_with("chat_")) << run_id;
  EXPECT_EQ(run_id.size(), 5u + 36u);
  // The tool's activity goes to the pages as the chat's agent events.
  std::lock_guard lock(mu_);
  ASSERT_FALSE(agent_events_.empty());
  std::vector<std::string> kinds;
  // The run id seen by the tool must be the one on the events; it ties a tool's activity to its
  // turn.
  for (const auto& e : agent_events_) {
    EXPECT_EQ(e["profile"], "assistant_chat") << e.dump();
    EXPECT_EQ(e["run_id"], run_id) << e.dump();
    kinds.push_back(e["type"]);
  }
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_activity"), kinds.end()) << json(kinds).dump();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_result"), kinds.end()) << json(kinds).dump();
}

TEST_F(ChatCodexTurn, AStopReachesTheLentToolsAndTheTurnGoesOn) {
  // The first call raises the stop while it runs and still completes. The second is then answered
  // with an error without reaching its tool, and the program ends the turn by itself, so its text
  // is shown and stored as a normal reply.
  play(json::array({tool_call("c1", "list_files", {{"stop", true}})}),
       {{"c1", json::array({tool_call("c2", "clipboard", json::object())})},
        {"c2", json::array({finished("stopped early")})}});
  ASSERT_TRUE(turn(request()));
  EXPECT_EQ(
      answer_to("c2"),
      json::parse(
          R"({"contentItems":[{"type":"inputText","text":"Error: [Tool execution cancelled by user]"}],"success":false})"));
  {
    std::lock_guard lock(seen().mu);
    EXPECT_EQ(seen().calls, (std::vector<std::string>{R"(list_files {"stop":true})"}));  // the second never ran
  }
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"assistant_delta stopped early", "done"}));
  EXPECT_EQ(stored().messages.size(), 2u);
}

TEST_F(ChatCodexTurn, AStopBeforeTheTurnStartsNoProgram) {
  flags_.stop->store(true);
  ASSERT_TRUE(turn(request()));
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"error 已取消"}));
  EXPECT_EQ(runs("app-server"), 0u);
  // The user's message is saved even though the turn is cancelled before any program starts.
  ASSERT_EQ(stored().messages.size(), 1u);
  EXPECT_EQ(stored().messages[0].role, ChatRole::user);
}

TEST_F(ChatCodexTurn, AFailedTurnShowsTheMappedTextAndStoresNoReply) {
  enum class Case { turn_fails, program_exits, no_program };
  const std::vector<std::pair<Case, const char*>> cases = {{Case::turn_fails, "the turn fails"},
                                                           {Case::program_exits, "the program exits"},
                                                           {Case::no_program, "no program"}};
  for (const auto& [c, name] : cases) {
    SCOPED_TRACE(name);
    // Each round needs an empty session, or the count of one stored message below would fail from
    // the second round on.
    fs::remove_all(data_dir() / "chat_sessions");
    {
      std::lock_guard lock(mu_);
      // Without this an error left by the round before could pass for this round's last event.
      events_.clear();
    }
    switch (c) {
      case Case::turn_fails:
        play(json::array({delta("A", "part"), finished("", "failed")}));
        break;
      case Case::program_exits:
        // The program leaves after turn/start was answered, so no turn/completed ever arrives.
        play(json::array({json{{"exit", 1}}}));
        break;
      case Case::no_program:
        // Must stay the last case: the fake is installed once, in the constructor, and the other
        // two rounds need it.
        fs::remove(bin() / "codex");
        break;
    }
    // A failed turn still returns success; the failure is told through the error event.
    ASSERT_TRUE(turn(request()));
    auto lines = event_lines();
    ASSERT_FALSE(lines.empty());
    // Streamed text may have been shown; the turn ends with the page's text.
    EXPECT_EQ(lines.back(), "error AI 调用失败，请稍后再试");
    // Only the question remains: the text "part" streamed in the first round is not kept as a
    // reply.
    ASSERT_EQ(stored().messages.size(), 1u);
  }
  // The pages get one general text for all three failures, while the log keeps the more exact
  // reason. The log spans the rounds, so one match is enough.
  EXPECT_TRUE(log_.has("[Chat] Local Codex turn failed: 本机 Codex 执行失败，请检查模型、推理强度和速度设置后重试"))
      << log_.text();
}

TEST_F(ChatCodexTurn, TheSignInModeFollowsTheProviderAndTheSetting) {
  struct Case {
    std::string provider, auth_mode;
    bool managed;
  };
  // The codex_oauth provider is managed whatever the setting says. For local_codex the setting
  // decides, trimmed and without regard to case, and an empty one counts as not managed.
  const std::vector<Case> cases = {{"codex_oauth", "system", true},
                                   {"local_codex", " Managed ", true},
                                   {"local_codex", "", false},
                                   {"local_codex", "system", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "/" + c.auth_mode);
    play(json::array({finished("ok")}));
    auto r = request();
    r.provider = c.provider;
    r.codex_auth_mode = c.auth_mode;
    ASSERT_TRUE(turn(std::move(r)));
    const json env = env_dump()["env"];
    // Managed mode moves both homes into the data folder. Otherwise CODEX_HOME must be absent, not
    // just empty, which is why contains() is used: value() with a default of "" would not tell the
    // two apart.
    if (c.managed) {
      EXPECT_EQ(env.value("CODEX_HOME", ""), (data_dir() / "codex" / "managed-home").string());
      EXPECT_EQ(env.value("HOME", ""), (data_dir() / "codex" / "managed-home" / "home").string());
    } else {
      EXPECT_FALSE(env.contains("CODEX_HOME")) << env.dump();
      EXPECT_EQ(env.value("HOME", ""), (root() / "home").string());
    }
  }
}

}  // namespace
}  // namespace dovize::chat
