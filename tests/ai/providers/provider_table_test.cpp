// Every chat-completions correction provider through the dispatcher against
// a loopback peer speaking its vendor's dialect: one row per provider for
// what they share (request target, credential, golden bodies, failures,
// debug lines, the flow's reasoning-tag rule).
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "ai/correction/flow.hpp"
#include "ai/correction/support.hpp"
#include "config/correction_settings.hpp"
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

enum class Credential { bearer, api_key, none };

struct Row {
  P provider;
  const char* id;
  const char* name;  // in error texts
  const char* api;   // before " timeout after", " returned error", " did not return valid text"
  const char* tag;   // in debug lines
  ModelDialect dialect;
  const char* endpoint;  // after the peer's origin
  const char* target;
  Credential credential;
  const char* missing_key;
  const char* missing_endpoint;
  // $MSG: the messages in the content form of the function-call switch;
  // $PLAIN: always plain strings; $TOOLS: the tool members when it is on.
  const char* body;
  bool payload_and_body_lines;
  const char* status;  // as the status line writes 200
  bool strips_reasoning;
  const char* payload_tag = nullptr;  // of the shared payload line; the id when unset
};

constexpr const char* kTemp = "0.10000000149011612";

const Row kRows[] = {
    {P::volcengine, "volcengine", "Volcengine", "Volcengine API", "Volcengine", ModelDialect::volcengine, "/api/v3",
     "/api/v3/chat/completions", Credential::bearer, "Missing Volcengine API Key", nullptr,
     R"({"max_output_tokens":4096,"messages":$MSG,"model":"m-1","reasoning_effort":"minimal","service_tier":"fast","temperature":$T$TOOLS})",
     true, "200 OK", true},
    {P::custom_api, "custom_api", "Custom API", "Custom API", "Custom API", ModelDialect::chat_completions,
     "/gw/chat/completions//", "/gw/chat/completions", Credential::bearer, nullptr, "Missing Custom API URL",
     R"({"max_tokens":4096,"messages":$MSG,"model":"m-1","temperature":$T$TOOLS})", false, "200", true},
    {P::openai_compatible, "openai_compatible", "OpenAI Compatible", "OpenAI Compatible API", "OpenAICompatible",
     ModelDialect::chat_completions, "/v1/", "/v1/chat/completions", Credential::bearer, nullptr, nullptr,
     R"({"max_tokens":4096,"messages":$MSG,"model":"m-1","reasoning_effort":"low","temperature":$T$TOOLS})", true,
     "200 OK", true},
    {P::deepseek, "deepseek", "DeepSeek", "DeepSeek API", "DeepSeek", ModelDialect::chat_completions, "/v1",
     "/v1/chat/completions", Credential::bearer, "Missing DeepSeek API Key", nullptr,
     R"({"max_tokens":4096,"messages":$MSG,"model":"m-1","temperature":$T,"thinking":{"type":"disabled"}$TOOLS})", true,
     "200 OK", false},
    {P::siliconflow, "siliconflow", "SiliconFlow", "SiliconFlow API", "SiliconFlow", ModelDialect::chat_completions,
     "/v1", "/v1/chat/completions", Credential::bearer, nullptr, nullptr,
     R"({"enable_thinking":false,"max_tokens":4096,"messages":$MSG,"model":"m-1","temperature":$T$TOOLS})", false,
     "200 OK", true},
    {P::openrouter, "openrouter", "OpenRouter", "OpenRouter API", "OpenRouter", ModelDialect::chat_completions,
     "/api/v1///", "/api/v1/chat/completions", Credential::bearer, "Missing OpenRouter API Key", nullptr,
     R"({"max_tokens":4096,"messages":$MSG,"model":"m-1","reasoning":{"effort":"none"},"temperature":$T$TOOLS})", false,
     "200 OK", true},
    {P::azure_openai, "azure_openai", "Azure OpenAI", "Azure OpenAI API", "Azure OpenAI", ModelDialect::azure, "/",
     "/openai/deployments/m-1/chat/completions?api-version=2024-12-01-preview", Credential::api_key,
     "Missing Azure OpenAI API Key", "Missing Azure OpenAI Endpoint",
     R"({"max_tokens":4096,"messages":$MSG,"temperature":$T$TOOLS})", false, "200 OK", false},
    {P::ollama, "ollama", "Ollama", "Ollama API", "Ollama", ModelDialect::ollama, "", "/api/chat", Credential::none,
     nullptr, nullptr,
     R"({"messages":$PLAIN,"model":"m-1","options":{"num_predict":4096,"temperature":$T},"stream":false,"think":false$TOOLS})",
     true, "200 OK", true},
    {P::lm_studio, "lm_studio", "LM Studio", "LM Studio API", "LM Studio", ModelDialect::chat_completions, "/v1",
     "/v1/chat/completions", Credential::bearer, nullptr, nullptr,
     R"({"max_tokens":4096,"messages":$MSG,"model":"m-1","temperature":$T,"think":false$TOOLS})", false, "200 OK",
     true},
    {P::zhipu, "zhipu", "Zhipu", "Zhipu API", "Zhipu", ModelDialect::chat_completions, "/api/paas/v4",
     "/api/paas/v4/chat/completions", Credential::bearer, "Missing Zhipu API Key", nullptr,
     R"({"messages":$PLAIN,"model":"m-1","temperature":0.1,"thinking":{"type":"disabled"}$AUTO})", true, "200 OK",
     false},
    {P::minimax, "minimax", "MiniMax", "MiniMax API", "MiniMax", ModelDialect::minimax, "/v1/chat/completions/",
     "/v1/chat/completions", Credential::bearer, "Missing MiniMax API Key", nullptr,
     R"({"max_completion_tokens":4096,"messages":$MSG,"model":"m-1","temperature":$T$TOOLS})", true, "200 OK", true},
    {P::minimax_token_plan, "minimax_token_plan", "MiniMax", "MiniMax API", "MiniMax", ModelDialect::minimax, "/v1",
     "/v1/chat/completions", Credential::bearer, "Missing MiniMax API Key", nullptr,
     R"({"max_completion_tokens":4096,"messages":$MSG,"model":"m-1","temperature":$T$TOOLS})", true, "200 OK", true,
     "minimax"},
    {P::mimo, "mimo", "MiMo", "MiMo API", "MiMo", ModelDialect::chat_completions, "/v1", "/v1/chat/completions",
     Credential::bearer, "Missing MiMo API Key", nullptr,
     R"({"max_tokens":4096,"messages":$PLAIN,"model":"m-1","temperature":$T,"thinking":{"type":"disabled"}$AUTO})",
     false, "200 OK", false},
    {P::mimo_token_plan, "mimo_token_plan", "MiMo", "MiMo API", "MiMo", ModelDialect::chat_completions, "/v1",
     "/v1/chat/completions", Credential::bearer, "Missing MiMo API Key", nullptr,
     R"({"max_tokens":4096,"messages":$PLAIN,"model":"m-1","temperature":$T,"thinking":{"type":"disabled"}$AUTO})",
     false, "200 OK", false, "mimo"},
    {P::qwen, "qwen", "Qwen", "Qwen API", "Qwen", ModelDialect::chat_completions, "/compatible-mode/v1/",
     "/compatible-mode/v1//chat/completions", Credential::bearer, "Missing Qwen API Key", nullptr,
     R"({"max_tokens":4096,"messages":$MSG,"model":"m-1","temperature":$T$TOOLS})", true, "200 OK", false},
    {P::kimi, "kimi", "Kimi", "Kimi API", "Kimi", ModelDialect::chat_completions, "/v1", "/v1/chat/completions",
     Credential::bearer, "Missing Kimi API Key", nullptr,
     R"({"max_tokens":4096,"messages":$MSG,"model":"m-1","temperature":$T$TOOLS})", true, "200 OK", false},
};

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string messages(bool parts, bool function_call, const std::string& text) {
  const std::string prompt(function_call ? config::CORRECTOR_SYSTEM_PROMPT : config::VOICE_INPUT_FORMATTER_PROMPT);
  auto content = [&](const std::string& t) {
    return parts ? "[{\"text\":" + json(t).dump() + ",\"type\":\"text\"}]" : json(t).dump();
  };
  return R"([{"content":)" + content(prompt) + R"(,"role":"system"},{"content":)" + content(text) +
         R"(,"role":"user"}])";
}

const std::string kToolMembers =
    R"(,"tool_choice":{"function":{"name":"return_correction"},"type":"function"},"tools":[{"function":{"description":"Return the correction result for the transcription as structured data.","name":"return_correction",)"
    R"("parameters":{"properties":{"reason":{"description":"Optional explanation when status is filtered. Leave empty otherwise.","type":"string"},)"
    R"("status":{"description":"Use ok when the correction succeeds. Use filtered when safety policies prevent modification and the original text must be kept.","enum":["ok","filtered"],"type":"string"},)"
    R"("text":{"description":"The corrected transcription text, or the original text when status is filtered or no change is required.","type":"string"}},)"
    R"("required":["status","text"],"type":"object"}},"type":"function"}])";

std::string golden(const Row& row, bool function_call, const std::string& text) {
  std::string body = row.body;
  replace_all(body, "$MSG", messages(function_call, function_call, text));
  replace_all(body, "$PLAIN", messages(false, function_call, text));
  replace_all(body, "$TOOLS", function_call ? kToolMembers : "");
  // The same tool, left to the model's choice.
  std::string auto_members = kToolMembers;
  replace_all(auto_members, R"("tool_choice":{"function":{"name":"return_correction"},"type":"function"})",
              R"("tool_choice":"auto")");
  replace_all(body, "$AUTO", function_call ? auto_members : "");
  replace_all(body, "$T", kTemp);
  return body;
}

std::string with_names(const Row& row, std::string text) {
  replace_all(text, "{name}", row.name);
  replace_all(text, "{api}", row.api);
  return text;
}

// The debug lines of one provider, each named by its kind, in order.
std::vector<std::string> provider_lines(const Row& row, const log::ScopedCapture& capture) {
  const std::string tag = std::string("[AI] ") + row.tag + " ";
  const std::string shared = std::string("[AI][") + (row.payload_tag ? row.payload_tag : row.id) + "] Request payload:";
  std::vector<std::string> kinds;
  for (const auto& line : capture.lines()) {
    if (line.find(shared) != std::string::npos) {
      kinds.push_back("shared payload");
      continue;
    }
    const auto at = line.find(tag);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + tag.size());
    if (rest.starts_with("request to "))
      kinds.push_back("request");
    else if (rest.starts_with("request payload: "))
      kinds.push_back("payload");
    else if (rest.starts_with("response received, status: "))
      kinds.push_back("status " + rest.substr(27));
    else if (rest.starts_with("response body: "))
      kinds.push_back("body");
    else if (rest.starts_with("thinking mode disabled for model: "))
      kinds.push_back("thinking " + rest.substr(34));
    else
      kinds.push_back(rest);
  }
  return kinds;
}

class ProviderTable : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    reset_correction_providers();
    log::set_level(log::Level::debug);
  }
  const Row& row() const { return GetParam(); }
  CorrectionRequest request(bool function_call = true) const {
    auto r = peer_request(row().provider, peer.origin() + row().endpoint, "m-1", function_call);
    r.settings.reasoning_effort = "low";  // read by the OpenAI-compatible call only
    r.settings.service_tier = "fast";     // read by the Volcengine call only
    return r;
  }
  ProviderResult call(const CorrectionRequest& r, const std::string& text = "said") {
    return run_task(rt, call_correction_provider(r, text));
  }
  Runtime rt{2};
  ModelPeer peer{GetParam().dialect};
};

TEST_P(ProviderTable, RequestsWithAndWithoutTheTool) {
  log::ScopedCapture capture;
  auto on = call(request(true));
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->text, "Corrected by the peer.");
  auto off = call(request(false));
  ASSERT_TRUE(off) << off.error();
  const auto got = peer.requests();
  ASSERT_EQ(got.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "function call on" : "function call off");
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].target, row().target);
    EXPECT_EQ(got[i].header("Content-Type"), "application/json");
    EXPECT_EQ(got[i].body, golden(row(), i == 0, "said"));
    switch (row().credential) {
      case Credential::bearer:
        EXPECT_EQ(got[i].header("Authorization"), std::string("Bearer ") + kSecretKey);
        EXPECT_FALSE(got[i].header("api-key"));
        break;
      case Credential::api_key:
        EXPECT_EQ(got[i].header("api-key"), kSecretKey);
        EXPECT_FALSE(got[i].header("Authorization"));
        break;
      case Credential::none:
        EXPECT_FALSE(got[i].header("Authorization"));
        EXPECT_FALSE(got[i].header("api-key"));
        break;
    }
  }

  std::vector<std::string> once;
  if (row().provider == P::deepseek) once.push_back("thinking m-1");
  once.push_back("request");
  if (row().payload_and_body_lines) once.push_back("payload");
  once.push_back("shared payload");
  once.push_back(std::string("status ") + row().status);
  if (row().payload_and_body_lines) once.push_back("body");
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(provider_lines(row(), capture), twice);
  std::string target = row().target;
  target = target.substr(0, target.find('?'));
  const std::string word = row().provider == P::azure_openai ? "deployment" : "model";
  EXPECT_TRUE(capture.contains(std::string("[AI] ") + row().tag + " request to " + peer.origin() + target + " with " +
                               word + " m-1, function_call=true"));
  EXPECT_TRUE(capture.contains(std::string("[AI] ") + row().tag + " request to " + peer.origin() + target + " with " +
                               word + " m-1, function_call=false"));
  EXPECT_EQ(capture.joined().find(kSecretKey), std::string::npos);
}

TEST_P(ProviderTable, RequiredKeyAndEndpoint) {
  log::ScopedCapture capture;
  auto keyless = request();
  keyless.settings.api_key.reset();
  auto no_key = call(keyless);
  if (row().missing_key) {
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error(), row().missing_key);
    EXPECT_TRUE(peer.requests().empty());
  } else {
    // Without a key the request goes out with no credential header.
    ASSERT_TRUE(no_key) << no_key.error();
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_FALSE(peer.requests()[0].header("Authorization"));
  }
  auto endpointless = request();
  endpointless.settings.endpoint.reset();
  if (row().missing_endpoint) {
    const std::size_t before = peer.requests().size();
    auto no_endpoint = call(endpointless);
    ASSERT_FALSE(no_endpoint);
    EXPECT_EQ(no_endpoint.error(), row().missing_endpoint);
    EXPECT_EQ(peer.requests().size(), before);
  }
  if (row().missing_key || row().missing_endpoint) {
    // Only the requests that went out wrote lines of the provider.
    const auto lines = provider_lines(row(), capture);
    EXPECT_EQ(lines.size(), row().missing_key ? 0u : (row().payload_and_body_lines ? 5u : 3u));
  }
}

TEST_P(ProviderTable, AnswerFailures) {
  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  };
  const std::string filtered_call =
      R"({"choices":[{"message":{"tool_calls":[{"type":"function","function":{"name":"return_correction",)"
      R"("arguments":"{\"status\":\"filtered\",\"reason\":\"unsafe\"}"}}]}}]})";
  const Case cases[] = {
      {200, R"({"error":null,"choices":[{"message":{"content":"x"}}]})", "{api} returned error: null"},
      {200, filtered_call, "{name} content filtered (status=filtered; tool_reason=unsafe; unsafe)"},
      {200, R"({"choices":[{"finish_reason":"content_filter","message":{"content":"x"}}]})",
       "{name} content filtered (finish_reason=content_filter)"},
      {200, R"({"choices":[{"message":{"content":"  "}}]})", "{api} did not return valid text"},
      {401, "", "Authentication failed; check your API key"},
      {429, "", "Too many requests; try again later"},
      {500, R"({"error":{"message":"Upstream down"}})", "Upstream down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ModelReply reply;
    reply.status = c.status;
    reply.body = c.body;
    peer.script({reply});
    auto r = call(request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), with_names(row(), c.error));
  }

  ModelReply broken;
  broken.body = ModelPeer::chat_answer("cut off");
  broken.close_mid_body = true;
  peer.script({broken});
  auto cut = call(request());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with(with_names(row(), "Failed to read {name} response: "))) << cut.error();

  log::ScopedCapture capture;
  ModelReply not_json;
  not_json.body = "<html>";
  peer.script({not_json});
  auto p = call(request());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().starts_with(with_names(row(), "Failed to parse {name} response JSON: "))) << p.error();
  EXPECT_FALSE(capture.contains("response received"));
  EXPECT_FALSE(capture.contains("response body"));
}

TEST_P(ProviderTable, ReasoningTagsAfterTheFlow) {
  ModelReply reply;
  reply.body = ModelPeer::chat_plain_answer("<think>plan the edit</think> Clean text.");
  peer.script({reply});
  auto out = run_task(rt, correct_text(request(), "said"));
  EXPECT_TRUE(out.succeeded);
  EXPECT_EQ(out.text, row().strips_reasoning ? "Clean text." : "<think>plan the edit</think> Clean text.");
  EXPECT_EQ(out.usage, (config::TokenUsage{7, 3, 10, {}}));

  ModelReply down;
  down.status = 500;
  peer.set_default(down);
  auto kept = run_task(rt, correct_text(request(), "said"));
  EXPECT_FALSE(kept.succeeded);
  EXPECT_EQ(kept.text, "said");
}

INSTANTIATE_TEST_SUITE_P(Providers, ProviderTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.id); });

// All rows at once, so that the held heads overlap.
TEST(ProviderTimeouts, HeadHeldPastTheLimit) {
  reset_correction_providers();
  Runtime rt{4};
  std::vector<std::unique_ptr<ModelPeer>> peers;
  std::vector<CorrectionRequest> requests;
  for (const auto& row : kRows) {
    peers.push_back(std::make_unique<ModelPeer>(row.dialect));
    ModelReply held;
    held.delay_before_head = std::chrono::milliseconds(2500);
    peers.back()->script({held});
    auto r = peer_request(row.provider, peers.back()->origin() + row.endpoint, "m-1");
    r.timeout_secs = 1;
    requests.push_back(std::move(r));
  }
  const std::string said = "said";
  std::vector<decltype(rt.spawn(call_correction_provider(requests[0], said)))> handles;
  for (const auto& r : requests) handles.push_back(rt.spawn(call_correction_provider(r, said)));
  for (std::size_t i = 0; i < handles.size(); ++i) {
    SCOPED_TRACE(kRows[i].id);
    auto done = handles[i].join(std::chrono::seconds(30));
    ASSERT_TRUE(done && *done);
    const ProviderResult& result = **done;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), with_names(kRows[i], "{api} timeout after 1s"));
  }
}

}  // namespace
}  // namespace dovize::ai
