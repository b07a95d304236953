// What sets Zhipu, MiniMax, MiMo, Qwen and Kimi apart from the common
// chat-completions call: per-model members, Zhipu's rounded temperature,
// MiniMax's address rule and business checks, the alias ids.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/correction/flow.hpp"
#include "ai/correction/support.hpp"
#include "ai/providers/providers.hpp"
#include "core/log.hpp"
#include "peers/model_peer.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;
using testing::ModelDialect;
using testing::ModelPeer;
using testing::ModelReply;
using namespace testing_support;
using P = CorrectorProvider;

// Each test gets its own runtime and chat-completions peer, and sends real requests to that peer
// through the provider lookup. The provider registry and the log level are shared by the whole
// process, so SetUp puts both into a known state first.
class ChatVendors : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_correction_providers();
    // At debug level, a payload line at that severity missing from a capture was really not
    // written, and not just filtered out.
    log::set_level(log::Level::debug);
  }
  ProviderResult call(const CorrectionRequest& r, const std::string& text = "said") {
    return run_task(rt, call_correction_provider(r, text));
  }
  // Returns the body the peer received for this call. The request is read after the call has
  // finished, so the last entry in the peer's list is the one just sent.
  json sent_body(P provider, const std::string& model, bool function_call = false, float temperature = 0.1f) {
    auto r = peer_request(provider, peer.url("/v1"), model, function_call);
    r.temperature = temperature;
    auto out = call(r);
    EXPECT_TRUE(out) << out.error();
    return peer.requests().back().json();
  }
  Runtime rt{2};
  ModelPeer peer{ModelDialect::chat_completions};
};

TEST_F(ChatVendors, ZhipuTemperatureAndBody) {
  // Rounding goes to one decimal and works on the float's real value. 0.15f lies slightly above
  // 0.15 and gives 0.2, while 0.35f lies slightly below 0.35 and gives 0.3. 0.25 and 0.75 are
  // exact ties and go to the even digit, 0.2 and 0.8.
  const std::pair<float, const char*> temperatures[] = {{0.1f, "0.1"},  {0.15f, "0.2"}, {0.35f, "0.3"},
                                                        {0.25f, "0.2"}, {0.75f, "0.8"}, {1.0f, "1.0"}};
  for (const auto& [t, text] : temperatures) {
    SCOPED_TRACE(text);
    // The text is compared because 1.0 must stay a floating-point number and not be written as 1.
    EXPECT_EQ(zhipu_temperature(t).dump(), text);
  }
  // JSON has no infinity, so the value becomes null.
  EXPECT_TRUE(zhipu_temperature(std::numeric_limits<float>::infinity()).is_null());
  const json body = sent_body(P::zhipu, "glm-5", true, 0.15f);
  EXPECT_EQ(body["temperature"].dump(), "0.2");
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_TRUE(body["messages"][0]["content"].is_string());
  // The path is appended to the Zhipu endpoint as it stands: a trailing slash leads to a double
  // slash, and an endpoint that already holds the path gets it twice. MiniMax below drops the
  // trailing slash instead.
  auto r = peer_request(P::zhipu, peer.url("/api/paas/v4/"), "glm-5");
  ASSERT_TRUE(call(r));
  EXPECT_EQ(peer.requests().back().target, "/api/paas/v4//chat/completions");
  r.settings.endpoint = peer.url("/v4/chat/completions");
  ASSERT_TRUE(call(r));
  EXPECT_EQ(peer.requests().back().target, "/v4/chat/completions/chat/completions");
}

TEST_F(ChatVendors, ZhipuUnreadableJsonNamesLineAndColumn) {
  ModelReply ok;
  ok.body = "OK";
  peer.script({ok});
  auto r = call(peer_request(P::zhipu, peer.url("/v4"), "glm-5"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to parse Zhipu response JSON: ")) << r.error();
  EXPECT_NE(r.error().find("line 1, column 1"), std::string::npos) << r.error();
}

TEST_F(ChatVendors, MiniMaxModelsAndTemperature) {
  // The model name is trimmed and compared without letter case, but as a whole: a suffix such as
  // "-pro", or a blank in place of the hyphen, no longer matches and sends no thinking member.
  for (const char* model : {"MiniMax-M3", " minimax-m3 ", "MINIMAX-M3"}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(sent_body(P::minimax, model)["thinking"], (json{{"type", "disabled"}}));
  }
  for (const char* model : {"minimax-m3-pro", "MiniMax-M2.5", "minimax m3"}) {
    SCOPED_TRACE(model);
    EXPECT_FALSE(sent_body(P::minimax, model).contains("thinking"));
  }
  // The temperature is clamped to the range 0 to 2, so 2.5 is sent as 2.0 and -1 as 0.0.
  EXPECT_EQ(sent_body(P::minimax, "m", false, 2.5f)["temperature"].dump(), "2.0");
  EXPECT_EQ(sent_body(P::minimax, "m", false, -1.0f)["temperature"].dump(), "0.0");
  const json body = sent_body(P::minimax_token_plan, "m", false);
  EXPECT_EQ(body["max_completion_tokens"], 4096);
  EXPECT_FALSE(body.contains("max_tokens"));

  // Both ids: the same request and the same lines.
  std::vector<std::string> lines[2];
  std::string bodies[2];
  int i = 0;
  for (P id : {P::minimax, P::minimax_token_plan}) {
    // A new capture per pass keeps the lines of the two ids apart. They must be read before the
    // capture goes out of scope, and the index moves on only once both arrays are filled.
    log::ScopedCapture capture;
    ASSERT_TRUE(call(peer_request(id, peer.url("/v1/"), "MiniMax-M3")));
    lines[i] = capture.lines();
    bodies[i++] = peer.requests().back().body;
    EXPECT_EQ(peer.requests().back().target, "/v1/chat/completions");
  }
  EXPECT_EQ(bodies[0], bodies[1]);
  // Equal lines mean that neither the provider id in use nor a value that changes between runs,
  // such as an elapsed time, may appear in the log text.
  EXPECT_EQ(lines[0], lines[1]);
}

TEST_F(ChatVendors, MiniMaxBusinessChecks) {
  const std::string good = R"("choices":[{"message":{"content":"fine"}}])";
  struct Case {
    std::string body;
    std::string error;  // empty: the call succeeds
  };
  // Each body also holds usable text, so an error row proves that the checks outrank the content.
  // Only a non-zero integer status_code fails the call; "1004" as a string and 1.5 are ignored.
  // Likewise output_sensitive must be the boolean true. The error member is reported ahead of
  // base_resp, and a missing status_msg reads as "unknown error".
  const Case cases[] = {
      {R"({"base_resp":{"status_code":1004},)" + good + "}", "MiniMax API error (code 1004): unknown error"},
      {R"({"base_resp":{"status_code":2013,"status_msg":"invalid params"},)" + good + "}",
       "MiniMax API error (code 2013): invalid params"},
      {R"({"base_resp":{"status_code":0,"status_msg":"success"},)" + good + "}", ""},
      {R"({"base_resp":{"status_code":"1004"},)" + good + "}", ""},
      {R"({"base_resp":{"status_code":1.5},)" + good + "}", ""},
      {R"({"output_sensitive":true,)" + good + "}", "MiniMax content filtered (output_sensitive)"},
      {R"({"output_sensitive":"true",)" + good + "}", ""},
      {R"({"error":{"code":1},"base_resp":{"status_code":1004},)" + good + "}",
       R"(MiniMax API returned error: {"code":1})"},
  };
  ModelPeer minimax{ModelDialect::minimax};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ModelReply reply;
    reply.body = c.body;
    // One reply is scripted for the one call that follows, which keeps rows from using each
    // other's bodies.
    minimax.script({reply});
    auto r = call(peer_request(P::minimax, minimax.url("/v1"), "m"));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, "fine");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(ChatVendors, MiMoQwenKimiModelRules) {
  // MiMo: every model without thinking, both ids alike, no payload lines.
  for (const char* model : {"mimo-v2.5", "mimo-reasoner"}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(sent_body(P::mimo, model)["thinking"], (json{{"type", "disabled"}}));
  }
  std::vector<std::string> lines[2];
  std::string bodies[2];
  int i = 0;
  for (P id : {P::mimo, P::mimo_token_plan}) {
    log::ScopedCapture capture;
    ASSERT_TRUE(call(peer_request(id, peer.url("/v1"), "mimo-v2.5", false)));
    lines[i] = capture.lines();
    bodies[i++] = peer.requests().back().body;
  }
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(lines[0], lines[1]);
  // The request line may stand anywhere among the captured lines, so a flag records that it was
  // seen. Its text must show the full address with the appended path, and the function_call value
  // passed above.
  bool request_line = false;
  for (const auto& l : lines[0]) {
    EXPECT_EQ(l.find("[AI] MiMo request payload"), std::string::npos);
    EXPECT_EQ(l.find("[AI] MiMo response body"), std::string::npos);
    if (l.find("[AI] MiMo request to " + peer.url("/v1/chat/completions") +
               " with model mimo-v2.5, function_call=false") != std::string::npos)
      request_line = true;
  }
  EXPECT_TRUE(request_line);

  // Qwen: Qwen3 ids only, letter case counting.
  EXPECT_EQ(sent_body(P::qwen, "qwen3.6-flash")["enable_thinking"], false);
  // "qwen3" may stand anywhere in the name, so a prefix such as "my-" still matches.
  EXPECT_EQ(sent_body(P::qwen, "my-qwen3-max", true)["enable_thinking"], false);
  EXPECT_FALSE(sent_body(P::qwen, "Qwen3-max").contains("enable_thinking"));
  EXPECT_FALSE(sent_body(P::qwen, "qwen-plus").contains("enable_thinking"));

  // Kimi: K2.5 and K2.6 run at 0.6 without thinking.
  for (const char* model : {"kimi-k2.6", "moonshot/kimi-k2.5-preview"}) {
    SCOPED_TRACE(model);
    const json body = sent_body(P::kimi, model);
    // The temperature is a float widened to double when written, so 0.6 appears with the digits of
    // its nearest float. The 0.1 passed in is replaced for these models but kept for the others,
    // where it prints as 0.10000000149011612.
    EXPECT_EQ(body["temperature"].dump(), "0.6000000238418579");
    EXPECT_EQ(body["thinking"], (json{{"type", "disabled"}}));
    EXPECT_TRUE(body["messages"][0]["content"].is_string());
  }
  // An upper-case K in the version is enough to miss the rule, so the match counts letter case.
  for (const char* model : {"kimi-K2.6", "moonshot-v1-8k"}) {
    SCOPED_TRACE(model);
    const json body = sent_body(P::kimi, model);
    EXPECT_EQ(body["temperature"].dump(), "0.10000000149011612");
    EXPECT_FALSE(body.contains("thinking"));
  }
}

TEST_F(ChatVendors, EmptyKeysAndTimeOutTexts) {
  for (P id : {P::zhipu, P::minimax, P::mimo, P::qwen, P::kimi}) {
    SCOPED_TRACE(std::string(provider_id(id)));
    auto r = peer_request(id, peer.url("/v1"), "m");
    // An empty key does not stop the call: the request is sent and the header is still present.
    r.settings.api_key = "";
    ASSERT_TRUE(call(r));
    // "Bearer " with nothing after it (the peer's parser drops the trailing blank).
    EXPECT_EQ(peer.requests().back().header("Authorization"), "Bearer");
  }
  ModelReply held;
  // The peer holds back the response head for 2.5 seconds against a limit of 1 second, so the
  // timeout comes first with a margin of 1.5 seconds. The limit set in the request is also the
  // number shown in the error text.
  held.delay_before_head = std::chrono::milliseconds(2500);
  peer.script({held});
  auto r = peer_request(P::kimi, peer.url("/v1"), "m");
  r.timeout_secs = 1;
  auto out = call(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Kimi API timeout after 1s");
}

}  // namespace
}  // namespace dovize::ai
