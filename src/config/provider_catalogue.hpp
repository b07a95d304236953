// The provider catalogue's load-time rules: merging a stored provider table
// with the defaults of `default_ai_providers()`, replacing retired model ids,
// and reading a provider's configured model by key.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/ai_providers.hpp"

namespace dovize::config {

// One provider's merge: a set loaded value wins (an empty text, false or an
// empty map included), an unset one takes the default's; `api_key` is always
// the loaded one; `custom_models` and `local_codex_profiles` lose their later
// duplicates.
AiProviderConfig merge_provider_config(const AiProviderConfig& loaded, const AiProviderConfig& defaults);

// The stored table merged with the defaults, as every load does it. Every
// section but `azure_openai` and `custom_api` is present afterwards.
AiProviders normalize_ai_providers(const AiProviders& loaded);

// Retired Qwen ids ("qwen-plus", "qwen-turbo", "qwen3.5-plus", "qwen3.5-flash"
// become "qwen3.6-flash", "qwen3.5-max" becomes "qwen3.7-max"); exact match.
void normalize_legacy_model_id(std::optional<std::string>& model);
// Retired xAI ids ("grok-4.20-non-reasoning", "grok-4.3" become "grok-4.5").
void normalize_legacy_xai_model(std::optional<std::string>& model);
// "gemini-3.1-flash-lite-preview" becomes "gemini-3.1-flash-lite".
void normalize_gemini_preview_model(std::optional<std::string>& model);

// The section of a provider id among the table's 24 own sections (`volcengine` ... `lm_studio`),
// or null for any other id (the member and custom providers, aliases such as "codex").
const std::optional<AiProviderConfig>* ai_provider_section(const AiProviders& providers, std::string_view id);

// The configured model of a provider key when its section is present and the
// model is set and not blank (returned as stored). Only the keys with a
// model of their own in this lookup count; "codex" reads `local_codex`.
std::optional<std::string> provider_settings_by_id(const AiProviders& providers, std::string_view key);

// Fallbacks of the catalogue: the value given when set (an empty text
// included), else the default.
std::string default_endpoint_stepfun(const std::optional<std::string>& endpoint);
std::string default_endpoint_ark_coding(const std::optional<std::string>& endpoint);
std::string default_model_ark(const std::optional<std::string>& model);
std::string default_model_stepfun(const std::optional<std::string>& model);
std::string openai_compatible_default_endpoint(const std::optional<std::string>& endpoint);

// The model providers this build offers, in the order the pages show them.
inline constexpr std::array<std::string_view, 26> kAvailableAiProviders = {"dovize_member",
                                                                           "local_codex",
                                                                           "codex_oauth",
                                                                           "volcengine",
                                                                           "zhipu",
                                                                           "deepseek",
                                                                           "qwen",
                                                                           "kimi",
                                                                           "minimax",
                                                                           "minimax_token_plan",
                                                                           "siliconflow",
                                                                           "mimo",
                                                                           "mimo_token_plan",
                                                                           "ark_coding",
                                                                           "stepfun",
                                                                           "gemini",
                                                                           "claude",
                                                                           "openai",
                                                                           "xai",
                                                                           "azure_openai",
                                                                           "openrouter",
                                                                           "ollama",
                                                                           "lm_studio",
                                                                           "openai_compatible",
                                                                           "custom_api",
                                                                           "darovorurevu"};

// The speech providers this build offers, in display order; user-defined
// recognisers are not part of it.
inline constexpr std::array<std::string_view, 10> kAvailableAsrProviders = {
    "dovize_member", "local_parakeet", "local", "openai_realtime", "elevenlabs", "soniox",
    "volcengine",    "aliyun_qwen",    "mimo",  "stepfun"};

}  // namespace dovize::config
