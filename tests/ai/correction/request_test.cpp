// Provider checks, the request record, default models and the resolution of
// a provider's request settings.
#include "ai/correction/request.hpp"

#include <gtest/gtest.h>

#include "config/correction_settings.hpp"

namespace dovize::ai {
namespace {

using config::AppConfig;
using P = CorrectorProvider;

// Fills the sections from the outside in, since c.ai has to hold a value before providers and
// correction can be assigned through it. The tests below dereference both without a check and rely
// on this. No single provider gets an entry here, so a test adds the ones it needs.
AppConfig with_providers() {
  AppConfig c;
  c.ai = config::AiConfig{};
  c.ai->providers = config::AiProviders{};
  c.ai->correction = config::AiCorrectionSettings{};
  return c;
}

TEST(ProviderChecks, DisplayNames) {
  // Ids match by exact case: "Ollama" gets the same unknown label as an id nobody defined, while
  // "ollama" has its name. "custom_provider_9" is not unknown; it gets the general label for
  // custom services.
  const std::pair<const char*, const char*> cases[] = {
      {"ollama", "Ollama"},
      {"Ollama", "未知"},
      {"ark_coding", "未知"},
      {"xai", "xAI (Grok)"},
      {"custom_provider_9", "自定义服务商"},
      {"darovorurevu_member", "未知"},
      {"volcengine", "火山引擎"},
      {"codex_oauth", "Codex OAuth"},
      {"dovize_member", "Dovize"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(provider_display_name(id), name) << id;
}

TEST(ProviderChecks, Usability) {
  AppConfig bare;
  EXPECT_FALSE(config::is_provider_usable(bare, "ollama"));
  AppConfig c = with_providers();
  // The sections are there but hold no ollama entry, which gives the same false as the default
  // config above.
  EXPECT_FALSE(config::is_provider_usable(c, "ollama"));
  c.ai->providers->ollama = config::AiProviderConfig{};
  c.ai->providers->ollama->enabled = true;
  EXPECT_TRUE(config::is_provider_usable(c, "ollama"));
  // No entry was added for the member provider, so its usability does not depend on the providers
  // section the way ollama's does.
  EXPECT_TRUE(config::is_provider_usable(c, "dovize_member"));
  config::CustomProvider custom;
  custom.id = "custom_provider_a";
  custom.endpoint = "  ";
  // The vector holds a copy of custom, so the later changes have to go through element 0; changing
  // custom itself would have no effect on c.
  c.ai->providers->custom_providers = std::vector<config::CustomProvider>{custom};
  EXPECT_FALSE(config::is_provider_usable(c, "custom_provider_a"));
  (*c.ai->providers->custom_providers)[0].endpoint = "https://gw/v1";
  EXPECT_TRUE(config::is_provider_usable(c, "custom_provider_a"));  // no key needed
  (*c.ai->providers->custom_providers)[0].enabled = false;
  // Switching the entry off wins over an endpoint that was enough a step before.
  EXPECT_FALSE(config::is_provider_usable(c, "custom_provider_a"));

  // The word none and a blank string both mean that no provider is chosen, so the selection is
  // empty and the run decision is false.
  for (const char* none : {"none", "   "}) {
    c.ai->correction->provider = none;
    EXPECT_FALSE(config::selected_correction_provider(c)) << none;
    EXPECT_FALSE(should_run_ai_correction(c, "keyboard_presshold"));
  }
}

TEST(ProviderChecks, RunDecisionAndMemberRoute) {
  AppConfig c = with_providers();
  c.ai->providers->openai = config::AiProviderConfig{};
  c.ai->providers->openai->api_key = "k";
  c.ai->correction->provider = "openai";
  EXPECT_TRUE(should_run_ai_correction(c, "keyboard_presshold"));
  c.ai->correction->enabled = false;
  EXPECT_FALSE(should_run_ai_correction(c, "keyboard_presshold"));
  // reset() leaves the section's own switch unset, and then legacy.enable_ai_correction decides:
  // unset with legacy false gives no run. Once enabled is true again, the run is allowed although
  // legacy is still false, so the section's switch has precedence.
  c.ai->correction->enabled.reset();
  c.legacy.enable_ai_correction = false;
  EXPECT_FALSE(should_run_ai_correction(c, "keyboard_presshold"));
  c.ai->correction->enabled = true;
  EXPECT_TRUE(should_run_ai_correction(c, "keyboard_presshold"));

  // The switch is still true from the step above, so the two refusals below come from the provider
  // and not from the setting.
  c.ai->correction->provider = "dovize_member";
  c.asr.provider = "dovize_member";
  EXPECT_FALSE(should_run_ai_correction(c, "keyboard_presshold"));         // the member route instead
  EXPECT_FALSE(should_run_ai_correction(c, "keyboard_toggle_assistant"));  // member never runs here
  EXPECT_TRUE(is_member_provider_selected(c));

  // A given id is trimmed and kept, a missing or blank one is replaced by a new one, and a
  // provider other than the member one gets none even when an id is passed in.
  EXPECT_EQ(member_trace_id("dovize_member", std::string("  abc  ")), "abc");
  auto a = member_trace_id("dovize_member", std::nullopt);
  auto b = member_trace_id("dovize_member", std::string(" "));
  ASSERT_TRUE(a && b);
  // The text form of a UUID has 32 hex digits and 4 hyphens, 36 characters. Index 14 is the first
  // character of the third group (8 + 1 + 4 + 1), where the version stands, so '4' means a random
  // UUID.
  EXPECT_EQ(a->size(), 36u);
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(member_trace_id("openai", std::string("x")));
  // Unlike the display name lookup, this one ignores case.
  EXPECT_EQ(assistant_time_budget_secs("CODEX_OAUTH"), 900u);
  EXPECT_EQ(assistant_time_budget_secs("dovize_member"), 900u);
  EXPECT_EQ(assistant_time_budget_secs("claude"), 600u);
}

TEST(CorrectionRequestRecord, BuiltValues) {
  auto on = new_correction_request(P::openai, {}, true);
  // size() counts bytes, so any edit to a prompt's text, even one space, has to be matched by a
  // new number here. The flag picks the prompt: the function-call form has the shorter one.
  EXPECT_EQ(on.system_prompt.size(), 931u);
  EXPECT_EQ(on.system_prompt, config::CORRECTOR_SYSTEM_PROMPT);
  auto off = new_correction_request(P::openai, {}, false);
  EXPECT_EQ(off.system_prompt.size(), 1465u);
  EXPECT_NE(off.system_prompt.back(), '\n');
  EXPECT_EQ(on.timeout_secs, 10u);
  // The f suffix matters: 0.1 as a double is not equal to 0.1f, and EXPECT_EQ compares exactly.
  EXPECT_EQ(on.temperature, 0.1f);
  EXPECT_EQ(on.max_tokens, 4096u);

  // The section's own limits never reach the request.
  AppConfig c = with_providers();
  c.ai->correction->timeout_secs = 99;
  auto settings = resolve_provider_request_settings(c, "openai", P::openai, std::nullopt);
  auto r = new_correction_request(P::openai, settings, true);
  EXPECT_EQ(r.timeout_secs, 10u);
}

TEST(CorrectionRequestRecord, DefaultModels) {
  // The two lookups disagree on the member provider. Resolved request settings follow the first
  // one, as the "dovize-fast" check in ResolvedSettings shows.
  EXPECT_EQ(default_model_for_provider_alt(std::nullopt, P::dovize_member), "dovize-fast");
  EXPECT_EQ(default_model_for_provider(std::nullopt, P::dovize_member), "dovize-advanced");
  EXPECT_EQ(default_model_for_provider_alt(std::nullopt, P::custom_api), "");
  EXPECT_EQ(default_model_for_provider_alt(std::nullopt, P::lm_studio), "");
  EXPECT_EQ(default_model_for_provider_alt(std::nullopt, P::minimax_token_plan), "MiniMax-M3");
  EXPECT_EQ(default_model_for_provider_alt(std::nullopt, P::mimo_token_plan), "mimo-v2.5");
  EXPECT_EQ(default_model_for_provider_alt(std::nullopt, P::local_codex), "gpt-5.5:low");
  EXPECT_EQ(default_model_for_provider_alt(std::nullopt, P::volcengine), "doubao-seed-2-0-lite-260428");
  // A model that is passed in comes back untouched, spaces included.
  EXPECT_EQ(default_model_for_provider_alt(std::string(" mine "), P::openai), " mine ");

  AppConfig c = with_providers();
  c.ai->providers->openai = config::AiProviderConfig{};
  // A blank model counts as unset when settings are resolved, so the provider's default is used
  // instead of three spaces.
  c.ai->providers->openai->model = "   ";
  EXPECT_EQ(resolve_provider_request_settings(c, "openai", P::openai, std::nullopt).model, "gpt-5.4-mini");
  EXPECT_EQ(resolve_provider_request_settings(c, "darovorurevu", P::darovorurevu, std::nullopt).model, "darovorurevu");
}

TEST(CorrectionRequestRecord, ResolvedSettings) {
  AppConfig c = with_providers();
  // A reference into c, so changes made through p are seen by the next resolve call. Assigning a
  // new c.ai or providers after this line would break that link.
  auto& p = *c.ai->providers;
  p.volcengine = config::AiProviderConfig{};
  p.volcengine->service_tier = " fast ";
  p.azure_openai = config::AiProviderConfig{};
  p.azure_openai->api_version = "2025-01-01";
  p.openai = config::AiProviderConfig{};
  p.openai->api_key = "k1";
  p.openai->endpoint = "https://gw/v1";
  auto volc = resolve_provider_request_settings(c, "volcengine", P::volcengine, std::nullopt);
  // The tier is recognised with its outer spaces set aside but handed on as written, so code that
  // sends it still has to trim it.
  EXPECT_EQ(volc.service_tier, " fast ");
  p.volcengine->service_tier = "flex";
  // A tier that is not recognised, such as "flex", is dropped and not passed on.
  EXPECT_FALSE(resolve_provider_request_settings(c, "volcengine", P::volcengine, std::nullopt).service_tier);
  EXPECT_EQ(resolve_provider_request_settings(c, "azure_openai", P::azure_openai, std::nullopt).api_version,
            "2025-01-01");
  EXPECT_FALSE(resolve_provider_request_settings(c, "openai", P::openai, std::nullopt).api_version);
  // The token in the last argument does not replace openai's own key "k1"; for dovize_member
  // below, the same argument becomes the api_key.
  auto openai = resolve_provider_request_settings(c, "openai", P::openai, std::string("token"));
  EXPECT_EQ(openai.api_key, "k1");
  EXPECT_EQ(openai.endpoint, "https://gw/v1");
  auto member = resolve_provider_request_settings(c, "dovize_member", P::dovize_member, std::string("token"));
  EXPECT_EQ(member.api_key, "token");
  EXPECT_EQ(member.model, "dovize-fast");
  // The id string counts beside the enum value: "stepfun" is resolved as openai_compatible, yet it
  // gets "low" with no stepfun entry in the config.
  EXPECT_EQ(resolve_provider_request_settings(c, "stepfun", P::openai_compatible, std::nullopt).reasoning_effort,
            "low");
}

}  // namespace
}  // namespace dovize::ai
