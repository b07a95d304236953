// The agent loop against a chat-completions model peer on 127.0.0.1, with
// stub tools: endings, tool rounds, guards and their events and traces.
#include "agent/runner/loop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/json/record.hpp"
#include "peers/model_peer.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;
using PeerReply = testing::ModelReply;
using namespace std::chrono_literals;

// Records how many calls run at the same time; when gated, each call waits
// until `open` is called or 2 s passed.
struct Activity {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  bool gate_open = false;
  std::vector<std::string> order;
  void open() {
    std::lock_guard lock(mu);
    gate_open = true;
    cv.notify_all();
  }
};

class StubTool final : public Tool {
 public:
  StubTool(std::string name, std::shared_ptr<Activity> activity = nullptr, bool gated = false)
      : name_(std::move(name)), activity_(std::move(activity)), gated_(gated) {}
  std::string name() const override { return name_; }
  ToolDefinition definition() const override {
    return {name_, name_ + " tool", json{{"type", "object"}}};
  }
  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext>) const override {
    if (activity_) {
      std::unique_lock lock(activity_->mu);
      activity_->order.push_back("start " + name_);
      activity_->peak = std::max(activity_->peak, ++activity_->running);
      if (gated_) activity_->cv.wait_for(lock, 2s, [&] { return activity_->gate_open || activity_->peak >= 3; });
      activity_->order.push_back("end " + name_);
      --activity_->running;
      activity_->cv.notify_all();
    }
    if (arguments.value("fail", false)) co_return err("tool refused");
    if (arguments.value("slow", false)) co_await sleep_for(500ms);
    ToolResult r;
    r.title = name_ + " done";
    r.output = name_ + " output " + arguments.dump();
    co_return r;
  }

 private:
  std::string name_;
  std::shared_ptr<Activity> activity_;
  bool gated_;
};

std::string tool_reply(const std::vector<std::pair<std::string, json>>& calls, std::string content = "") {
  json items = json::array();
  int i = 0;
  for (const auto& [name, args] : calls)
    items.push_back({{"id", "call_" + std::to_string(++i)},
                     {"type", "function"},
                     {"function", {{"name", name}, {"arguments", args.dump()}}}});
  json message = {{"role", "assistant"}, {"tool_calls", items}};
  if (!content.empty()) message["content"] = content;
  return json{{"choices", json::array({{{"message", message}}})},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}, {"prompt_tokens_details", {{"cached_tokens", 4}}}}}}
      .dump();
}

std::string text_reply(const std::string& text) { return testing::ModelPeer::chat_plain_answer(text); }

struct LoopTest : ::testing::Test {
  Runtime rt{4};
  testing::ModelPeer peer{testing::ModelDialect::chat_completions};
  ai::HttpClient client = *ai::ClientBuilder{.proxy_rule = ai::ProxyRule::direct}.build();
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
  std::shared_ptr<Activity> activity = std::make_shared<Activity>();
  std::vector<json> conversation = {json{{"role", "system"}, {"content", "sys"}},
                                    json{{"role", "user"}, {"content", "hello"}}};
  std::vector<std::string> image_paths;
  SessionUsage usage;
  std::vector<LlmCallTrace> llm_calls;
  std::vector<ToolExecutionTrace> tool_executions;
  std::vector<AgentRuntimeTraceEvent> runtime_events;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::mutex events_mu;
  std::vector<json> events;
  ai::AgentLlmRequest model;
  std::chrono::milliseconds tool_limit{120000};

  LoopTest() {
    for (const char* name : {"shell", "read_file", "echo", "text_field", "plan"})
      registry->register_tool(std::make_shared<StubTool>(name));
    model.provider = "deepseek";
    model.endpoint = peer.url("/v1");
    model.api_key = "sk-loop-secret-999";
    model.model = "deepseek-chat";
    model.client = client;
    model.sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
  }

  Result<AgentRunOutcome> run_loop() {
    const json tools = tool_definitions_json(registry->definitions());
    AgentLoopRun run{conversation, tools,  image_paths,     model,          registry,
                     nullptr,      usage,  cancel,          llm_calls,      tool_executions,
                     runtime_events};
    run.run_id = "run_1_abcdef01";
    run.emit = [this](const json& e) {
      std::lock_guard lock(events_mu);
      events.push_back(e);
    };
    run.tool_time_limit = tool_limit;
    auto handle = rt.spawn(agent_loop(std::move(run)));
    auto done = handle.join(60s);
    if (!done || !*done) {
      ADD_FAILURE() << "loop did not finish";
      std::abort();
    }
    return std::move(**done);
  }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(e["type"] == "status_change" ? "status:" + e["status"].get<std::string>() : e["type"].get<std::string>());
    return out;
  }
  std::vector<std::string> runtime_names() const {
    std::vector<std::string> out;
    for (const auto& e : runtime_events) out.push_back(e.event);
    return out;
  }
};

TEST_F(LoopTest, PlainReplyEndsTheRun) {
  peer.script({PeerReply{.body = text_reply("Hi there")}});
  auto out = run_loop();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "Hi there");
  EXPECT_EQ(out->output_mode, AgentOutputMode::paste_at_cursor);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"iteration_start", "status:thinking", "thinking_complete",
                                                     "status:completed", "completed"}));
  EXPECT_EQ(events[0].dump(),
            R"({"iteration":1,"max_iterations":40,"profile":"voice_assistant","run_id":"run_1_abcdef01","type":"iteration_start"})");
  EXPECT_EQ(events[4]["message"], "8 chars");
  EXPECT_EQ(conversation.back(), json({{"role", "assistant"}, {"content", "Hi there"}}));
  EXPECT_EQ(usage.llm_calls, 1u);
  EXPECT_EQ(usage.input_tokens, 7u);
  ASSERT_EQ(llm_calls.size(), 1u);
  EXPECT_EQ(llm_calls[0].phase, "agent_loop");
  EXPECT_EQ(llm_calls[0].iteration, 1u);
  EXPECT_EQ(runtime_names(), (std::vector<std::string>{"iteration_start", "final_delivery"}));
  EXPECT_EQ(runtime_events[1].message, "direct_text_response");
  EXPECT_EQ(dovize::json::to_text(runtime_events).find("sk-loop-secret"), std::string::npos);
}

TEST_F(LoopTest, ToolResultsGoBackToTheModel) {
  peer.script({PeerReply{.body = tool_reply({{"echo", {{"x", 1}}}, {"read_file", {{"fail", true}}}}, "Checking")},
               PeerReply{.body = text_reply("Done")}});
  auto out = run_loop();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "Done");
  const auto second = peer.requests().at(1).json()["messages"];
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[2]["content"], "Checking");
  EXPECT_EQ(second[2]["tool_calls"].size(), 2u);
  EXPECT_EQ(second[3], json::parse(R"({"role":"tool","tool_call_id":"call_1","tool_name":"echo",
      "content":"echo output {\"x\":1}"})"));
  EXPECT_EQ(second[4]["content"], "Error: tool refused");
  EXPECT_EQ(usage.tool_calls, 2u);
  EXPECT_EQ(usage.cache_read_tokens, 4u);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"iteration_start", "status:thinking", "thinking_complete",
                                                     "tool_activity", "tool_activity", "status:tool_running",
                                                     "tool_result", "tool_error", "usage_update", "iteration_start",
                                                     "status:thinking", "thinking_complete", "status:completed",
                                                     "completed"}));
  ASSERT_EQ(tool_executions.size(), 2u);
  EXPECT_EQ(tool_executions[0].status, "ok");
  EXPECT_EQ(tool_executions[1].status, "error");
}

TEST_F(LoopTest, RespondDecidesTheEnding) {
  peer.script({PeerReply{.body = tool_reply({{"respond", {{"mode", "Notify"}}}})},
               PeerReply{.body = tool_reply({{"echo", json::object()},
                                             {"respond", {{"mode", "notify"}, {"severity", "warning"}, {"text", "No phone number"}}},
                                             {"respond", {{"text", "dropped"}}}})}});
  auto out = run_loop();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->output_mode, AgentOutputMode::notify_warning);
  EXPECT_EQ(out->text, "No phone number");
  // The refused respond went back as an error; the second reply's tool ran first.
  const auto second = peer.requests().at(1).json()["messages"];
  EXPECT_EQ(second.back()["content"], "Error: Unknown respond mode: Notify");
  EXPECT_EQ(conversation.back()["tool_name"], "echo");
  EXPECT_EQ(runtime_events.back().event, "final_delivery");
  EXPECT_EQ((*runtime_events.back().metadata)["output_mode"], "notify_warning");
}

TEST_F(LoopTest, ThreeIdenticalCallsAreARunaway) {
  peer.set_default(PeerReply{.body = tool_reply({{"shell", {{"command", "ls"}}}})});
  auto out = run_loop();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Runaway loop detected: tool 'shell' called 3 times with identical arguments. Aborting.");
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_EQ(runtime_events.back().event, "runaway_loop_detected");
}

TEST_F(LoopTest, BlankRepliesAreNudgedTwice) {
  peer.set_default(PeerReply{.body = text_reply("  \n ")});
  auto out = run_loop();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "  \n ");
  EXPECT_EQ(peer.requests().size(), 3u);
  const auto third = peer.requests().at(2).json()["messages"];
  ASSERT_EQ(third.size(), 6u);
  EXPECT_EQ(third[2], json({{"role", "assistant"}, {"content", ""}}));
  EXPECT_EQ(third[3]["content"],
            "You returned an empty response. Please use your tools to complete the task, or call respond() with your answer.");
  EXPECT_EQ(events.back()["message"], "4 chars");
}

TEST_F(LoopTest, IterationLimitWithTheFinishNote) {
  std::vector<PeerReply> replies;
  for (int i = 0; i < 40; ++i) replies.push_back(PeerReply{.body = tool_reply({{"echo", {{"i", i}}}})});
  peer.script(std::move(replies));
  auto out = run_loop();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), std::string(kIterationLimitText));
  EXPECT_EQ(peer.requests().size(), 40u);
  const std::string note = "[system note: you are running out of iterations.";
  EXPECT_EQ(peer.requests().at(35).body.find(note), std::string::npos);
  EXPECT_NE(peer.requests().at(36).body.find(note), std::string::npos);
  EXPECT_EQ(runtime_events.back().event, "max_iterations_reached");
  EXPECT_EQ(runtime_events.back().iteration, 40u);
}

TEST_F(LoopTest, OversizedConversationStopsBeforeAnyRequest) {
  model.model = "gpt-4";
  conversation[1]["content"] = std::string(40000, 'a');
  auto out = run_loop();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), std::string(kHardStopText));
  EXPECT_EQ(peer.requests().size(), 0u);
  EXPECT_EQ(runtime_events.back().event, "hard_token_limit_exceeded");
}

TEST_F(LoopTest, ContextOverflowIsRetriedOnce) {
  PeerReply overflow;
  overflow.status = 400;
  overflow.body = R"({"error":{"code":"context_length_exceeded"}})";
  peer.script({overflow, PeerReply{.body = text_reply("fits now")}});
  auto out = run_loop();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "fits now");
  ASSERT_EQ(llm_calls.size(), 2u);
  EXPECT_EQ(llm_calls[1].phase, "agent_loop_context_retry");
  EXPECT_EQ(llm_calls[1].iteration, 1u);
  EXPECT_EQ(runtime_names(), (std::vector<std::string>{"iteration_start", "context_overflow_retry", "final_delivery"}));
}

TEST_F(LoopTest, ToolsRunTogetherUnlessOneActsOnTheField) {
  for (const char* name : {"a", "b", "c"}) registry->register_tool(std::make_shared<StubTool>(name, activity, true));
  registry->register_tool(std::make_shared<StubTool>("text_field", activity, false));
  peer.script({PeerReply{.body = tool_reply({{"a", json::object()}, {"b", json::object()}, {"c", json::object()}})},
               PeerReply{.body = text_reply("ok")}});
  ASSERT_TRUE(run_loop().ok());
  EXPECT_EQ(activity->peak, 3);

  activity->peak = 0;
  activity->order.clear();
  activity->open();
  conversation.resize(2);
  peer.script({PeerReply{.body = tool_reply({{"a", json::object()}, {"text_field", json::object()}, {"b", json::object()}})},
               PeerReply{.body = text_reply("ok")}});
  ASSERT_TRUE(run_loop().ok());
  EXPECT_EQ(activity->peak, 1);
  EXPECT_EQ(activity->order, (std::vector<std::string>{"start a", "end a", "start text_field", "end text_field",
                                                       "start b", "end b"}));
}

TEST_F(LoopTest, SlowToolTimesOut) {
  tool_limit = 100ms;
  peer.script({PeerReply{.body = tool_reply({{"echo", {{"slow", true}}}})}, PeerReply{.body = text_reply("ok")}});
  ASSERT_TRUE(run_loop().ok());
  EXPECT_EQ(peer.requests().at(1).json()["messages"].back()["content"], "Error: Tool 'echo' timed out after 0s");
}

TEST_F(LoopTest, CancelledRunsEndWithoutText) {
  cancel->store(true);
  auto out = run_loop();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->text, "");
  EXPECT_EQ(out->output_mode, AgentOutputMode::notify);
  EXPECT_EQ(peer.requests().size(), 0u);
  EXPECT_EQ(runtime_names(), std::vector<std::string>{"cancelled_before_iteration"});
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"status:cancelled"});
}

// The run stops waiting for a model that holds its answer once the cancel
// flag is set: the transfer is aborted and no retry is waited for.
TEST_F(LoopTest, CancelDuringTheModelWaitEndsTheRunAtOnce) {
  PeerReply held{.body = text_reply("too late")};
  held.delay_before_head = 30s;
  peer.set_default(held);
  std::thread canceller([this] {
    peer.wait_for_requests(1);
    std::this_thread::sleep_for(100ms);
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = run_loop();
  canceller.join();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(out->text, "");
  EXPECT_EQ(out->output_mode, AgentOutputMode::notify);
  EXPECT_EQ(runtime_names(), (std::vector<std::string>{"iteration_start", "cancelled_during_llm_wait",
                                                       "cancelled_before_iteration"}));
  EXPECT_TRUE(llm_calls.empty());  // the abandoned attempt never finished
  EXPECT_EQ(events.back()["status"], "cancelled");
}

}  // namespace
}  // namespace dovize::agent
