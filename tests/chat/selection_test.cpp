/*
 * Checks how resolve_chat_selection combines the settings, an optional session token and the
 * page's choice into one model configuration, or into the message shown to the user. Settings are
 * parsed from JSON text, so defaults for absent fields take part in the result. Error texts are
 * compared in full, and the successful cases cover trimming, lower-casing and the order in which
 * sources are tried.
 */
#include "chat/selection.hpp"

#include <gtest/gtest.h>

#include "ai/correction/request.hpp"
#include "ai/model_wire/endpoints.hpp"

namespace dovize::chat {
namespace {

// A parse error is recorded as a test failure and default settings are returned, so the caller
// never dereferences a failed result.
config::AppConfig settings(const std::string& ai) {
  auto parsed = json::from_text<config::AppConfig>(R"({"ai":)" + ai + "}");
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  return parsed.ok() ? *parsed : config::AppConfig{};
}

// Each entry serves a branch: kimi has a key but is disabled, claude is enabled without a key,
// ollama is enabled without key or model. The padded values check trimming.
const char* kProviders = R"({"providers":{
  "deepseek":{"enabled":true,"api_key":"sk-d"},
  "volcengine":{"enabled":true,"api_key":"ak","service_tier":" fast ","model":"doubao-x"},
  "kimi":{"enabled":false,"api_key":"k"},
  "ollama":{"enabled":true},
  "openrouter":{"enabled":true,"api_key":"or","openrouter_routes":{"openai/gpt-4o-mini":{"mode":"only","provider_tag":"azure"}}},
  "claude":{"enabled":true},
  "local_codex":{"enabled":true}},
  "chat":{"provider":"deepseek","model":" deepseek-chat "}})";

TEST(ChatSelection, Failures) {
  const auto s = settings(kProviders);
  // The selection is filled by position: provider, model, effort, then the older provider and
  // model.
  struct Case {
    ChatSelection sel;
    std::string ai;
    std::string want;
  };
  // A model without a provider, or with a blank one, is an error even though the chat section
  // names deepseek. Only an entirely empty selection falls back to that section.
  const Case cases[] = {
      {{std::nullopt, "m"}, kProviders, "Please select a chat model provider"},
      {{" ", "m"}, kProviders, "Please select a chat model provider"},
      {{}, R"({"chat":{"provider":"  "}})", "Chat model is not configured. Please select a model on the Chat page"},
      {{}, R"({})", "Chat model is not configured. Please select a model on the Chat page"},
      {{}, R"({"chat":{"provider":"none"}})", "Chat model is set to None. Please select a model on the Chat page"},
      {{"kimi"}, kProviders, "Enable Kimi on the Models page first"},
      {{"claude"}, kProviders, "Configure the API key for Claude on the Models page first"},
      {{"dovize_member"},
       kProviders,
       "Please sign in to use the " + ai::provider_display_name("dovize_member") + " model on the Chat page"},
  };
  for (const Case& c : cases) {
    auto got = resolve_chat_selection(settings(c.ai), std::nullopt, c.sel);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error(), c.want);
  }
  // A key of spaces counts as no key.
  auto claude = settings(R"({"providers":{"claude":{"enabled":true,"api_key":"  "}}})");
  EXPECT_EQ(resolve_chat_selection(claude, std::nullopt, {"claude"}).error(),
            "Configure the API key for Claude on the Models page first");
  // The settings hold no endpoint for deepseek, so the one a resolution returns is filled in by
  // the resolver.
  EXPECT_FALSE(s.ai->providers->deepseek->endpoint.has_value());
}

TEST(ChatSelection, Resolutions) {
  const auto s = settings(kProviders);
  // From the chat section: the provider as stored, the model trimmed.
  auto from_settings = resolve_chat_selection(s, std::nullopt, {});
  ASSERT_TRUE(from_settings.ok()) << from_settings.error();
  EXPECT_EQ(*from_settings,
            (ChatModelConfig{"deepseek", std::string(config::provider_endpoints::kDeepSeek), "deepseek-chat", "sk-d",
                             std::nullopt, std::nullopt, std::nullopt, false}));
  // The page's choice: lower-cased provider; the configured model, then the default.
  auto volc = resolve_chat_selection(s, std::nullopt, {" VolcEngine ", std::nullopt, "high"});
  ASSERT_TRUE(volc.ok()) << volc.error();
  EXPECT_EQ(volc->provider, "volcengine");
  EXPECT_EQ(volc->model, "doubao-x");
  EXPECT_EQ(volc->service_tier, "fast");
  EXPECT_EQ(volc->reasoning_effort, std::nullopt);
  // Unlike claude, this provider resolves without a key; with no model chosen or configured, the
  // built-in default is used.
  auto ollama = resolve_chat_selection(s, std::nullopt, {"ollama"});
  ASSERT_TRUE(ollama.ok()) << ollama.error();
  EXPECT_EQ(ollama->model, "llama3.2");
  EXPECT_EQ(ollama->api_key, std::nullopt);
  // Neither the selection nor the settings name a model, yet the route stored for
  // openai/gpt-4o-mini has to be found.
  auto openrouter = resolve_chat_selection(s, std::nullopt, {"openrouter"});
  ASSERT_TRUE(openrouter.ok()) << openrouter.error();
  EXPECT_EQ(openrouter->openrouter_route, (config::OpenRouterRoutePreference{"only", "azure"}));
  // The older pair stands in for a missing chat pair; "codex" is the local coding agent.
  auto codex = resolve_chat_selection(s, std::nullopt, {std::nullopt, std::nullopt, std::nullopt, "Codex", "gpt-5.5"});
  ASSERT_TRUE(codex.ok()) << codex.error();
  EXPECT_EQ(codex->provider, "local_codex");
  EXPECT_TRUE(codex->coding_agent);
  EXPECT_EQ(codex->codex_auth_mode, "system");
  // The member service takes the signed-in session token.
  auto member = resolve_chat_selection(s, std::string(" tok "), {"dovize_member"});
  ASSERT_TRUE(member.ok()) << member.error();
  EXPECT_EQ(member->api_key, "tok");
  EXPECT_EQ(member->endpoint, std::string(ai::member_service_base()));
  EXPECT_EQ(member->model, "dovize-advanced");
}

TEST(ChatSelection, CodingAgentEffortFromTheModelText) {
  const auto s = settings(R"({"providers":{"codex_oauth":{"enabled":true}}})");
  // The text is split at the colon, and the part behind it is trimmed and lower-cased: "gpt-5.5:
  // HIGH " gives model "gpt-5.5" and effort "high".
  auto plain = resolve_chat_selection(s, std::nullopt, {"codex_oauth", "gpt-5.5: HIGH "});
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->model, "gpt-5.5");
  EXPECT_EQ(plain->reasoning_effort, "high");
  EXPECT_TRUE(plain->coding_agent);
  EXPECT_EQ(plain->api_key, std::nullopt);
  EXPECT_EQ(plain->codex_auth_mode, "managed");
  EXPECT_EQ(plain->codex_network, config::default_network_settings());
  // An effort chosen separately wins over the suffix, so "low" gives way to "medium"; a blank one,
  // as in the next case, counts as not chosen and leaves "low".
  auto replaced = resolve_chat_selection(s, std::nullopt, {"codex_oauth", "gpt-5.5:low", " Medium "});
  EXPECT_EQ(replaced->reasoning_effort, "medium");
  auto blank_effort = resolve_chat_selection(s, std::nullopt, {"codex_oauth", "gpt-5.5:low", "  "});
  EXPECT_EQ(blank_effort->reasoning_effort, "low");
  // With nothing before the colon the text is not split: ":low" stays the model and no effort is
  // set.
  auto no_model_part = resolve_chat_selection(s, std::nullopt, {"codex_oauth", ":low"});
  EXPECT_EQ(no_model_part->model, ":low");
  EXPECT_EQ(no_model_part->reasoning_effort, std::nullopt);
  // The network settings of the coding agent come with the selection, each
  // missing value from its default.
  const auto proxied = settings(R"({"providers":{"codex_oauth":{"enabled":true}},)"
                                R"("codex_network":{"proxy_mode":"manual","proxy_url":"http://127.0.0.1:9"}})");
  auto with_proxy = resolve_chat_selection(proxied, std::nullopt, {"codex_oauth"});
  ASSERT_TRUE(with_proxy.ok()) << with_proxy.error();
  EXPECT_EQ(with_proxy->codex_network.proxy_mode, "manual");
  EXPECT_EQ(with_proxy->codex_network.proxy_url, "http://127.0.0.1:9");
  // Setting the mode and the URL does not clear the rest; no_proxy still comes from the defaults.
  EXPECT_EQ(with_proxy->codex_network.no_proxy, config::default_network_settings().no_proxy);
}

}  // namespace
}  // namespace dovize::chat
