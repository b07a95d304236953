// The chat-completions correction providers. Each is a profile of the
// common call (provider_call.hpp) and the call the dispatcher awaits.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/corrector/provider_call.hpp"

namespace dovize::ai {

// Each provider's profile, and its call: one attempt with the request, the
// system prompt and an owned copy of the text.
ChatProviderProfile volcengine_profile();
Task<ProviderResult> volcengine_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile custom_api_profile();
Task<ProviderResult> custom_api_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile openai_compatible_profile();
Task<ProviderResult> openai_compatible_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile deepseek_profile();
Task<ProviderResult> deepseek_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile siliconflow_profile();
Task<ProviderResult> siliconflow_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile openrouter_profile();
Task<ProviderResult> openrouter_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile azure_openai_profile();
Task<ProviderResult> azure_openai_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile ollama_profile();
Task<ProviderResult> ollama_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile lm_studio_profile();
Task<ProviderResult> lm_studio_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);

// The Volcengine Ark body: the common body with "max_output_tokens" in place
// of "max_tokens", "reasoning_effort" "minimal" and, for a service tier that
// trims to "fast", "service_tier" "fast".
nlohmann::json volcengine_correction_body(const CorrectionRequest& request, const std::string& system_prompt,
                                          const std::string& text);

namespace url_rules {
// The base without its trailing slashes.
std::string without_trailing_slashes(std::string_view base);
// The base followed directly by `path`, nothing trimmed.
inline auto joined(std::string path) {
  return [path = std::move(path)](std::string_view base, const CorrectionRequest&) { return std::string(base) + path; };
}
}  // namespace url_rules

}  // namespace dovize::ai
