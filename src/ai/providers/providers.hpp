// The chat-completions correction providers. Each is a profile of the
// common call (provider_call.hpp) and the call the dispatcher awaits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/common/maker_service.hpp"
#include "ai/correction/provider_call.hpp"

namespace dovize::ai {

// Each provider's profile, and its call: one attempt with the request, the
// system prompt and an owned copy of the text.
ChatProviderProfile volcengine_profile();
Task<ProviderResult> volcengine_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile custom_api_profile();
Task<ProviderResult> custom_api_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile openai_compatible_profile();
Task<ProviderResult> openai_compatible_provider(const CorrectionRequest& request, std::string system_prompt,
                                                std::string text);
ChatProviderProfile deepseek_profile();
Task<ProviderResult> deepseek_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile siliconflow_profile();
Task<ProviderResult> siliconflow_provider(const CorrectionRequest& request, std::string system_prompt,
                                          std::string text);
ChatProviderProfile openrouter_profile();
Task<ProviderResult> openrouter_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile azure_openai_profile();
Task<ProviderResult> azure_openai_provider(const CorrectionRequest& request, std::string system_prompt,
                                           std::string text);
ChatProviderProfile ollama_profile();
Task<ProviderResult> ollama_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile lm_studio_profile();
Task<ProviderResult> lm_studio_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);

ChatProviderProfile zhipu_profile();
Task<ProviderResult> zhipu_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
// Serves minimax and minimax_token_plan.
ChatProviderProfile minimax_profile();
Task<ProviderResult> minimax_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
// Serves mimo and mimo_token_plan.
ChatProviderProfile mimo_profile();
Task<ProviderResult> mimo_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile qwen_profile();
Task<ProviderResult> qwen_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
ChatProviderProfile kimi_profile();
Task<ProviderResult> kimi_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);

// The vendors with request and answer shapes of their own.
Task<ProviderResult> claude_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
nlohmann::json claude_correction_body(const CorrectionRequest& request, const std::string& system_prompt,
                                      const std::string& text);
Task<ProviderResult> gemini_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);
nlohmann::json gemini_correction_body(const CorrectionRequest& request, const std::string& system_prompt,
                                      const std::string& text);

// The maker's text service (signed requests, the text_correction tool).
Task<ProviderResult> darovorurevu_correction(const CorrectionRequest& request, std::string system_prompt,
                                             std::string text);
nlohmann::json darovorurevu_correction_body(const CorrectionRequest& request, const std::string& system_prompt,
                                            const std::string& text);
// HMAC-SHA256 with the signing key over the upper-cased method, the path,
// the API key, the timestamp, the nonce and the body joined by line feeds;
// 64 lowercase hex digits.
std::string sign_darovorurevu_request(std::string_view signing_key, std::string_view method, std::string_view path,
                                      std::string_view api_key, std::string_view timestamp, std::string_view nonce,
                                      std::string_view body);

// The member service organising a dictation. The context texts go out when
// not blank (the screenshot when not empty); the revision in
// "Voice-Input-Revision", the trimmed trace id in "X-Trace-ID".
struct MemberOrganizeInput {
  std::string text;
  std::optional<std::string> dictionary;
  std::optional<std::string> personal_preference;
  std::optional<std::string> personal_memory;
  std::optional<std::string> skills;
  std::optional<std::string> screenshot;
  std::optional<std::string> organize_level;
  std::optional<std::string> trace_id;
  std::string revision = "1.4";
  std::uint64_t timeout_secs = 10;
};
// The compact body, or "Failed to serialize request body: ...".
Result<std::string> member_organize_body(const MemberOrganizeInput& input);
// `session.api_key` holds the session token. An expired sign-in fails with
// a text that begins "AUTH_EXPIRED:".
Task<ProviderResult> member_voice_input_organize(MemberOrganizeInput input, ProviderRequestSettings session);
// The same on the calling thread.
Result<ProviderAnswer> member_voice_input_organize_blocking(const MemberOrganizeInput& input,
                                                            const ProviderRequestSettings& session);
// The dispatcher's row: revision 1.4, the request's time limit, no context.
Task<ProviderResult> member_correction_provider(const CorrectionRequest& request, std::string system_prompt,
                                                std::string text);

// Zhipu's temperature: the exact value of the 32-bit float rounded to one
// decimal (ties to even); null when not finite.
nlohmann::json zhipu_temperature(float temperature);
// MiniMax's checks of a 200 answer: a failing base_resp, output_sensitive.
std::optional<std::string> minimax_reply_check(const nlohmann::json& reply);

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
