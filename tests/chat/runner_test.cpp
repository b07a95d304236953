/*
 * Runs whole chat turns against a scripted model peer and compares what comes out: the events
 * emitted, the session file left on disk, the requests the peer received and the Status returned.
 * A test scripts the peer's replies first, then calls run(), which blocks until the turn ends, so
 * a later read of the events needs no lock. The flags and the event hook are shared with the turn
 * in flight and steer it midway; both keep their values between turns of one test and have to be
 * reset there. Tools come from a registry that is filled with fakes at start-up.
 */
#include "chat/runner.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "chat/session.hpp"
#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "peers/model_peer.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace dovize::chat {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::ModelPeer;
using PeerReply = testing::ModelReply;

// A catalogue tool that answers with its name, or never (until abandoned).
// The read budget of the tool context the last tool call got (0: none).
std::atomic<std::size_t>& last_read_budget() {
  // A function-local static exists from the first call on, and it is atomic because a tool stores
  // into it from the runtime while the test body reads it.
  static std::atomic<std::size_t> budget{0};
  return budget;
}

// Stands in for a real tool; the constructor and the arguments choose between hanging, failing and
// answering with text derived from the name.
class FakeTool final : public agent::Tool {
 public:
  FakeTool(std::string name, bool hangs) : name_(std::move(name)), hangs_(hangs) {}
  std::string name() const override { return name_; }
  agent::ToolDefinition definition() const override { return {name_, "fake", {{"type", "object"}}}; }
  Task<Result<agent::ToolResult>> execute(json args, std::shared_ptr<agent::ToolContext> context) const override {
    // Stored ahead of the sleep and the failure branch, so hanging and failing calls record their
    // budget too. Without a context the old value stays, which is why a test resets it to 0 first.
    if (context) last_read_budget().store(context->read_file_max_output_chars);
    // An hour outlasts the 60 seconds run() waits, so a turn with a hanging tool finishes in time
    // only if the turn gives up on the tool.
    if (hangs_) co_await sleep_for(std::chrono::hours(1));
    // Only the presence of the key counts: {"fail":1} and {"fail":false} both give the error.
    if (args.contains("fail")) co_return Error{"disk is full"};
    agent::ToolResult r;
    r.title = name_ + " title";
    r.output = name_ + " output";
    // The turn is expected to turn plan_steps and plan_explanation into a plan_update event with
    // steps and explanation.
    if (name_ == "plan")
      r.extra = json::parse(R"({"plan_steps":[{"step":"a","status":"in_progress"}],"plan_explanation":"why"})");
    co_return r;
  }

 private:
  std::string name_;
  bool hangs_;
};

// The initialiser runs at program start, so the factories are in place before a turn asks for
// tools. Only shell hangs. read_file is registered first, and StreamedTextReply expects it first
// in the request's tool list.
const bool kTools = [] {
  for (const char* name : {"read_file", "plan", "shell"})
    agent::register_tool_factory(name,
                                 [name] { return std::make_shared<FakeTool>(name, std::string(name) == "shell"); });
  return true;
}();

// Builds one server-sent event; the blank line at the end is what closes the event for the reader.
std::string text_chunk(const std::string& content) {
  return "data: " + json{{"choices", json::array({json{{"delta", {{"content", content}}}}})}}.dump() + "\n\n";
}
// The arguments travel as a string holding JSON, so dump() escapes them once more. The index is
// fixed at 0, which makes later pieces with index 0 part of the same call.
std::string call_chunk(const std::string& id, const std::string& name, const std::string& args) {
  json call = {{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", args}}}};
  return "data: " + json{{"choices", json::array({json{{"delta", {{"tool_calls", json::array({call})}}}}})}}.dump() +
         "\n\n";
}
// Has no choices, only token counts: 11 and 2 must reappear as input and output of the stored
// reply's usage.
const std::string kUsage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":2}}\n\n";

// Members are built in the order written, and dir has to come before config_home, which takes its
// path from it.
struct ChatTurn : ::testing::Test {
  testing::TempDir dir;
  // The tools' context resolves the data folder from the environment.
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path() / "xdg").string()};
  Runtime rt{2};
  ModelPeer peer{testing::ModelDialect::chat_completions};
  std::mutex mu;
  std::vector<ordered_json> events;
  // request() copies this struct, but the copies point at the same atomics, so a store here
  // reaches a turn that is already running.
  ChatTurnFlags flags{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  std::function<void(const ordered_json&)> on_event;

  ChatTurnRequest request(std::string text = "hi") {
    ChatTurnRequest r;
    r.config_dir = dir.path();
    r.provider = "deepseek";
    r.base_url = peer.url("/v1");
    r.api_key = "sk-test";
    r.model = "deepseek-v4-flash";
    r.text = std::move(text);
    r.flags = flags;
    return r;
  }
  // Returns the turn's own Status. Failures the page is told about through an error event still
  // come back as ok, so tests check both.
  Status run(ChatTurnRequest r, std::chrono::milliseconds tool_budget = std::chrono::seconds(120)) {
    ChatTurnServices s;
    // The event is recorded first and the hook is called after the lock is released; a hook that
    // calls types() would otherwise lock the same mutex twice.
    s.emit = [this](const ordered_json& e) {
      {
        std::lock_guard lock(mu);
        events.push_back(e);
      }
      if (on_event) on_event(e);
    };
    // A direct rule keeps a proxy configured on the machine from getting between the turn and the
    // peer.
    s.client = *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build();
    s.tool_budget = tool_budget;
    auto handle = rt.spawn(run_chat_turn(std::move(r), std::move(s)));
    auto done = handle.join(std::chrono::seconds(60));
    // There is no Status to hand back here, and the turn may still be running with an emit that
    // captures this fixture, so the process ends instead of destroying the fixture under it.
    if (!done || !*done) {
      ADD_FAILURE() << "turn did not finish";
      std::abort();
    }
    return std::move(**done);
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
  }
  // Reads the file anew on each call, so the checks see what was saved and not what the turn held
  // in memory.
  ChatSession stored() { return load_chat_session_file(dir.path()); }
};

TEST_F(ChatTurn, StreamedTextReply) {
  peer.script({PeerReply::stream({text_chunk("Hel"), text_chunk("lo"), kUsage, "data: [DONE]\n\n"})});
  ASSERT_TRUE(run(request()).ok());
  // The usage frame and the [DONE] marker cause no events of their own; four frames give three
  // events.
  EXPECT_EQ(types(), (std::vector<std::string>{"assistant_delta", "assistant_delta", "done"}));
  // A delta event carries the whole text so far, not the new piece: "Hel" first, then "Hello".
  EXPECT_EQ(events[1]["text"], "Hello");
  const ChatSession s = stored();
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0].content, (std::vector<ContentBlock>{TextBlock{"hi"}}));
  const ChatMessage& reply = s.messages[1];
  EXPECT_EQ(reply.content, (std::vector<ContentBlock>{TextBlock{"Hello"}}));
  EXPECT_EQ(reply.provider, "deepseek");
  EXPECT_EQ(reply.usage->input, 11u);
  EXPECT_EQ(reply.usage->output, 2u);
  EXPECT_TRUE(reply.usage->elapsed_ms.has_value());
  EXPECT_FALSE(reply.usage->cost.has_value());
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(events[2].dump(), ordered_json({{"type", "done"},
                                            {"message_id", reply.id},
                                            {"usage", ordered_json::parse(::dovize::json::to_text(*reply.usage))}})
                                  .dump());
  const json body = peer.requests().at(0).json();
  // The system prompt is put in front of the request only; the stored session starts with the
  // user's message.
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("# Identity"));
  EXPECT_EQ(body["messages"][1], json({{"role", "user"}, {"content", "hi"}}));
  EXPECT_FALSE(body.contains("prompt_cache_key"));  // the key lands on a discarded document
  EXPECT_EQ(body["tools"][0]["function"]["name"], "read_file");
  EXPECT_EQ(body["stream"], true);
}

TEST_F(ChatTurn, ToolRoundThenAnswer) {
  // The second frame of the first reply has index 0, empty arguments and neither id nor name. It
  // must be joined to call c1 and not be taken for a new call.
  peer.script(
      {PeerReply::stream(
           {call_chunk("c1", "read_file", R"({"path":"notes.md"})"),
            "data: "
            "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\"}}]}}]}\n\n"}),
       PeerReply::stream({call_chunk("c2", "plan", "{}")}), PeerReply::stream({text_chunk("done")})});
  ASSERT_TRUE(run(request()).ok());
  // plan reports through plan_update where read_file reports through tool_activity.
  EXPECT_EQ(types(), (std::vector<std::string>{"tool_call_start", "tool_activity", "tool_result", "tool_call_start",
                                               "plan_update", "tool_result", "assistant_delta", "done"}));
  EXPECT_EQ(events[1].dump(), R"({"type":"tool_activity","id":"c1","tool":"read_file","title":"notes.md"})");
  EXPECT_EQ(
      events[2].dump(),
      R"({"type":"tool_result","tool_call_id":"c1","success":true,"output":"read_file output","summary":"read_file title"})");
  EXPECT_EQ(events[4].dump(),
            R"({"type":"plan_update","steps":[{"step":"a","status":"in_progress"}],"explanation":"why"})");
  const ChatSession s = stored();
  // User message, call c1, its result, call c2, its result and the answer make six.
  ASSERT_EQ(s.messages.size(), 6u);
  EXPECT_EQ(s.messages[2].content,
            (std::vector<ContentBlock>{ToolResultBlock{"c1", ordered_json("read_file output"), std::nullopt}}));
  // The result of c1 is at index 3 here but at index 2 in the stored session, because the request
  // begins with the system message.
  const json second = peer.requests().at(1).json();
  EXPECT_EQ(second["messages"][3], json({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "read_file output"}}));
}

TEST_F(ChatTurn, FallbackBeforeTheFirstDeltaAndErrorAfterIt) {
  PeerReply failing;
  failing.status = 500;
  failing.body = "overloaded";
  // The 500 answers the streamed request before any text was shown, so the turn asks again without
  // streaming and takes this plain body.
  peer.script({failing, PeerReply{.body = R"({"choices":[{"message":{"content":"plain"}}]})"}});
  ASSERT_TRUE(run(request()).ok());
  EXPECT_EQ(types(), (std::vector<std::string>{"assistant_delta", "done"}));
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_FALSE(peer.requests()[1].json().contains("stream"));
  EXPECT_EQ(stored().messages.back().content, (std::vector<ContentBlock>{TextBlock{"plain"}}));

  events.clear();
  PeerReply cut = PeerReply::stream({text_chunk("part")});
  // The connection breaks after "part" has reached the page. Now a second request could repeat or
  // contradict shown text, so the turn ends with an error.
  cut.close_inside_chunk = true;
  peer.script({cut});
  ASSERT_TRUE(run(request("again")).ok());
  EXPECT_EQ(types(), (std::vector<std::string>{"assistant_delta", "error"}));
  EXPECT_EQ(events.back()["message"], "AI 调用失败，请稍后再试");
  // The peer counts over both turns: two requests from the first and one from the second, hence no
  // fallback.
  EXPECT_EQ(peer.requests().size(), 3u);
  // The partial reply is not saved; the user's "again" stays the last message.
  EXPECT_EQ(stored().messages.back().content, (std::vector<ContentBlock>{TextBlock{"again"}}));
}

// A key the reply spells across two pieces never shows its beginning on the
// page: the pieces reach the page through the application's event masking,
// each without an end that begins the key, and the end of the stream shows
// what was held back.
TEST_F(ChatTurn, AKeySplitAcrossDeltasNeverShowsItsBeginning) {
  // The list of known secrets outlives the turn, so the test empties it again at its end.
  secrets::set_known_secrets(secrets::SecretSource::settings, {"Known-Chat-Key-99xyzAB"});
  auto shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app(shell);
  on_event = [app](const ordered_json& e) { app.emit("chat-event", e); };
  // In the first case "Known-Chat" is held back, then the finished key becomes *** while "Kno" is
  // held, and "wn." proves that it was no key. In the second, the end of the stream releases the
  // held text. In the third the whole reply could begin the key, so nothing shows until the end.
  const struct {
    std::vector<std::string> pieces;
    std::vector<std::string> shown;
  } cases[] = {
      {{"Your key is Known-Chat", "-Key-99xyzAB, and again Kno", "wn."},
       {"Your key is ", "Your key is ***, and again ", "Your key is ***, and again Known."}},
      {{"Tell me: Known-Ch"}, {"Tell me: ", "Tell me: Known-Ch"}},
      {{"Known-Chat-Key-99"}, {"Known-Chat-Key-99"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces.front());
    std::vector<std::string> body;
    for (const auto& p : c.pieces) body.push_back(text_chunk(p));
    body.push_back(kUsage);
    body.push_back("data: [DONE]\n\n");
    peer.script({PeerReply::stream(body)});
    // The shell keeps the events of earlier cases, so only those past this count belong to the
    // present one.
    const auto before = shell->events().size();
    ASSERT_TRUE(run(request()).ok());
    std::vector<std::string> shown;
    const auto page = shell->events();
    for (std::size_t i = before; i < page.size(); ++i)
      if (page[i].payload["type"] == "assistant_delta") shown.push_back(page[i].payload["text"]);
    EXPECT_EQ(shown, c.shown);
  }
  secrets::set_known_secrets(secrets::SecretSource::settings, {});
}

TEST_F(ChatTurn, StopsBeforeTheRequestMidStreamAndDuringATool) {
  // With the stop set beforehand no request goes out, yet the user's message is already saved.
  flags.stop->store(true);
  ASSERT_TRUE(run(request()).ok());
  EXPECT_EQ(types(), std::vector<std::string>{"error"});
  EXPECT_EQ(events[0]["message"], "已取消");
  EXPECT_EQ(peer.requests().size(), 0u);
  EXPECT_EQ(stored().messages.size(), 1u);

  // A stop while the stream stalls: no retry without streaming.
  events.clear();
  flags.stop->store(false);
  PeerReply held = PeerReply::stream({text_chunk("shown"), text_chunk("never")});
  // Frame 0 is sent and frame 1 is withheld until release(), so the stream stalls just after the
  // delta whose hook sets the stop. run() returns before release(), which shows that the stop does
  // not wait for the next frame.
  held.hold_before_frame = 1;
  peer.script({held});
  on_event = [this](const ordered_json& e) {
    if (e["type"] == "assistant_delta") flags.stop->store(true);
  };
  ASSERT_TRUE(run(request("two")).ok());
  peer.release();
  EXPECT_EQ(types(), (std::vector<std::string>{"assistant_delta", "error"}));
  EXPECT_EQ(events.back()["message"], "已取消");
  EXPECT_EQ(peer.requests().size(), 1u);

  // A stop once the tool call has started: the tool does not run.
  events.clear();
  flags.stop->store(false);
  on_event = [this](const ordered_json& e) {
    if (e["type"] == "tool_call_start") flags.stop->store(true);
  };
  peer.script({PeerReply::stream({call_chunk("c9", "read_file", "{}")})});
  ASSERT_TRUE(run(request("three")).ok());
  // The cancelled call still gets a result event and a stored result marked as an error, so no
  // call in the session is left unanswered.
  EXPECT_EQ(types(), (std::vector<std::string>{"tool_call_start", "tool_activity", "tool_result", "error"}));
  EXPECT_EQ(events[2]["summary"], "已取消");
  EXPECT_EQ(events[2]["output"], "[Tool execution cancelled by user]");
  const ChatSession s = stored();
  EXPECT_EQ(
      s.messages.back().content,
      (std::vector<ContentBlock>{ToolResultBlock{"c9", ordered_json("[Tool execution cancelled by user]"), true}}));
}

// The non-streamed fallback honours Stop: a Stop pressed while it waits out
// a Retry-After of half a minute ends the turn at once, and no further paid
// request goes out.
TEST_F(ChatTurn, StopEndsTheFallbackAndItsRetryAfterWait) {
  PeerReply failing;
  failing.status = 500;
  failing.body = "overloaded";
  PeerReply limited;
  limited.status = 429;
  limited.body = R"({"error":{"message":"slow down"}})";
  limited.headers = {{"Retry-After", "30"}};
  // The 500 meets the streamed request and the first 429 the fallback. The three spare 429s would
  // answer retries, so a stop that was ignored would show in the request count.
  peer.script({failing, limited, limited, limited, limited});
  // run() blocks this thread, so another one sets the stop once the fallback request has arrived.
  std::thread stopper([this] {
    if (peer.wait_for_requests(2)) flags.stop->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  const Status done = run(request());
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, since returning with a joinable thread would terminate the
  // program.
  stopper.join();
  ASSERT_TRUE(done.ok()) << done.error();
  // Half of the 30 seconds asked for, so the wait must have been cut short.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(types(), std::vector<std::string>{"error"});
  EXPECT_EQ(events.back()["message"], "已取消");
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(stored().messages.size(), 1u);
}

TEST_F(ChatTurn, ToolOverItsBudgetFailingToolsAndTheRoundLimit) {
  // Neither the hanging shell nor the failing read_file ends the turn; each yields an unsuccessful
  // result and the model is asked again.
  peer.script({PeerReply::stream({call_chunk("c1", "shell", "{}")}),
               PeerReply::stream({call_chunk("c2", "read_file", R"({"fail":1})")}),
               PeerReply::stream({text_chunk("ok")})});
  log::ScopedCapture capture;
  ASSERT_TRUE(run(request(), std::chrono::seconds(1)).ok());
  EXPECT_TRUE(capture.contains("[Chat] tool shell exceeded 1s budget; synthesizing timeout result"));
  auto evs = events;
  // Each tool round emits three events, so the two results are at 2 and 5.
  EXPECT_EQ(
      evs[2].dump(),
      R"({"type":"tool_result","tool_call_id":"c1","success":false,"output":"[Tool timed out after 120s]","summary":"超时（1s）"})");
  EXPECT_EQ(
      evs[5].dump(),
      R"({"type":"tool_result","tool_call_id":"c2","success":false,"output":"disk is full","summary":"disk is full"})");

  events.clear();
  // Every request now gets another tool call, so only the round limit can end the turn: 40
  // requests on top of the 3 before.
  peer.set_default(PeerReply::stream({call_chunk("loop", "read_file", "{}")}));
  ASSERT_TRUE(run(request("loop")).ok());
  EXPECT_EQ(events.back().dump(), R"({"type":"error","message":"达到最大轮次（40），请重新开始对话"})");
  EXPECT_EQ(peer.requests().size(), 3u + 40u);
}

TEST_F(ChatTurn, UnwritableSessionAndAClearDuringTheTurn) {
  // A folder where the session file belongs makes the save fail. That happens before anything is
  // sent, so the error comes back as the Status, with no event and no request.
  std::filesystem::create_directories(dir / "chat_sessions/current.json");
  auto failed = run(request());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("写入 current.json 失败: ", 0), 0u) << failed.error();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(peer.requests().size(), 0u);
  std::filesystem::remove(dir / "chat_sessions/current.json");

  // The page clears the conversation while the reply streams in.
  on_event = [this](const ordered_json& e) {
    if (e["type"] == "assistant_delta") {
      // Discard is set before stop, so a turn that notices the stop finds the discard already
      // there.
      flags.discard->store(true);
      flags.stop->store(true);
      ASSERT_TRUE(delete_chat_session_file(dir.path()).ok());
    }
  };
  PeerReply held = PeerReply::stream({text_chunk("shown"), text_chunk("never")});
  held.hold_before_frame = 1;
  peer.script({held});
  ASSERT_TRUE(run(request()).ok());
  peer.release();
  // Saving at the end of the turn would bring the cleared conversation back.
  EXPECT_FALSE(std::filesystem::exists(dir / "chat_sessions/current.json"));
}

TEST_F(ChatTurn, TheToolsGetOneContextSizedForTheModel) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"some-unknown-model", 24000}, {"gpt-4o", 80000}, {"claude-4-sonnet", 120000}};
  // Only the model differs between cases while the provider stays the same, so the budget must
  // follow from the model name.
  for (const auto& [model, budget] : cases) {
    SCOPED_TRACE(model);
    last_read_budget().store(0);
    peer.script({PeerReply::stream({call_chunk("c1", "read_file", R"({"path":"a.md"})")}),
                 PeerReply::stream({text_chunk("ok")})});
    auto r = request();
    r.model = model;
    ASSERT_TRUE(run(std::move(r)).ok());
    EXPECT_EQ(last_read_budget().load(), budget);
  }
}

TEST_F(ChatTurn, NoDataFolderForTheToolsEndsTheTurnWithoutAnEvent) {
  // The tools' data folder lies under a regular file, so it cannot be made.
  std::ofstream(dir / "not-a-folder") << "x";
  // Replaces the fixture's value for this test. The session file lies directly under dir, so
  // saving the user's message still works.
  testing::ScopedEnv broken("XDG_CONFIG_HOME", (dir / "not-a-folder").string());
  auto failed = run(request());
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(peer.requests().size(), 0u);
  // The user's message was saved before.
  ASSERT_EQ(stored().messages.size(), 1u);
}

}  // namespace
}  // namespace dovize::chat
