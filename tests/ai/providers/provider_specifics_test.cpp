// What sets single correction providers apart, against loopback peers:
// address rules, per-model members, routes, the aliases of the
// OpenAI-compatible call, Azure's deployment and key, Ollama's counters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/correction/flow.hpp"
#include "ai/correction/support.hpp"
#include "ai/providers/providers.hpp"
#include "config/app_config.hpp"
#include "config/provider_resolution.hpp"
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

// Each test makes its own peer in the dialect it needs, so the fixture holds just the runtime.
// SetUp resets the providers' state and turns on debug logging, which the tests with a
// ScopedCapture read.
class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_correction_providers();
    log::set_level(log::Level::debug);
  }
  ProviderResult call(const CorrectionRequest& r, const std::string& text = "said") {
    return run_task(rt, call_correction_provider(r, text));
  }
  // The request the settings make for a provider id, as a dictation does.
  CorrectionRequest from_settings(const std::string& settings_json, const std::string& id) {
    auto settings = config::app_config_from_str(settings_json);
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this helper must
    // return a request.
    EXPECT_TRUE(settings) << settings.error();
    auto kind = config::parse_ai_provider_id(id);
    EXPECT_TRUE(kind) << kind.error();
    // The id is passed on beside the kind it maps to. Several ids share the kind
    // openai_compatible, and the id is what picks the right settings entry for each. The final
    // true turns function calling on.
    return new_correction_request(*kind, resolve_provider_request_settings(*settings, id, *kind, std::nullopt), true);
  }
  Runtime rt{2};
};

TEST_F(Providers, VolcengineBodyAndAddress) {
  auto r = peer_request(P::volcengine, "https://unused", "m-1", false);
  // The address is never contacted in the first half: the body is built directly by
  // volcengine_correction_body, and no call is made until the peer below.
  const std::pair<std::optional<std::string>, bool> tiers[] = {
      {" fast ", true}, {"fast", true}, {"Fast", false}, {"flex", false}, {std::nullopt, false}};
  // The tier is trimmed but compared with its case, and fast is the one value here that is sent: "
  // fast " goes out as fast, while Fast and flex are left out without an error.
  for (const auto& [tier, sent] : tiers) {
    SCOPED_TRACE(tier.value_or("(none)"));
    r.settings.service_tier = tier;
    r.settings.reasoning_effort = "high";
    const json body = volcengine_correction_body(r, "p", "t");
    EXPECT_EQ(body.contains("service_tier"), sent);
    if (sent) {
      EXPECT_EQ(body["service_tier"], "fast");
    }
    // The request asked for high just above. This provider sends minimal regardless, so the
    // setting does not reach the body.
    EXPECT_EQ(body["reasoning_effort"], "minimal");
    EXPECT_EQ(body["max_output_tokens"], 4096);
    EXPECT_FALSE(body.contains("max_tokens"));
    EXPECT_FALSE(body.contains("tools"));
  }

  ModelPeer peer{ModelDialect::volcengine};
  auto slash = peer_request(P::volcengine, peer.url("/api/v3/"), "m-1");
  ASSERT_TRUE(call(slash));
  // The path is appended to the base as it stands: /api/v3/ plus /chat/completions gives the
  // double slash. The OpenAI-compatible call differs and strips trailing slashes first.
  EXPECT_EQ(peer.requests().at(0).target, "/api/v3//chat/completions");
}

TEST_F(Providers, ResponsesToolIsTheFlatFormOfTheChatTool) {
  const json flat = return_correction_tool();
  const json chat = return_correction_chat_tool();
  // The first 16 characters are the opening brace, the quoted name description, the colon and the
  // opening quote of its value. This pins the serialised order, with description in front.
  EXPECT_EQ(flat.dump().substr(0, 16), R"({"description":")");
  std::vector<std::string> keys;
  for (const auto& [k, v] : flat.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "name", "parameters", "type"}));
  EXPECT_EQ(flat["type"], "function");
  EXPECT_EQ(flat["name"], "return_correction");
  // Description and parameters must equal those of the chat form, where they sit one level down
  // under function. An edit to one tool that is not made in the other fails here.
  EXPECT_EQ(flat["description"], chat["function"]["description"]);
  EXPECT_EQ(flat["parameters"], chat["function"]["parameters"]);
  EXPECT_FALSE(flat.contains("function"));
}

TEST_F(Providers, CustomApiAddressFilterDetailsAndPlainContent) {
  ModelPeer peer{ModelDialect::chat_completions};
  // The custom address is used as given: /v1 arrives as /v1, with no /chat/completions added. A
  // user must therefore configure the full path.
  auto version_only = peer_request(P::custom_api, peer.url("/v1"), "m-1");
  ModelReply plain;
  plain.body = ModelPeer::chat_plain_answer("  Plain answer.  ");
  peer.script({plain});
  auto ok = call(version_only);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->text, "Plain answer.");
  EXPECT_EQ(ok->usage, (config::TokenUsage{7, 3, 10, {}}));
  EXPECT_EQ(peer.requests().at(0).target, "/v1");

  ModelReply filtered;
  // The tool call carries usable text, kept, but its status marks it as filtered, so the call
  // fails and the text is not returned. The status is matched without regard to case.
  filtered.body = R"({"choices":[{"message":{"tool_calls":[{"type":"function","function":{"name":"return_correction",)"
                  R"("arguments":"{\"status\":\"Filtered\",\"reason\":\"status=Filtered\",\"text\":\"kept\"}"}}]}}]})";
  peer.script({filtered});
  auto refused = call(version_only);
  ASSERT_FALSE(refused);
  // The signals are joined with semicolons. Two that differ only in case both stay, and
  // tool_reason repeats the reason word for word, which here begins with status= itself.
  EXPECT_EQ(refused.error(),
            "Custom API content filtered (status=Filtered; status=filtered; tool_reason=status=Filtered)");
  // A refusal part without text leaves no signal.
  ModelReply bare;
  bare.body = R"({"output":[{"type":"message","content":[{"type":"refusal"}]}]})";
  peer.script({bare});
  auto unknown = call(version_only);
  ASSERT_FALSE(unknown);
  // The refusal is still reported as filtered content, not as an empty answer, with a fixed phrase
  // standing in for the absent signal.
  EXPECT_EQ(unknown.error(), "Custom API content filtered (unknown safety signal)");
}

TEST_F(Providers, OpenAiCompatibleAddressesAndReasoningEffort) {
  ModelPeer peer{ModelDialect::chat_completions};
  // Trailing slashes are stripped first, then /chat/completions is added unless the address
  // already ends in it. So /v1/// becomes /v1 and gets the path, while /x/chat/completions/ loses
  // its slash and is left alone.
  const std::pair<const char*, const char*> addresses[] = {
      {"/v1/", "/v1/chat/completions"},
      {"/v1///", "/v1/chat/completions"},
      {"/x/chat/completions/", "/x/chat/completions"},
      {"/v1/chat/completions", "/v1/chat/completions"},
  };
  for (const auto& [endpoint, target] : addresses) {
    auto r = peer_request(P::openai_compatible, peer.url(endpoint), "m-1");
    ASSERT_TRUE(call(r)) << endpoint;
    EXPECT_EQ(peer.requests().back().target, target) << endpoint;
  }
  // The effort goes out with its spelling unchanged, High included. An empty string counts as
  // unset, so the member is left out and not sent blank.
  const std::pair<std::optional<std::string>, const char*> efforts[] = {
      {"High", "High"}, {"minimal", "minimal"}, {"", nullptr}, {std::nullopt, nullptr}};
  for (const auto& [effort, sent] : efforts) {
    auto r = peer_request(P::openai_compatible, peer.url("/v1"), "m-1");
    r.settings.reasoning_effort = effort;
    ASSERT_TRUE(call(r));
    const json body = peer.requests().back().json();
    if (sent) {
      EXPECT_EQ(body["reasoning_effort"], sent);
    } else {
      EXPECT_FALSE(body.contains("reasoning_effort")) << effort.value_or("(none)");
    }
  }

  // Without an endpoint the placeholder base is the address.
  log::ScopedCapture capture;
  auto placeholder = peer_request(P::openai_compatible, "", "m-1");
  placeholder.settings.endpoint.reset();
  // No peer stands behind the placeholder address, so the call is expected to fail and the short
  // limit keeps the wait down. What matters is the address in the log line.
  placeholder.timeout_secs = 1;
  EXPECT_FALSE(call(placeholder));
  EXPECT_TRUE(
      capture.contains("[AI] OpenAICompatible request to https://api.example.com/v1/chat/completions with model m-1, "
                       "function_call=true"));
}

TEST_F(Providers, AliasesAndUserProvidersUseTheirOwnEntries) {
  ModelPeer peer{ModelDialect::chat_completions};
  // The selected provider is xai, but each case asks for its own id, so the id decides. The
  // openai_compatible entry has a path and key of its own: an alias falling back to it would show
  // /generic/v1 and generic-key. json::array keeps the one-element list an array, where plain
  // braces could be read as something else.
  const std::string settings =
      json{{"ai",
            {{"correction", {{"enabled", true}, {"provider", "xai"}}},
             {"providers",
              {{"openai_compatible",
                {{"endpoint", peer.url("/generic/v1")}, {"api_key", "generic-key"}, {"model", "g"}}},
               {"xai", {{"endpoint", peer.url("/xai/v1")}, {"api_key", "xai-key"}, {"model", "grok-x"}}},
               {"stepfun", {{"endpoint", peer.url("/step/v1")}, {"api_key", "step-key"}, {"model", "step-2"}}},
               {"ark_coding", {{"endpoint", peer.url("/coding/v3")}, {"api_key", "ark-key"}, {"model", "ark-m"}}},
               {"custom_providers", json::array({{{"id", "custom_provider_x"},
                                                  {"name", "Mine"},
                                                  {"enabled", true},
                                                  {"endpoint", peer.url("/mine/v1/")},
                                                  {"api_key", "mine-key"},
                                                  {"model", "mine-model"},
                                                  {"reasoning_effort", "medium"}}})}}}}}}
          .dump();
  struct Case {
    const char* id;
    const char* target;
    const char* key;
    const char* model;
    const char* effort;  // null: no member
  };
  // Only the user's own provider has an effort in the settings. The low for stepfun and the
  // minimal for ark_coding are defaults tied to those ids, and xai sends none. The custom endpoint
  // ends in a slash, which is stripped before the path is added.
  const Case cases[] = {
      {"xai", "/xai/v1/chat/completions", "xai-key", "grok-x", nullptr},
      {"stepfun", "/step/v1/chat/completions", "step-key", "step-2", "low"},
      {"ark_coding", "/coding/v3/chat/completions", "ark-key", "ark-m", "minimal"},
      {"custom_provider_x", "/mine/v1/chat/completions", "mine-key", "mine-model", "medium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = from_settings(settings, c.id);
    // All four ids end in the same provider kind; what sets them apart is the settings resolved
    // for each id.
    EXPECT_EQ(r.provider, P::openai_compatible);
    ASSERT_TRUE(call(r));
    const auto got = peer.requests().back();
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.header("Authorization"), std::string("Bearer ") + c.key);
    const json body = got.json();
    EXPECT_EQ(body["model"], c.model);
    if (c.effort) {
      EXPECT_EQ(body["reasoning_effort"], c.effort);
    } else {
      EXPECT_FALSE(body.contains("reasoning_effort"));
    }
  }
}

TEST_F(Providers, DeepSeekThinkingOffForEveryModel) {
  ModelPeer peer{ModelDialect::chat_completions};
  log::ScopedCapture capture;
  for (const char* model : {"deepseek-reasoner", "deepseek-v4-flash", ""}) {
    auto r = peer_request(P::deepseek, peer.url("/v1/chat/completions"), model, false);
    ASSERT_TRUE(call(r));
    const auto got = peer.requests().back();
    // The path is appended even when the base already ends in it, hence the doubled target. The
    // OpenAI-compatible call recognises that ending; this one does not, so its base must stop
    // before the path.
    EXPECT_EQ(got.target, "/v1/chat/completions/chat/completions");
    EXPECT_EQ(got.json()["thinking"], json::parse(R"({"type":"disabled"})"));
    EXPECT_TRUE(capture.contains(std::string("[AI] DeepSeek thinking mode disabled for model: ") + model));
  }
}

TEST_F(Providers, OpenRouterReasoningAndRoutes) {
  ModelPeer peer{ModelDialect::chat_completions};
  // The listed Grok and Gemini names match with or without the vendor prefix and the :free ending
  // shown here, and get a low or minimal effort with the reasoning excluded. Matching respects
  // case: Google/Gemini-3.5-Flash falls through to effort none, as does a model without a rule.
  const std::pair<const char*, const char*> models[] = {
      {"grok-4.5", R"({"effort":"low","exclude":true})"},
      {"x-ai/grok-4.5:free", R"({"effort":"low","exclude":true})"},
      {"google/gemini-3.1-pro-preview-customtools", R"({"effort":"low","exclude":true})"},
      {"google/gemini-3.5-flash:free", R"({"effort":"minimal","exclude":true})"},
      {"Google/Gemini-3.5-Flash", R"({"effort":"none"})"},
      {"openai/gpt-4o-mini", R"({"effort":"none"})"},
  };
  for (const auto& [model, reasoning] : models) {
    SCOPED_TRACE(model);
    auto r = peer_request(P::openrouter, peer.url("/api/v1/chat/completions"), model, false);
    ASSERT_TRUE(call(r));
    const auto got = peer.requests().back();
    EXPECT_EQ(got.target, "/api/v1/chat/completions/chat/completions");
    const json body = got.json();
    EXPECT_EQ(body["reasoning"].dump(), reasoning);
    EXPECT_EQ(body["model"], model);
    EXPECT_FALSE(body.contains("provider"));
    EXPECT_FALSE(body.contains("tools"));
  }

  // Builds the same OpenRouter settings around different stored routes, so a difference in the
  // request's provider member comes from the route alone.
  auto settings_with = [&](const json& routes) {
    return json{{"ai",
                 {{"correction", {{"enabled", true}, {"provider", "openrouter"}}},
                  {"providers",
                   {{"openrouter",
                     {{"endpoint", peer.url("/api/v1")},
                      {"api_key", "or-key"},
                      {"model", "openai/gpt-4o:free"},
                      {"openrouter_routes", routes}}}}}}}}
        .dump();
  };
  // Mode and tag are trimmed, and the mode is read without regard to case: " Prefer " gives an
  // order with fallbacks allowed, only gives a fixed choice without them, and auto adds nothing.
  // Routes are looked up by the full model id, so one stored for openai/gpt-4o does not apply to
  // openai/gpt-4o:free.
  const std::pair<json, const char*> routes[] = {
      {{{"openai/gpt-4o:free", {{"mode", " Prefer "}, {"provider_tag", " openai "}}}},
       R"({"allow_fallbacks":true,"order":["openai"]})"},
      {{{"openai/gpt-4o:free", {{"mode", "only"}, {"provider_tag", "deepinfra/fp8"}}}},
       R"({"allow_fallbacks":false,"only":["deepinfra/fp8"]})"},
      {{{"openai/gpt-4o:free", {{"mode", "auto"}, {"provider_tag", "openai"}}}}, nullptr},
      {{{"openai/gpt-4o", {{"mode", "only"}, {"provider_tag", "openai"}}}}, nullptr},
  };
  for (const auto& [stored, provider] : routes) {
    SCOPED_TRACE(stored.dump());
    auto r = from_settings(settings_with(stored), "openrouter");
    ASSERT_TRUE(call(r));
    const json body = peer.requests().back().json();
    EXPECT_EQ(body["model"], "openai/gpt-4o:free");
    // A null expectation means the provider member must be absent, not present and empty.
    if (provider) {
      EXPECT_EQ(body["provider"].dump(), provider);
    } else {
      EXPECT_FALSE(body.contains("provider"));
    }
  }
}

TEST_F(Providers, AzureDeploymentVersionAndKeyPlacement) {
  ModelPeer peer{ModelDialect::azure};
  const std::string settings = json{{"ai",
                                     {{"correction", {{"enabled", true}, {"provider", "azure_openai"}}},
                                      {"providers",
                                       {{"azure_openai",
                                         {{"endpoint", peer.url("/res//")},
                                          {"api_key", "azure-key"},
                                          {"model", "my-deploy"},
                                          {"api_version", "2025-01-01"}}}}}}}}
                                   .dump();
  log::ScopedCapture capture;
  auto r = from_settings(settings, "azure_openai");
  ASSERT_TRUE(call(r));
  auto got = peer.requests().back();
  // Both slashes after /res are stripped. The model setting is the deployment name and goes into
  // the path, which is why the body has no model member. The version goes into the query.
  EXPECT_EQ(got.target, "/res/openai/deployments/my-deploy/chat/completions?api-version=2025-01-01");
  EXPECT_EQ(got.header("api-key"), "azure-key");
  EXPECT_FALSE(got.header("Authorization"));
  EXPECT_FALSE(got.json().contains("model"));
  // The logged address stops before the query, so the version does not appear in it.
  EXPECT_TRUE(capture.contains("[AI] Azure OpenAI request to " + peer.url("/res") +
                               "/openai/deployments/my-deploy/chat/completions with deployment my-deploy, "
                               "function_call=true"));
  EXPECT_EQ(capture.joined().find("azure-key"), std::string::npos);

  // A redirect within the resource keeps the key; one to another origin
  // drops it.
  ModelPeer elsewhere{ModelDialect::chat_completions};
  ModelReply same;
  // Status 307 asks for the same method and body at the new address. The checks for POST and an
  // equal body below depend on that; a 302 may turn a POST into a GET.
  same.status = 307;
  same.headers = {{"Location", "/moved/chat/completions?api-version=2025-01-01"}};
  ModelReply away;
  away.status = 307;
  away.headers = {{"Location", elsewhere.url("/v1/chat/completions")}};
  peer.script({same, away});
  ASSERT_TRUE(call(r));
  got = peer.requests().back();
  EXPECT_EQ(got.target, "/moved/chat/completions?api-version=2025-01-01");
  EXPECT_EQ(got.header("api-key"), "azure-key");
  auto redirected = call(r);
  ASSERT_TRUE(redirected) << redirected.error();
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].method, "POST");
  EXPECT_FALSE(elsewhere.requests()[0].header("api-key"));
  EXPECT_FALSE(elsewhere.requests()[0].header("Authorization"));
  // Both bodies come from the same request r, so they must match byte for byte even though the key
  // header was dropped on the way.
  EXPECT_EQ(elsewhere.requests()[0].body, got.body);
}

TEST_F(Providers, OllamaUsageAndErrors) {
  ModelPeer peer{ModelDialect::ollama};
  auto r = peer_request(P::ollama, peer.origin(), "llama3.2");
  auto counted = call(r);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->text, "Corrected by the peer.");
  // Prompt, completion and total, with the total as the sum: 12 + 30 = 42.
  EXPECT_EQ(counted->usage, (config::TokenUsage{12, 30, 42, {}}));

  ModelReply usage_only;
  // Without Ollama's own counters the usage object is read instead, and its missing total is
  // filled in as 4 + 6 = 10.
  usage_only.body = R"({"message":{"role":"assistant","content":"From usage."},)"
                    R"("usage":{"prompt_tokens":4,"completion_tokens":6}})";
  ModelReply neither;
  neither.body = ModelPeer::ollama_answer("No counters.", false);
  ModelReply missing_model;
  missing_model.status = 404;
  missing_model.body = R"({"error":"model not found"})";
  peer.script({usage_only, neither, missing_model});
  auto from_usage = call(r);
  ASSERT_TRUE(from_usage) << from_usage.error();
  EXPECT_EQ(from_usage->usage, (config::TokenUsage{4, 6, 10, {}}));
  auto none = call(r);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->text, "No counters.");
  // With neither source the usage stays unset, so a caller can tell unknown from zero.
  EXPECT_FALSE(none->usage);
  auto not_found = call(r);
  ASSERT_FALSE(not_found);
  // The text is chosen by the 404 status; the peer's own model not found is not passed on.
  EXPECT_EQ(not_found.error(), "Endpoint not found; check your configuration");

  // A base with a trailing slash keeps it; the peer knows no such path.
  auto slash = peer_request(P::ollama, peer.url("/"), "llama3.2");
  auto wrong = call(slash);
  ASSERT_FALSE(wrong);
  // The base / plus /api/chat gives the double slash, so an Ollama address must be set without a
  // trailing one.
  EXPECT_EQ(peer.requests().back().target, "//api/chat");
}

TEST_F(Providers, LmStudioSendsAnEmptyModel) {
  ModelPeer peer{ModelDialect::chat_completions};
  auto r = peer_request(P::lm_studio, peer.url("/v1"), "");
  // A missing key does not stop this provider, unlike the signed service, which refuses before
  // sending.
  r.settings.api_key.reset();
  ASSERT_TRUE(call(r));
  const json body = peer.requests().back().json();
  // An empty model is sent as an empty string and the member is not left out.
  EXPECT_EQ(body["model"], "");
  EXPECT_EQ(body["think"], false);
}

}  // namespace
}  // namespace dovize::ai
