// The agent loop against a model peer on 127.0.0.1, with stub tools:
// endings, tool rounds, guards and their events and traces, once for each
// request style (Responses, messages, generateContent, chat completions
// and the member service's path).
#include "agent/runner/loop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "ai/model_wire/endpoints.hpp"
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

// A tool that answers "<name> output <arguments>"; {"fail":true} makes it
// fail, {"slow":true} takes 500 ms and {"image":true} adds a PNG image.
class StubTool final : public Tool {
 public:
  StubTool(std::string name, std::shared_ptr<Activity> activity = nullptr, bool gated = false)
      : name_(std::move(name)), activity_(std::move(activity)), gated_(gated) {}
  std::string name() const override { return name_; }
  ToolDefinition definition() const override { return {name_, name_ + " tool", json{{"type", "object"}}}; }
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
    if (arguments.value("image", false)) r.extra = json{{"image_base64", "iVBORw0K"}, {"mime", "image/png"}};
    co_return r;
  }

 private:
  std::string name_;
  std::shared_ptr<Activity> activity_;
  bool gated_;
};

using Calls = testing::ModelPeer::ToolCalls;

// One request style: where the loop's provider sends its calls and how the
// peer answers in that style. Every reply carries 7 input tokens, 3 output
// tokens and, with tool calls, 4 cached tokens (the peer's tool-call
// answers).
struct Style {
  std::string name;
  std::string provider;
  testing::ModelDialect dialect;
  std::string base_path;
  std::string model;
  std::string target;  // every request's target begins with it
  std::string (*text)(const std::string& text);
  std::string (*calls)(const Calls& calls, const std::string& content);
  PeerReply overflow;
  std::string blank_answer;  // what a blank reply reads as
};

PeerReply error_reply(unsigned status, std::string body) {
  PeerReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string chat_text(const std::string& text) {
  return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})},
              {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}}
      .dump();
}
std::string responses_text(const std::string& text) {
  return json{{"id", "resp_1"},
              {"output", json::array({{{"type", "message"},
                                       {"role", "assistant"},
                                       {"content", json::array({{{"type", "output_text"}, {"text", text}}})}}})},
              {"usage", {{"input_tokens", 7}, {"output_tokens", 3}}}}
      .dump();
}
std::string claude_text(const std::string& text) {
  return json{{"type", "message"},
              {"role", "assistant"},
              {"content", json::array({{{"type", "text"}, {"text", text}}})},
              {"usage", {{"input_tokens", 7}, {"output_tokens", 3}}}}
      .dump();
}
std::string gemini_text(const std::string& text) {
  return json{
      {"candidates", json::array({{{"content", {{"role", "model"}, {"parts", json::array({{{"text", text}}})}}}}})},
      {"usageMetadata", {{"promptTokenCount", 7}, {"candidatesTokenCount", 3}}}}
      .dump();
}
std::string chat_calls(const Calls& calls, const std::string& content) {
  return testing::ModelPeer::chat_calls_answer(calls, content, true);
}
// The member service also reports the credits a call cost.
std::string member_calls(const Calls& calls, const std::string& content) {
  return testing::ModelPeer::chat_calls_answer(calls, content, false, 0.25);
}

const Style kStyles[] = {
    {"Responses", "openai", testing::ModelDialect::responses, "/v1", "gpt-4o", "/v1/responses", responses_text,
     testing::ModelPeer::responses_calls_answer,
     error_reply(
         400,
         R"({"error":{"code":"context_length_exceeded","message":"Your input exceeds the context window of this model."}})"),
     ""},
    {"Messages", "claude", testing::ModelDialect::claude, "/v1", "claude-sonnet-4-5", "/v1/messages", claude_text,
     testing::ModelPeer::claude_calls_answer,
     error_reply(
         413, R"({"type":"error","error":{"type":"request_too_large","message":"Request exceeds the maximum size"}})"),
     "  \n "},
    {"GenerateContent", "gemini", testing::ModelDialect::gemini, "/v1beta", "gemini-2.5-flash",
     "/v1beta/models/gemini-2.5-flash:generateContent?key=", gemini_text, testing::ModelPeer::gemini_calls_answer,
     error_reply(
         400,
         R"({"error":{"code":400,"message":"The request exceeds the model's context window.","status":"INVALID_ARGUMENT"}})"),
     "  \n "},
    {"ChatCompletions", "deepseek", testing::ModelDialect::chat_completions, "/v1", "deepseek-chat",
     "/v1/chat/completions", chat_text, chat_calls, error_reply(400, R"({"error":{"code":"context_length_exceeded"}})"),
     "  \n "},
    {"MemberPath", "dovize_member", testing::ModelDialect::chat_completions, "", "gpt-4o",
     "/v1/member/agent/completions", chat_text, member_calls,
     error_reply(400, R"({"error":{"code":"context_length_exceeded"}})"), "  \n "},
};

struct LoopTest : ::testing::TestWithParam<Style> {
  const Style& style = GetParam();
  Runtime rt{4};
  testing::ModelPeer peer{style.dialect};
  net::HttpClient client = *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build();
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
  AgentLlmRequest model;
  std::chrono::milliseconds tool_limit{120000};

  LoopTest() {
    for (const char* name : {"shell", "read_file", "echo", "text_field", "plan", "snap", "clipboard"})
      registry->register_tool(std::make_shared<StubTool>(name));
    model.provider = style.provider;
    model.endpoint = peer.url(style.base_path);
    model.api_key = "sk-loop-secret-999";
    model.model = style.model;
    model.trace_id = "trace-loop";
    model.client = client;
    model.sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
  }

  std::string text(const std::string& t) const { return style.text(t); }
  std::string calls(const Calls& c, const std::string& content = "") const { return style.calls(c, content); }
  PeerReply reply(std::string body) const { return PeerReply{.body = std::move(body)}; }

  Result<AgentRunOutcome> run_loop() {
    const json tools = tool_definitions_json(registry->definitions());
    AgentLoopRun run{conversation, tools,  image_paths, model,           registry,      nullptr,
                     usage,        cancel, llm_calls,   tool_executions, runtime_events};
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
    // Every request went where the style sends it, with the member
    // service's round header numbering the iterations.
    const auto sent = peer.requests();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(sent[i].target.starts_with(style.target)) << sent[i].target;
      if (style.provider == "dovize_member") {
        EXPECT_EQ(sent[i].header("X-Trace-ID"), "trace-loop");
        EXPECT_TRUE(sent[i].header("X-Agent-Round"));
      } else {
        EXPECT_FALSE(sent[i].header("X-Trace-ID"));
        EXPECT_FALSE(sent[i].header("X-Agent-Round"));
      }
    }
    return std::move(**done);
  }
  json body(std::size_t i) const { return peer.requests().at(i).json(); }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(e["type"] == "status_change" ? "status:" + e["status"].get<std::string>()
                                                 : e["type"].get<std::string>());
    return out;
  }
  std::vector<std::string> runtime_names() const {
    std::vector<std::string> out;
    for (const auto& e : runtime_events) out.push_back(e.event);
    return out;
  }
  // The tool results a request body carries back, in order, as text.
  std::vector<std::string> carried_results(const json& b) const {
    std::vector<std::string> out;
    switch (ai::request_family(style.provider)) {
      case ai::RequestFamily::responses:
        for (const auto& item : b["input"])
          if (item["type"] == "function_call_output") out.push_back(item["output"]);
        break;
      case ai::RequestFamily::claude_messages:
        for (const auto& m : b["messages"])
          if (m["content"].is_array())
            for (const auto& block : m["content"])
              if (block["type"] == "tool_result")
                out.push_back(block["content"].is_string() ? block["content"].get<std::string>()
                                                           : block["content"].dump());
        break;
      case ai::RequestFamily::gemini:
        for (const auto& c : b["contents"])
          for (const auto& part : c["parts"])
            if (part.contains("functionResponse")) out.push_back(part["functionResponse"]["response"]["result"]);
        break;
      case ai::RequestFamily::chat_completions:
        for (const auto& m : b["messages"])
          if (m["role"] == "tool")
            out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
        break;
    }
    return out;
  }
};

std::string style_name(const ::testing::TestParamInfo<Style>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Styles, LoopTest, ::testing::ValuesIn(kStyles), style_name);

TEST_P(LoopTest, PlainReplyEndsTheRun) {
  peer.script({reply(text("Hi there"))});
  auto out = run_loop();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "Hi there");
  EXPECT_EQ(out->output_mode, AgentOutputMode::paste_at_cursor);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"iteration_start", "status:thinking", "thinking_complete",
                                                     "status:completed", "completed"}));
  EXPECT_EQ(
      events[0].dump(),
      R"({"iteration":1,"max_iterations":40,"profile":"voice_assistant","run_id":"run_1_abcdef01","type":"iteration_start"})");
  EXPECT_EQ(events[4]["message"], "8 chars");
  EXPECT_EQ(conversation.back(), json({{"role", "assistant"}, {"content", "Hi there"}}));
  EXPECT_EQ(usage.llm_calls, 1u);
  EXPECT_EQ(usage.input_tokens, 7u);
  EXPECT_EQ(usage.output_tokens, 3u);
  ASSERT_EQ(llm_calls.size(), 1u);
  EXPECT_EQ(llm_calls[0].phase, "agent_loop");
  EXPECT_EQ(llm_calls[0].iteration, 1u);
  EXPECT_EQ(llm_calls[0].provider, style.provider);
  EXPECT_EQ(runtime_names(), (std::vector<std::string>{"iteration_start", "final_delivery"}));
  EXPECT_EQ(runtime_events[1].message, "direct_text_response");
  const std::string traces = dovize::json::to_text(runtime_events) + dovize::json::to_text(llm_calls);
  EXPECT_EQ(traces.find("sk-loop-secret"), std::string::npos);
  if (style.provider == "dovize_member") {
    EXPECT_EQ(peer.requests().at(0).header("X-Agent-Round"), "1");
  }
}

// The results of one round travel back in the family's own shape: one
// user message of tool_result blocks (messages), a functionResponse per
// call with the image as a named attachment (generateContent), the call
// outputs with a visual notice (Responses), tool messages (chat).
TEST_P(LoopTest, ToolResultsGoBackToTheModel) {
  peer.script(
      {reply(calls({{"echo", {{"x", 1}}}, {"snap", {{"image", true}}}, {"read_file", {{"fail", true}}}}, "Checking")),
       reply(text("Done"))});
  auto out = run_loop();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "Done");
  const json second = body(1);
  EXPECT_EQ(carried_results(second)[0], R"(echo output {"x":1})");
  EXPECT_EQ(carried_results(second).back(), "Error: tool refused");
  const std::string image_url = "data:image/png;base64,iVBORw0K";
  switch (ai::request_family(style.provider)) {
    case ai::RequestFamily::claude_messages: {
      const json& messages = second["messages"];
      ASSERT_EQ(messages.size(), 3u) << messages.dump();
      EXPECT_EQ(messages[1]["content"][0], json({{"type", "text"}, {"text", "Checking"}}));
      EXPECT_EQ(messages[1]["content"][1],
                json({{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "echo"}, {"input", {{"x", 1}}}}));
      EXPECT_EQ(messages[2], json::parse(R"({"role":"user","content":[
          {"type":"tool_result","tool_use_id":"toolu_1","content":"echo output {\"x\":1}"},
          {"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":"snap output {\"image\":true}"},
            {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}}]},
          {"type":"tool_result","tool_use_id":"toolu_3","content":"Error: tool refused"}]})"));
      break;
    }
    case ai::RequestFamily::gemini: {
      const json& contents = second["contents"];
      ASSERT_EQ(contents.size(), 5u) << contents.dump();
      EXPECT_EQ(contents[1]["parts"][1],
                json::parse(R"({"functionCall":{"name":"echo","args":{"x":1}},"thoughtSignature":"sig-1"})"));
      EXPECT_EQ(contents[3], json::parse(R"({"role":"user","parts":[{"functionResponse":{"name":"snap",
          "response":{"result":"snap output {\"image\":true}","attachments":[{"$ref":"tool-image-1.png"}]},
          "parts":[{"inlineData":{"displayName":"tool-image-1.png","mimeType":"image/png","data":"iVBORw0K"}}]}}]})"));
      EXPECT_EQ(contents[4], json::parse(R"({"role":"user","parts":[{"functionResponse":{"name":"read_file",
          "response":{"result":"Error: tool refused"}}}]})"));
      break;
    }
    case ai::RequestFamily::responses: {
      const json& input = second["input"];
      ASSERT_EQ(input.size(), 10u) << input.dump();
      EXPECT_EQ(input[1]["type"], "reasoning");
      EXPECT_EQ(input[2]["type"], "message");
      EXPECT_EQ(input[3]["call_id"], "call_1");
      EXPECT_EQ(input[5]["call_id"], "call_3");
      EXPECT_EQ(input[7], json::parse(R"({"type":"function_call_output","call_id":"call_2",
          "output":"snap output {\"image\":true}"})"));
      EXPECT_EQ(input[8], json::parse(R"({"type":"message","role":"user","content":[
          {"type":"input_text","text":"Tool snap returned visual attachment(s) for call call_2."},
          {"type":"input_image","image_url":"data:image/png;base64,iVBORw0K","detail":"auto"}]})"));
      EXPECT_EQ(input[9]["call_id"], "call_3");
      break;
    }
    case ai::RequestFamily::chat_completions: {
      const json& messages = second["messages"];
      ASSERT_EQ(messages.size(), 6u);
      EXPECT_EQ(messages[2]["content"], "Checking");
      EXPECT_EQ(messages[2]["tool_calls"].size(), 3u);
      json result = messages[3];
      result.erase("provider_metadata");
      EXPECT_EQ(result, json::parse(R"({"role":"tool","tool_call_id":"call_1","tool_name":"echo",
          "content":"echo output {\"x\":1}"})"));
      EXPECT_EQ(messages[4]["content"][1], json({{"type", "image_url"}, {"image_url", {{"url", image_url}}}}));
      // A thought signature under extra_content comes back on its call.
      const json& first_call = messages[2]["tool_calls"][0];
      if (style.provider == "dovize_member") {
        EXPECT_FALSE(first_call.contains("extra_content")) << first_call.dump();
      } else {
        EXPECT_EQ(first_call["extra_content"], json({{"thought_signature", "sig-1"}}));
        EXPECT_EQ(first_call["provider_metadata"],
                  json::parse(R"({"gemini":{"id":"call_1","thoughtSignature":"sig-1"}})"));
        EXPECT_EQ(messages[3]["provider_metadata"], first_call["provider_metadata"]);
      }
      break;
    }
  }
  EXPECT_EQ(usage.tool_calls, 3u);
  EXPECT_EQ(usage.cache_read_tokens, 4u);
  if (style.provider == "dovize_member") {
    EXPECT_EQ(usage.credits, 0.25);
    EXPECT_EQ(peer.requests().at(1).header("X-Agent-Round"), "2");
  } else {
    EXPECT_EQ(usage.credits, std::nullopt);
  }
  EXPECT_EQ(event_kinds(),
            (std::vector<std::string>{"iteration_start", "status:thinking", "thinking_complete", "tool_activity",
                                      "tool_activity", "tool_activity", "status:tool_running", "tool_result",
                                      "tool_result", "tool_error", "usage_update", "iteration_start", "status:thinking",
                                      "thinking_complete", "status:completed", "completed"}));
  ASSERT_EQ(tool_executions.size(), 3u);
  EXPECT_EQ(tool_executions[0].status, "ok");
  EXPECT_EQ(tool_executions[2].status, "error");
}

TEST_P(LoopTest, RespondDecidesTheEnding) {
  struct Case {
    json args;
    AgentOutputMode mode;
  };
  const Case cases[] = {
      {{{"mode", "notify"}, {"text", "Saved"}}, AgentOutputMode::notify},
      {{{"mode", "notify"}, {"severity", "warning"}, {"text", "No phone number"}}, AgentOutputMode::notify_warning},
      {{{"mode", "notify"}, {"severity", "error"}, {"text", "Could not send"}}, AgentOutputMode::notify_error},
  };
  for (const Case& c : cases) {
    conversation.resize(2);
    runtime_events.clear();
    const auto before = peer.requests().size();
    // A refused respond goes back as an error; in the next reply the tool
    // runs first and only the first respond counts.
    peer.script({reply(calls({{"respond", {{"mode", "Notify"}}}})),
                 reply(calls({{"echo", json::object()}, {"respond", c.args}, {"respond", {{"text", "dropped"}}}}))});
    auto out = run_loop();
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->output_mode, c.mode) << c.args.dump();
    EXPECT_EQ(out->text, c.args["text"]);
    EXPECT_EQ(peer.requests().size(), before + 2);
    EXPECT_EQ(carried_results(body(before + 1)), std::vector<std::string>{"Error: Unknown respond mode: Notify"});
    EXPECT_EQ(conversation.back()["tool_name"], "echo");
    EXPECT_EQ(runtime_events.back().event, "final_delivery");
  }
}

// A reply bundle after a clipboard write is refused; the model hears why
// and the run goes on to its next answer.
TEST_P(LoopTest, ReplyBundleAfterAClipboardWriteIsRefused) {
  peer.script({reply(calls({{"clipboard", {{"action", "write_text"}, {"text", "x"}}}})),
               reply(calls({{"respond", {{"mode", "reply_bundle"}, {"text", "t"}, {"attachment_refs", {"a"}}}}})),
               reply(calls({{"respond", {{"mode", "notify"}, {"text", "Copied"}}}}))});
  auto out = run_loop();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->output_mode, AgentOutputMode::notify);
  EXPECT_EQ(out->text, "Copied");
  EXPECT_FALSE(out->reply_bundle);
  ASSERT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(
      carried_results(body(2)).back(),
      "Error: reply_bundle cannot run after a clipboard write in the same turn; the clipboard is already prepared");
}

TEST_P(LoopTest, ThreeIdenticalCallsAreARunaway) {
  peer.set_default(reply(calls({{"shell", {{"command", "ls"}}}})));
  auto out = run_loop();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Runaway loop detected: tool 'shell' called 3 times with identical arguments. Aborting.");
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_EQ(runtime_events.back().event, "runaway_loop_detected");
}

TEST_P(LoopTest, BlankRepliesAreNudgedTwice) {
  peer.set_default(reply(text("  \n ")));
  auto out = run_loop();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, style.blank_answer);
  EXPECT_EQ(out->output_mode, AgentOutputMode::paste_at_cursor);
  EXPECT_EQ(peer.requests().size(), 3u);
  const std::string nudge =
      "You returned an empty response. Please use your tools to complete the task, or call respond() with your answer.";
  const std::string third = peer.requests().at(2).body;
  std::size_t nudges = 0;
  for (auto at = third.find(nudge); at != std::string::npos; at = third.find(nudge, at + 1)) ++nudges;
  EXPECT_EQ(nudges, 2u);
  EXPECT_EQ(peer.requests().at(1).body.find(nudge, peer.requests().at(1).body.find(nudge) + 1), std::string::npos);
  EXPECT_EQ(events.back()["message"], std::to_string(style.blank_answer.size()) + " chars");
  EXPECT_EQ(runtime_names(), (std::vector<std::string>{"iteration_start", "empty_response_retry", "iteration_start",
                                                       "empty_response_retry", "iteration_start", "final_delivery"}));
}

TEST_P(LoopTest, IterationLimitWithTheFinishNote) {
  std::vector<PeerReply> replies;
  for (int i = 0; i < 40; ++i) replies.push_back(reply(calls({{"echo", {{"i", i}}}})));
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
  EXPECT_EQ(events.back(), json({{"type", "error"},
                                 {"message", std::string(kIterationLimitText)},
                                 {"profile", "voice_assistant"},
                                 {"run_id", "run_1_abcdef01"}}));
}

TEST_P(LoopTest, OversizedConversationStopsBeforeAnyRequest) {
  model.model = "gpt-4";
  conversation[1]["content"] = std::string(40000, 'a');
  auto out = run_loop();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), std::string(kHardStopText));
  EXPECT_EQ(peer.requests().size(), 0u);
  EXPECT_EQ(runtime_events.back().event, "hard_token_limit_exceeded");
}

TEST_P(LoopTest, ContextOverflowIsRetriedOnce) {
  peer.script({style.overflow, reply(text("fits now"))});
  auto out = run_loop();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "fits now");
  ASSERT_EQ(peer.requests().size(), 2u);
  ASSERT_EQ(llm_calls.size(), 2u);
  EXPECT_EQ(llm_calls[0].phase, "agent_loop");
  EXPECT_EQ(llm_calls[0].status, style.overflow.status);
  EXPECT_EQ(llm_calls[1].phase, "agent_loop_context_retry");
  EXPECT_EQ(llm_calls[1].iteration, 1u);
  EXPECT_EQ(llm_calls[1].attempt, 1u);
  EXPECT_EQ(runtime_names(), (std::vector<std::string>{"iteration_start", "context_overflow_retry", "final_delivery"}));
}

TEST_P(LoopTest, ToolsRunTogetherUnlessOneActsOnTheField) {
  for (const char* name : {"a", "b", "c"}) registry->register_tool(std::make_shared<StubTool>(name, activity, true));
  registry->register_tool(std::make_shared<StubTool>("text_field", activity, false));
  peer.script({reply(calls({{"a", json::object()}, {"b", json::object()}, {"c", json::object()}})), reply(text("ok"))});
  ASSERT_TRUE(run_loop().ok());
  EXPECT_EQ(activity->peak, 3);
  // All three started before any of them ended.
  ASSERT_EQ(activity->order.size(), 6u);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(activity->order[i].starts_with("start ")) << ::testing::PrintToString(activity->order);

  activity->peak = 0;
  activity->order.clear();
  activity->open();
  conversation.resize(2);
  peer.script({reply(calls({{"a", json::object()}, {"text_field", json::object()}, {"b", json::object()}})),
               reply(text("ok"))});
  ASSERT_TRUE(run_loop().ok());
  EXPECT_EQ(activity->peak, 1);
  EXPECT_EQ(activity->order,
            (std::vector<std::string>{"start a", "end a", "start text_field", "end text_field", "start b", "end b"}));
}

// Call arguments that are not JSON: a chat-completions call is dropped (and
// an array content read as no text, so the reply is blank and nudged), a
// Responses call runs with empty arguments.
struct LoopMalformed : LoopTest {};
INSTANTIATE_TEST_SUITE_P(Styles, LoopMalformed, ::testing::Values(kStyles[0], kStyles[3]), style_name);

TEST_P(LoopMalformed, ArgumentsThatAreNotJson) {
  const bool responses = style.provider == "openai";
  json bad;
  if (responses) {
    bad = json::parse(testing::ModelPeer::responses_calls_answer({{"echo", json::object()}}));
    bad["output"][1]["arguments"] = "{not json";
  } else {
    bad = json::parse(chat_calls({{"echo", json::object()}}, ""));
    bad["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"] = "{not json";
    bad["choices"][0]["message"]["content"] = json::array({{{"type", "text"}, {"text", "unread"}}});
  }
  peer.script({reply(bad.dump()), reply(text("ok"))});
  auto out = run_loop();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "ok");
  ASSERT_EQ(peer.requests().size(), 2u);
  if (responses) {
    EXPECT_EQ(usage.tool_calls, 1u);
    EXPECT_EQ(carried_results(body(1)), std::vector<std::string>{"echo output {}"});
    EXPECT_EQ(runtime_names(), (std::vector<std::string>{"iteration_start", "iteration_start", "final_delivery"}));
  } else {
    EXPECT_EQ(usage.tool_calls, 0u);
    EXPECT_TRUE(carried_results(body(1)).empty());
    EXPECT_EQ(runtime_names(), (std::vector<std::string>{"iteration_start", "empty_response_retry", "iteration_start",
                                                         "final_delivery"}));
  }
}

// What does not depend on the request style runs once, in chat form.
struct LoopOnce : LoopTest {};
INSTANTIATE_TEST_SUITE_P(Chat, LoopOnce, ::testing::Values(kStyles[3]), style_name);

TEST_P(LoopOnce, SlowToolTimesOut) {
  tool_limit = 100ms;
  peer.script({reply(calls({{"echo", {{"slow", true}}}})), reply(text("ok"))});
  ASSERT_TRUE(run_loop().ok());
  EXPECT_EQ(peer.requests().at(1).json()["messages"].back()["content"], "Error: Tool 'echo' timed out after 0s");
}

TEST_P(LoopOnce, CancelledRunsEndWithoutText) {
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
TEST_P(LoopOnce, CancelDuringTheModelWaitEndsTheRunAtOnce) {
  PeerReply held{.body = text("too late")};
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
  EXPECT_EQ(runtime_names(),
            (std::vector<std::string>{"iteration_start", "cancelled_during_llm_wait", "cancelled_before_iteration"}));
  EXPECT_TRUE(llm_calls.empty());  // the abandoned attempt never finished
  EXPECT_EQ(events.back()["status"], "cancelled");
}

// The same with the answer stalled half-way through its body: the cancel
// flag reaches the transfer while it reads.
TEST_P(LoopOnce, CancelWhileTheBodyStallsEndsTheRunAtOnce) {
  PeerReply held{.body = text("too late, and long enough to be cut " + std::string(2000, '.'))};
  held.hang_after_body_bytes = 40;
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
  EXPECT_EQ(peer.requests().size(), 1u);  // no retry after the cancel
  EXPECT_EQ(runtime_names(),
            (std::vector<std::string>{"iteration_start", "cancelled_during_llm_wait", "cancelled_before_iteration"}));
  ASSERT_EQ(runtime_events.size(), 3u);
  EXPECT_EQ(runtime_events[1].message, "Agent LLM request cancelled");
  EXPECT_TRUE(llm_calls.empty());
  EXPECT_EQ(events.back()["status"], "cancelled");
}

// A cancel during the wait before the next attempt ends the run at once:
// the wait is not slept out and no further attempt is made.
TEST_P(LoopOnce, CancelDuringARetryWaitEndsTheRunAtOnce) {
  peer.set_default(error_reply(503, "busy"));
  std::atomic<int> waits{0};
  model.sleep = [&waits](std::chrono::milliseconds) -> Task<void> {
    ++waits;
    co_await sleep_for(30s);
  };
  std::thread canceller([&] {
    peer.wait_for_requests(1);
    while (waits.load() == 0) std::this_thread::sleep_for(5ms);
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = run_loop();
  canceller.join();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(out->text, "");
  EXPECT_EQ(out->output_mode, AgentOutputMode::notify);
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(waits.load(), 1);
  ASSERT_EQ(llm_calls.size(), 1u);
  EXPECT_EQ(llm_calls[0].status, 503);
  EXPECT_EQ(runtime_names(),
            (std::vector<std::string>{"iteration_start", "cancelled_during_llm_wait", "cancelled_before_iteration"}));
  EXPECT_EQ(event_kinds(),
            (std::vector<std::string>{"iteration_start", "status:thinking", "status:retrying", "status:cancelled"}));
}

}  // namespace
}  // namespace dovize::agent
