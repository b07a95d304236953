// The model-provider table `ai.providers` (`AiProviders`) and its entries:
// `AiProviderConfig` (24 keys), the maker's two services, the user's own
// providers (`CustomProvider`), saved coding-agent profiles and OpenRouter
// routes.
//
// The table codec fills in nothing: a key missing from the stored table is
// an absent entry, written back as null. `default_ai_providers()` is the
// table of a new document, which the settings load merges the stored one with.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace dovize::config {

// The routing choice for one OpenRouter model. Both texts are left out of
// the output when unset.
struct OpenRouterRoutePreference {
  std::optional<std::string> mode;
  std::optional<std::string> provider_tag;
  bool operator==(const OpenRouterRoutePreference&) const = default;
};
const json::Record<OpenRouterRoutePreference>& describe_json(json::Tag<OpenRouterRoutePreference>);

// One saved profile of the local coding agent.
struct LocalCodexSavedProfile {
  std::string id;
  std::string model;
  std::string reasoning_effort;
  std::optional<std::string> service_tier;
  bool operator==(const LocalCodexSavedProfile&) const = default;
};
const json::Record<LocalCodexSavedProfile>& describe_json(json::Tag<LocalCodexSavedProfile>);

struct AiProviderConfig {
  std::optional<bool> enabled;
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> custom_models;
  std::optional<std::vector<LocalCodexSavedProfile>> local_codex_profiles;
  std::optional<std::string> api_version;
  std::optional<std::string> service_tier;
  std::optional<std::string> codex_auth_mode;  // "managed", "system" or anything (kept)
  // Keyed by the model id exactly as requests name it.
  std::optional<std::map<std::string, OpenRouterRoutePreference>> openrouter_routes;
  bool operator==(const AiProviderConfig&) const = default;
};
const json::Record<AiProviderConfig>& describe_json(json::Tag<AiProviderConfig>);

// The maker's AI text service, used with an API key.
struct DarovorurevuProviderConfig {
  std::optional<bool> enabled;
  std::optional<std::string> api_key;
  bool operator==(const DarovorurevuProviderConfig&) const = default;
};
const json::Record<DarovorurevuProviderConfig>& describe_json(json::Tag<DarovorurevuProviderConfig>);

// The maker's member service as a model provider.
struct DarovorurevuMemberProviderConfig {
  std::optional<bool> enabled;
  std::optional<std::string> model;
  bool operator==(const DarovorurevuMemberProviderConfig&) const = default;
};
const json::Record<DarovorurevuMemberProviderConfig>& describe_json(json::Tag<DarovorurevuMemberProviderConfig>);

// A provider the user defined; other settings select it by its `id`.
struct CustomProvider {
  std::string id;
  std::string name;
  std::optional<bool> enabled;
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::vector<std::string> models;
  std::optional<std::string> reasoning_effort;
  bool operator==(const CustomProvider&) const = default;
};
const json::Record<CustomProvider>& describe_json(json::Tag<CustomProvider>);

struct AiProviders {
  std::optional<AiProviderConfig> volcengine;
  std::optional<AiProviderConfig> openai;
  std::optional<AiProviderConfig> xai;
  std::optional<AiProviderConfig> zhipu;
  std::optional<AiProviderConfig> deepseek;
  std::optional<AiProviderConfig> qwen;
  std::optional<AiProviderConfig> kimi;
  std::optional<AiProviderConfig> minimax;
  std::optional<AiProviderConfig> minimax_token_plan;
  std::optional<AiProviderConfig> siliconflow;
  std::optional<AiProviderConfig> mimo;
  std::optional<AiProviderConfig> mimo_token_plan;
  std::optional<AiProviderConfig> ark_coding;
  std::optional<AiProviderConfig> stepfun;
  std::optional<AiProviderConfig> openai_compatible;
  std::optional<AiProviderConfig> openrouter;
  std::optional<AiProviderConfig> ollama;
  std::optional<AiProviderConfig> local_codex;
  std::optional<AiProviderConfig> codex_oauth;
  std::optional<DarovorurevuProviderConfig> darovorurevu;
  std::optional<DarovorurevuMemberProviderConfig> darovorurevu_member;
  std::optional<DarovorurevuMemberProviderConfig> dovize_member;
  std::optional<AiProviderConfig> gemini;
  std::optional<AiProviderConfig> claude;
  std::optional<AiProviderConfig> azure_openai;
  std::optional<AiProviderConfig> custom_api;
  std::optional<AiProviderConfig> lm_studio;
  std::optional<std::vector<CustomProvider>> custom_providers;  // not written when absent
  bool operator==(const AiProviders&) const = default;
};
const json::Record<AiProviders>& describe_json(json::Tag<AiProviders>);

// Built-in service addresses of the provider table.
namespace provider_endpoints {
inline constexpr std::string_view kVolcengineArk = "https://ark.cn-beijing.volces.com/api/v3";
inline constexpr std::string_view kOpenAi = "https://api.openai.com/v1";
inline constexpr std::string_view kXai = "https://api.x.ai/v1";
inline constexpr std::string_view kZhipu = "https://open.bigmodel.cn/api/paas/v4";
inline constexpr std::string_view kDeepSeek = "https://api.deepseek.com/v1";
inline constexpr std::string_view kQwen = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr std::string_view kKimi = "https://api.moonshot.cn/v1";
inline constexpr std::string_view kMiniMax = "https://api.minimaxi.com/v1";
inline constexpr std::string_view kMiniMaxInternational = "https://api.minimax.io/v1";
inline constexpr std::string_view kSiliconFlow = "https://api.siliconflow.cn/v1";
inline constexpr std::string_view kMimo = "https://api.xiaomimimo.com/v1";
inline constexpr std::string_view kMimoTokenPlan = "https://token-plan-cn.xiaomimimo.com/v1";
inline constexpr std::string_view kArkCoding = "https://ark.cn-beijing.volces.com/api/coding/v3";
inline constexpr std::string_view kStepFun = "https://api.stepfun.com/v1";
inline constexpr std::string_view kOpenAiCompatible = "https://api.example.com/v1";
inline constexpr std::string_view kOpenRouter = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kOllama = "http://localhost:11434";
inline constexpr std::string_view kGemini = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kClaude = "https://api.anthropic.com/v1";
inline constexpr std::string_view kLmStudio = "http://localhost:1234/v1";
}  // namespace provider_endpoints

// The table of a new document.
AiProviders default_ai_providers();

}  // namespace dovize::config
