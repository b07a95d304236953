/*
 * Maps the provider table and its entry types to stored JSON keys and builds the table of a new
 * document. Each `describe_json` overload serves one type. `default_ai_providers` fills the table
 * mostly through two small helpers, one for services with an address and one for the coding agent.
 * A new provider needs a member in `AiProviders`, a field in its record and, if it has defaults, a
 * line there; without the field its value would be neither read nor saved.
 */
#include "config/ai_providers.hpp"

namespace dovize::config {

const json::Record<OpenRouterRoutePreference>& describe_json(json::Tag<OpenRouterRoutePreference>) {
  using S = OpenRouterRoutePreference;
  // A preference with neither text set is written as an empty object.
  static const json::Record<S> record{"OpenRouterRoutePreference", json::kSectionDefault,
                                      json::field("mode", &S::mode, json::kWriteIfPresent),
                                      json::field("provider_tag", &S::provider_tag, json::kWriteIfPresent)};
  return record;
}

const json::Record<LocalCodexSavedProfile>& describe_json(json::Tag<LocalCodexSavedProfile>) {
  using S = LocalCodexSavedProfile;
  // Not a `json::kSectionDefault` record: `service_tier` is the one field marked
  // `json::kOrDefault`, and the one left out of the output when unset.
  static const json::Record<S> record{
      "LocalCodexSavedProfile", json::field("id", &S::id), json::field("model", &S::model),
      json::field("reasoning_effort", &S::reasoning_effort),
      json::field("service_tier", &S::service_tier, json::kOrDefault, json::kWriteIfPresent)};
  return record;
}

const json::Record<AiProviderConfig>& describe_json(json::Tag<AiProviderConfig>) {
  using S = AiProviderConfig;
  // The first four keys are written even when unset, as null; the rest appear only when set. An
  // entry holding just a model is written with `enabled`, `endpoint` and `api_key` null and no
  // `custom_models` key.
  static const json::Record<S> record{
      "AiProviderConfig",
      json::kSectionDefault,
      json::field("enabled", &S::enabled),
      json::field("endpoint", &S::endpoint),
      json::field("api_key", &S::api_key),
      json::field("model", &S::model),
      json::field("custom_models", &S::custom_models, json::kWriteIfPresent),
      json::field("local_codex_profiles", &S::local_codex_profiles, json::kWriteIfPresent),
      json::field("api_version", &S::api_version, json::kWriteIfPresent),
      json::field("service_tier", &S::service_tier, json::kWriteIfPresent),
      json::field("codex_auth_mode", &S::codex_auth_mode, json::kWriteIfPresent),
      json::field("openrouter_routes", &S::openrouter_routes, json::kWriteIfPresent)};
  return record;
}

const json::Record<DarovorurevuProviderConfig>& describe_json(json::Tag<DarovorurevuProviderConfig>) {
  using S = DarovorurevuProviderConfig;
  static const json::Record<S> record{"DarovorurevuProviderConfig", json::kSectionDefault,
                                      json::field("enabled", &S::enabled), json::field("api_key", &S::api_key)};
  return record;
}

const json::Record<DarovorurevuMemberProviderConfig>& describe_json(json::Tag<DarovorurevuMemberProviderConfig>) {
  using S = DarovorurevuMemberProviderConfig;
  // Serves two table entries, `darovorurevu_member` and `dovize_member`, so a key changed here
  // changes both.
  static const json::Record<S> record{"DarovorurevuMemberProviderConfig", json::kSectionDefault,
                                      json::field("enabled", &S::enabled), json::field("model", &S::model)};
  return record;
}

const json::Record<CustomProvider>& describe_json(json::Tag<CustomProvider>) {
  using S = CustomProvider;
  // `id` is the one field without `json::kOrDefault`; it is what other settings refer to.
  // `reasoning_effort` alone is dropped from the output when unset.
  static const json::Record<S> record{
      "CustomProvider",
      json::field("id", &S::id),
      json::field("name", &S::name, json::kOrDefault),
      json::field("enabled", &S::enabled, json::kOrDefault),
      json::field("endpoint", &S::endpoint, json::kOrDefault),
      json::field("api_key", &S::api_key, json::kOrDefault),
      json::field("model", &S::model, json::kOrDefault),
      json::field("models", &S::models, json::kOrDefault),
      json::field("reasoning_effort", &S::reasoning_effort, json::kOrDefault, json::kWriteIfPresent)};
  return record;
}

const json::Record<AiProviders>& describe_json(json::Tag<AiProviders>) {
  using S = AiProviders;
  // The quoted names are the stored keys: renaming one makes existing documents read as if that
  // entry were missing. `custom_providers` is the one entry omitted when unset.
  static const json::Record<S> record{"AiProviders",
                                      json::kSectionDefault,
                                      json::field("volcengine", &S::volcengine),
                                      json::field("openai", &S::openai),
                                      json::field("xai", &S::xai),
                                      json::field("zhipu", &S::zhipu),
                                      json::field("deepseek", &S::deepseek),
                                      json::field("qwen", &S::qwen),
                                      json::field("kimi", &S::kimi),
                                      json::field("minimax", &S::minimax),
                                      json::field("minimax_token_plan", &S::minimax_token_plan),
                                      json::field("siliconflow", &S::siliconflow),
                                      json::field("mimo", &S::mimo),
                                      json::field("mimo_token_plan", &S::mimo_token_plan),
                                      json::field("ark_coding", &S::ark_coding),
                                      json::field("stepfun", &S::stepfun),
                                      json::field("openai_compatible", &S::openai_compatible),
                                      json::field("openrouter", &S::openrouter),
                                      json::field("ollama", &S::ollama),
                                      json::field("local_codex", &S::local_codex),
                                      json::field("codex_oauth", &S::codex_oauth),
                                      json::field("darovorurevu", &S::darovorurevu),
                                      json::field("darovorurevu_member", &S::darovorurevu_member),
                                      json::field("dovize_member", &S::dovize_member),
                                      json::field("gemini", &S::gemini),
                                      json::field("claude", &S::claude),
                                      json::field("azure_openai", &S::azure_openai),
                                      json::field("custom_api", &S::custom_api),
                                      json::field("lm_studio", &S::lm_studio),
                                      json::field("custom_providers", &S::custom_providers, json::kWriteIfPresent)};
  return record;
}

namespace {

// `enabled` and `api_key` stay unset, so the entry itself does not say whether the provider is on.
AiProviderConfig entry(std::string_view endpoint, std::optional<std::string> model) {
  AiProviderConfig c;
  // An empty address leaves `endpoint` unset instead of storing an empty text.
  if (!endpoint.empty()) c.endpoint = std::string(endpoint);
  c.model = std::move(model);
  return c;
}

AiProviderConfig coding_agent_entry() {
  AiProviderConfig c;
  // Off is stated outright here, unlike in `entry`, which leaves the switch unset. `endpoint` is
  // not set either.
  c.enabled = false;
  c.model = "gpt-5.5:low";
  c.service_tier = "priority";
  return c;
}

}  // namespace

// `azure_openai`, `custom_api` and `custom_providers` are not assigned and stay absent, so a new
// document holds null for the first two and no key for the third.
AiProviders default_ai_providers() {
  namespace e = provider_endpoints;
  AiProviders p;
  p.volcengine = entry(e::kVolcengineArk, "doubao-seed-2-0-lite-260428");
  p.openai = entry(e::kOpenAi, "gpt-5.4-mini");
  p.xai = entry(e::kXai, "grok-4.5");
  p.zhipu = entry(e::kZhipu, "glm-5");
  p.deepseek = entry(e::kDeepSeek, "deepseek-v4-flash");
  p.qwen = entry(e::kQwen, "qwen3.6-flash");
  p.kimi = entry(e::kKimi, "kimi-k2.6");
  // Same address and model as the next line, but separate entries, so each keeps its own API key
  // and switch.
  p.minimax = entry(e::kMiniMax, "MiniMax-M3");
  p.minimax_token_plan = entry(e::kMiniMax, "MiniMax-M3");
  p.siliconflow = entry(e::kSiliconFlow, "deepseek-ai/DeepSeek-V3.2");
  p.mimo = entry(e::kMimo, "mimo-v2.5");
  p.mimo_token_plan = entry(e::kMimoTokenPlan, "mimo-v2.5");
  p.ark_coding = entry(e::kArkCoding, "doubao-seed-2-0-lite");
  p.stepfun = entry(e::kStepFun, "step-3.7-flash");
  // No model is preset for this entry and the next two: `std::nullopt` leaves the field unset, to
  // be written as null.
  p.openai_compatible = entry(e::kOpenAiCompatible, std::nullopt);
  p.openrouter = entry(e::kOpenRouter, std::nullopt);
  p.ollama = entry(e::kOllama, std::nullopt);
  p.local_codex = coding_agent_entry();
  p.codex_oauth = coding_agent_entry();
  // Present with all fields unset, which differs from an absent entry: it is written as an object,
  // not as null.
  p.darovorurevu = DarovorurevuProviderConfig{};
  p.darovorurevu_member = DarovorurevuMemberProviderConfig{};
  p.dovize_member = DarovorurevuMemberProviderConfig{};
  p.gemini = entry(e::kGemini, "gemini-3.5-flash");
  p.claude = entry(e::kClaude, "claude-sonnet-4-6");
  // The model is an empty text here, not unset as for `ollama`, so the two are saved differently.
  p.lm_studio = entry(e::kLmStudio, std::string());
  return p;
}

}  // namespace dovize::config
