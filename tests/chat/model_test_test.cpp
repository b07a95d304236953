// The voice assistant's model test against loopback model peers.
#include "chat/model_test.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "ai/correction/request.hpp"
#include "core/log.hpp"
#include "core/error_text.hpp"
#include "ai/common/provider_errors.hpp"
#include "core/json/record.hpp"
#include "peers/loopback_server.hpp"
#include "peers/model_peer.hpp"
#include "support/temp_dir.hpp"

namespace dovize::chat {
namespace {

using njson = nlohmann::json;
using testing::ModelDialect;
using testing::ModelPeer;
using testing::ModelReply;

// Takes just the "ai" section and wraps it into a whole config: "{}" becomes {"ai":{}}. Text that
// does not parse fails the test but still returns a default config, since a function with a result
// cannot stop the test by an ASSERT.
config::AppConfig settings(const std::string& ai) {
  auto parsed = json::from_text<config::AppConfig>(R"({"ai":)" + ai + "}");
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  return parsed.ok() ? *parsed : config::AppConfig{};
}

// The assistant set to one provider whose endpoint is `endpoint`.
config::AppConfig assistant(const std::string& provider, const std::string& endpoint, const std::string& model,
                            const std::string& extra = "") {
  njson ai = {{"input_assistant", {{"provider", provider}}},
              {"providers",
               {{provider, {{"enabled", true}, {"api_key", "sk-test"}, {"endpoint", endpoint}, {"model", model}}}}}};
  // The extra keys are merged over the provider's entry, so a key given in both places takes the
  // value from `extra`.
  if (!extra.empty()) ai["providers"][provider].update(njson::parse(extra));
  return settings(ai.dump());
}

// Counts lines, not occurrences: a line that holds the needle twice adds one.
int count_lines(const log::ScopedCapture& capture, const std::string& needle) {
  int n = 0;
  for (const auto& l : capture.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

std::string chat_reply(const std::string& content, const njson& usage = njson()) {
  njson answer = {
      {"choices", njson::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}};
  // Without usage the key is left out altogether, not written as null, as from a server that
  // reports no counts.
  if (!usage.is_null()) answer["usage"] = usage;
  return answer.dump();
}

ModelReply body(std::string text, unsigned status = 200) {
  ModelReply r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

// Runs the model test on a real runtime and waits for its end, so the tests can treat it as a
// plain call. The home is declared before the runtime: it is in place when the runtime starts, and
// goes away only after the runtime has been destroyed.
class AiChatTest : public ::testing::Test {
 protected:
  // The tests count log lines and search them for the key, so the level is lowered to let the
  // debug lines through as well.
  void SetUp() override { log::set_level(log::Level::debug); }
  Result<std::string> run(config::AppConfig s, std::string context = "selected words",
                          std::string question = "make it shorter", AiChatTestState state = {}) {
    auto handle = rt.spawn(test_ai_chat(std::move(s), std::move(context), std::move(question), std::move(state)));
    auto outcome = handle.join(std::chrono::seconds(90));
    // There are two layers to unpack: the outer one is empty when the task did not end within 90
    // seconds, the inner one holds the test's own result. A timeout gets its own text so that it
    // cannot be taken for an error of the model test.
    if (!outcome) return err("the test did not finish");
    if (!*outcome) return err(outcome->error());
    return std::move(**outcome);
  }
  testing::IsolatedHome home;
  Runtime rt{2};
};

TEST_F(AiChatTest, SettingsThatCannotRunATest) {
  const std::string no_model =
      "No AI model is configured. Configure and enable a model provider in Intelligence "
      "settings first";
  struct Case {
    std::string ai;
    std::string want;
  };
  // The rows also fix which complaint comes first. The unsupported provider has no key either, yet
  // is told that it is unsupported; deepseek with a blank model is asked for the model before any
  // request is made. A missing, blank, "none" or disabled provider gets one common message.
  const Case cases[] = {
      {R"({})", no_model},
      {R"({"input_assistant":{"provider":"none"},"providers":{"deepseek":{"enabled":true,"api_key":"k"}}})", no_model},
      {R"({"input_assistant":{"provider":"   "}})", no_model},
      {R"({"input_assistant":{"provider":"kimi"},"providers":{"kimi":{"enabled":false,"api_key":"k"}}})", no_model},
      {R"({"input_assistant":{"provider":"darovorurevu"},"providers":{"darovorurevu":{"enabled":true}}})",
       "This provider does not support ZI Vavev. Switch to another model provider in Intelligence settings"},
      {R"({"input_assistant":{"provider":"deepseek","model":"  "},"providers":{"deepseek":{"enabled":true,"api_key":"k"}}})",
       "Configure the " + ai::provider_display_name("deepseek") + " model in Intelligence settings first"},
      {R"({"input_assistant":{"provider":"deepseek"},"providers":{"deepseek":{"enabled":true,"model":"m"}}})",
       "请先在「智能」页面配置" + ai::provider_display_name("deepseek") + "的 API Key"},
      {R"({"input_assistant":{"provider":"local_codex"},"providers":{"local_codex":{"enabled":true}}})",
       "请先在「智能」页面配置" + ai::provider_display_name("local_codex") + "的 API Key"},
      {R"({"input_assistant":{"provider":"dovize_member"},"providers":{}})",
       "请先在「智能」页面配置" + ai::provider_display_name("dovize_member") + "的 API Key"},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the counts below from including lines of the case before.
    log::ScopedCapture capture;
    auto got = run(settings(c.ai));
    ASSERT_FALSE(got.ok()) << c.ai;
    EXPECT_EQ(got.error(), c.want) << c.ai;
    // The model is filled in and logged before the missing key is noticed, so the log names the
    // default model even though the test is refused. The line tells whether a key exists, not what
    // it is.
    if (c.ai.find("local_codex") != std::string::npos) {
      EXPECT_EQ(count_lines(capture, "[Test AI Chat] Model: gpt-5.5:low, Endpoint: , API Key exists: false"), 1);
    }
    // The member provider has no entry at all in these settings, and still gets past the check for
    // an enabled provider to a default model.
    if (c.ai.find("dovize_member") != std::string::npos) {
      EXPECT_EQ(count_lines(capture, "[Test AI Chat] Model: dovize-advanced, "), 1);
    }
  }
}

TEST_F(AiChatTest, TheReportAndTheRequest) {
  ModelPeer peer(ModelDialect::chat_completions);
  // The answer is padded with newlines and spaces, which must be gone from the report and from the
  // logged length.
  peer.set_default(body(chat_reply("\n\n  Shorter words.  \n\n",
                                   {{"prompt_tokens", 30}, {"completion_tokens", 4}, {"total_tokens", 34}})));
  log::ScopedCapture capture;
  auto report = run(assistant("deepseek", peer.url("/v1"), "deepseek-chat"), "selected words", "make it shorter",
                    {std::nullopt, {}});
  ASSERT_TRUE(report.ok()) << report.error();
  // Only the elapsed time is left open. The dots, bars and brackets of the report are escaped,
  // since they have a meaning of their own in a regular expression.
  const std::regex shape(
      "✅ 测试成功！\n\n提供商：deepseek\n模型：deepseek-chat\n\n上下文：selected words\n\n问题/指令：make it "
      "shorter\n\nAI 回复：Shorter words\\.\n\n⏱️ 耗时：[0-9]+\\.[0-9]{2}秒 \\([0-9]+ms\\)\n\n📊 Token "
      "使用：共 "
      "34 "
      "tokens \\| 输入 30 tokens \\| 输出 4 tokens");
  // regex_match covers the whole report, so any text before or after the expected shape fails too.
  EXPECT_TRUE(std::regex_match(*report, shape)) << *report;

  ASSERT_EQ(peer.requests().size(), 1u);
  const auto got = peer.requests()[0];
  EXPECT_EQ(got.target, "/v1/chat/completions");
  EXPECT_EQ(got.header("Authorization").value_or(""), "Bearer sk-test");
  const njson sent = got.json();
  EXPECT_EQ(sent["model"], "deepseek-chat");
  EXPECT_EQ(sent["temperature"], 0.7);
  const std::string system = sent["messages"][0]["content"].get<std::string>();
  // rfind with position 0 looks only at the start, which makes this a prefix check: the system
  // message may go on after the prompt.
  EXPECT_EQ(system.rfind(kAiChatTestPrompt, 0), 0u) << system;
  // Pins the prompt's length in bytes, so an edit that makes it longer or shorter has to be made
  // here as well.
  EXPECT_EQ(std::string(kAiChatTestPrompt).size(), 688u);
  EXPECT_EQ(sent["messages"][1]["content"], "# Selected Text\nselected words\n\n# User Command\nmake it shorter");
  EXPECT_EQ(count_lines(capture, "[Test AI Chat] Starting test, context length: 14, question length: 15"), 1);
  EXPECT_EQ(count_lines(capture, "[AI Chat] Token usage: prompt=30, completion=4, total=34"), 1);
  // 14 is the length of "Shorter words." after trimming; with its padding the answer has 22
  // characters.
  EXPECT_EQ(count_lines(capture, "[AI Chat] Got response, length: 14"), 1);
  for (const auto& l : capture.lines()) EXPECT_EQ(l.find("sk-test"), std::string::npos) << l;
}

TEST_F(AiChatTest, ContextTemperatureAndUsage) {
  ModelPeer peer(ModelDialect::chat_completions);
  // No total: no token line in the report.
  peer.set_default(body(chat_reply("ok", {{"prompt_tokens", 3}, {"completion_tokens", 1}})));
  struct Case {
    std::string model;
    std::string context;
    double temperature;
    std::string user;
  };
  // The rows differ by small steps. "k2.6" gets 0.6 but "K2.6" gets 0.7, so the match on the model
  // name depends on case. An empty context sends the bare question, while a single space counts as
  // context and gets the headings.
  const Case cases[] = {
      {"vendor/k2.6-chat", "", 0.6, "question"},
      {"vendor/K2.6-chat", " ", 0.7, "# Selected Text\n \n\n# User Command\nquestion"},
      {"vendor/k2.5", "x", 0.6, "# Selected Text\nx\n\n# User Command\nquestion"},
  };
  for (const Case& c : cases) {
    auto report = run(assistant("openrouter", peer.url("/api/v1"), c.model), c.context, "question");
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_EQ(report->find("📊"), std::string::npos) << *report;
    // An empty context is shown by a placeholder in the report; a context of one space is shown as
    // it is.
    EXPECT_NE(report->find(c.context.empty() ? "上下文：(无)\n\n" : "上下文：" + c.context + "\n\n"),
              std::string::npos);
    // The peer is shared by the cases, so the request of the current case is the last one.
    const njson sent = peer.requests().back().json();
    EXPECT_EQ(sent["temperature"], c.temperature) << c.model;
    EXPECT_EQ(sent["messages"][1]["content"], c.user) << c.model;
  }
}

TEST_F(AiChatTest, LocalServersNeedNoKey) {
  ModelPeer peer(ModelDialect::chat_completions);
  peer.set_default(body(chat_reply("local answer")));
  // The entry has no api_key. For the cloud providers that alone ends the test before a request is
  // sent.
  auto s =
      settings(R"({"input_assistant":{"provider":"lm_studio"},"providers":{"lm_studio":{"enabled":true,"endpoint":")" +
               peer.url("/v1") + R"(","model":"qwen-local"}}})");
  auto report = run(s);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_NE(report->find("AI 回复：local answer\n\n"), std::string::npos);
  // The header must be absent altogether, not present with an empty token.
  EXPECT_FALSE(peer.requests().at(0).header("Authorization").has_value());
}

TEST_F(AiChatTest, AnswersThatFail) {
  struct Case {
    std::string provider;
    ModelReply reply;
    std::string want;
  };
  const std::string no_content = "无法提取 AI 回复内容";
  // Several of these answers come with HTTP status 200, so the failure must be found in the body.
  // A status code other than 0 gives the server's message, or "unknown error" when there is none;
  // code 0 still fails when the content was flagged.
  const Case cases[] = {
      {"minimax", body(R"({"base_resp":{"status_code":1004,"status_msg":"login fail"}})"), "login fail"},
      {"minimax", body(R"({"base_resp":{"status_code":2013}})"), "unknown error"},
      {"minimax", body(R"({"base_resp":{"status_code":0},"output_sensitive":true})"),
       "MiniMax content filtered (output_sensitive)"},
      // A floating-point code is not a business error: the empty answer is.
      {"minimax", body(R"({"base_resp":{"status_code":1004.0,"status_msg":"x"}})"), no_content},
      {"claude", body(R"({"content":[{"type":"tool_use","id":"t","name":"n","input":{}}]})"), no_content},
      // The parse text's keyword class.
      {"deepseek", body("not json"), "Failed to read the server response. Please try again"},
  };
  for (const Case& c : cases) {
    ModelPeer peer(c.provider == "claude" ? ModelDialect::responses : ModelDialect::chat_completions);
    peer.set_default(c.reply);
    auto got = run(assistant(c.provider, peer.url("/v1"), "m"));
    ASSERT_FALSE(got.ok()) << c.reply.body;
    EXPECT_EQ(got.error(), c.want) << c.reply.body;
  }
  ModelPeer refused(ModelDialect::chat_completions);
  refused.set_default(body(R"({"error":{"message":"Invalid API key"}})", 401));
  auto got = run(assistant("deepseek", refused.url("/v1"), "m"));
  ASSERT_FALSE(got.ok());
  // The expected text is built by the same functions from the same status and body. What is
  // checked is that a refused request takes this path, not the wording itself.
  EXPECT_EQ(got.error(), dovize::localize_error_message_of(
                             ai::friendly_http_error(401, R"({"error":{"message":"Invalid API key"}})"),
                             "AI request failed. Please try again"));
}

TEST_F(AiChatTest, ReasoningTagsAreStrippedForSomeProvidersOnly) {
  // Both runs get the same answer from the same peer, so only the provider's name can make the
  // difference in the reports.
  ModelPeer peer(ModelDialect::chat_completions);
  peer.set_default(body(chat_reply("<think>hmm</think>The answer")));
  auto stripped = run(assistant("openrouter", peer.url("/api/v1"), "m"));
  ASSERT_TRUE(stripped.ok()) << stripped.error();
  EXPECT_NE(stripped->find("AI 回复：The answer\n\n"), std::string::npos) << *stripped;
  auto kept = run(assistant("deepseek", peer.url("/v1"), "m"));
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_NE(kept->find("AI 回复：<think>hmm</think>The answer\n\n"), std::string::npos) << *kept;
}

TEST_F(AiChatTest, TheFourRequestFamilies) {
  struct Case {
    std::string provider;
    std::string base_path;
    std::string target;
    std::string answer;
  };
  // Each family gets the same answer and the same counts in its own format. The claude row gives
  // no total, yet the report must show 7, the sum of 5 and 2. The gemini row carries the key in
  // the address, which is why the log check below matters most there.
  const Case cases[] = {
      {"claude", "/v1", "/v1/messages",
       R"({"content":[{"type":"text","text":"family answer"}],"usage":{"input_tokens":5,"output_tokens":2}})"},
      {"gemini", "/v1beta", "/v1beta/models/m:generateContent?key=sk-test",
       R"({"candidates":[{"content":{"parts":[{"text":"family answer"}]}}],)"
       R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"totalTokenCount":7}})"},
      {"openai", "/v1", "/v1/responses",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"family answer"}]}],)"
       R"("usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})"},
      {"kimi", "/v1", "/v1/chat/completions",
       R"({"choices":[{"message":{"content":"family answer"}}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})"},
  };
  for (const Case& c : cases) {
    ModelPeer peer;
    peer.set_default(body(c.answer));
    log::ScopedCapture capture;
    auto report = run(assistant(c.provider, peer.url(c.base_path), "m"));
    ASSERT_TRUE(report.ok()) << c.provider << ": " << report.error();
    EXPECT_NE(report->find("AI 回复：family answer\n\n"), std::string::npos) << *report;
    EXPECT_NE(report->find("📊 Token 使用：共 7 tokens | 输入 5 tokens | 输出 2 tokens"), std::string::npos) << *report;
    ASSERT_EQ(peer.requests().size(), 1u) << c.provider;
    EXPECT_EQ(peer.requests()[0].target, c.target);
    // The key never shows in a log line, the query of the Gemini address included.
    for (const auto& l : capture.lines()) EXPECT_EQ(l.find("sk-test"), std::string::npos) << l;
  }
}

TEST_F(AiChatTest, TheSessionTokenGoesOnlyToTheStoredMemberAddress) {
  // Two peers stand for the two addresses: one is named in the settings passed in, the other in
  // the stored state. Each gives its own answer, so the report shows which of them was asked.
  ModelPeer caller_named(ModelDialect::chat_completions);
  ModelPeer stored(ModelDialect::chat_completions);
  caller_named.set_default(body(chat_reply("wrong peer")));
  stored.set_default(body(chat_reply("member answer")));
  auto s = settings(R"({"input_assistant":{"provider":"dovize_member"},"providers":{"dovize_member":{"endpoint":")" +
                    caller_named.origin() + R"("}}})");
  AiChatTestState state;
  state.session_token = "session-token";
  state.member_endpoint = stored.origin();
  auto report = run(s, "", "hi", state);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_NE(report->find("AI 回复：member answer\n\n"), std::string::npos) << *report;
  // Not one request may reach the address from the settings, since any request there could carry
  // the session token along.
  EXPECT_TRUE(caller_named.requests().empty());
  ASSERT_EQ(stored.requests().size(), 1u);
  EXPECT_NE(stored.requests()[0].header("Authorization").value_or("").find("session-token"), std::string::npos);
}

// A server whose first connection is reset before any answer; later ones
// get a fixed chat answer.
class ResetOnceServer {
 public:
  unsigned short port() const { return server_.port(); }
  int connections() const { return connections_; }

 private:
  void serve(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    // The counter is raised after the comparison, so only the first connection sees 0 and is
    // reset.
    if (connections_++ == 0) {
      char buf[64];
      // Waits for the first bytes of the request before closing, so the connection breaks while a
      // request is under way and not while it is being opened.
      socket.read_some(boost::asio::buffer(buf), ec);
      // Lingering switched on with a time of zero makes close() drop the connection with a reset
      // instead of ending it in the normal way.
      socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
      socket.close(ec);
      return;
    }
    std::string in;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(in), "\r\n\r\n", ec);
    const std::string answer = chat_reply("after the reset");
    // The length is taken from the answer itself, and "Connection: close" ends the connection
    // after one answer, so each request needs a new one and the counter equals the number of
    // attempts.
    const std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(answer.size()) + "\r\n\r\n" + answer;
    boost::asio::write(socket, boost::asio::buffer(out), ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }
  // Declared before the server, whose handler uses it: the counter exists before the first
  // connection can come in and outlives the server. It is atomic because the handler and the test
  // may use it from different threads.
  std::atomic<int> connections_{0};
  testing::LoopbackServer server_{[this](boost::asio::ip::tcp::socket& s) { serve(s); }};
};

// Binding to port 0 lets the system choose a free port. The acceptor closes on return, so a
// connection to that port finds no listener and is refused.
unsigned short closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST_F(AiChatTest, ATransportFailureIsTriedOnceMore) {
  ResetOnceServer server;
  log::ScopedCapture capture;
  auto report = run(assistant("deepseek", "http://127.0.0.1:" + std::to_string(server.port()) + "/v1", "m"));
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_NE(report->find("AI 回复：after the reset\n\n"), std::string::npos);
  EXPECT_EQ(count_lines(capture, "[AI Chat] transport_retry provider=deepseek proxy_mode="), 1);
  EXPECT_EQ(count_lines(capture, "[AI Chat] transport_recovered provider=deepseek proxy_mode="), 1);
  // The first attempt was reset and the second was answered; a third connection would mean that
  // the retry does not stop on success.
  EXPECT_EQ(server.connections(), 2);

  log::ScopedCapture second;
  // Nothing listens on this port, so the retry fails as well, and the test must end with an error
  // after that one extra attempt.
  auto failed = run(assistant("deepseek", "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1", "m"));
  ASSERT_FALSE(failed.ok());
  // The message is meant for the user, so the address from the transport error must not show in
  // it, yet it may not be empty either.
  EXPECT_EQ(failed.error().find("127.0.0.1"), std::string::npos) << failed.error();
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(count_lines(second, "[AI Chat] transport_retry"), 1);
  EXPECT_EQ(count_lines(second, "[AI Chat] request_failed_after_retry provider=deepseek"), 1);
}

}  // namespace
}  // namespace dovize::chat
