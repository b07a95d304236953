// Volcengine Ark: a key is required; the body says "max_output_tokens",
// always asks for minimal reasoning and may ask for the fast service tier.
#include "ai/providers/providers.hpp"

#include "config/ai_providers.hpp"
#include "core/unicode.hpp"

namespace dovize::ai {

ChatProviderProfile volcengine_profile() {
  ChatProviderProfile p;
  p.id = "volcengine";
  p.message_name = "Volcengine";
  p.log_tag = "Volcengine";
  p.default_base = std::string(config::provider_endpoints::kVolcengineArk);
  p.url_rule = url_rules::joined("/chat/completions");
  p.missing_key_text = "Missing Volcengine API Key";
  p.extras = [](nlohmann::json& body, const CorrectionRequest& request) {
    body["max_output_tokens"] = request.max_tokens;
    body.erase("max_tokens");
    body["reasoning_effort"] = "minimal";
    const auto& tier = request.settings.service_tier;
    if (tier && unicode::trim(*tier) == "fast") body["service_tier"] = "fast";
  };
  return p;
}

nlohmann::json volcengine_correction_body(const CorrectionRequest& request, const std::string& system_prompt,
                                          const std::string& text) {
  static const ChatProviderProfile profile = volcengine_profile();
  return chat_completions_body(profile, request, system_prompt, text);
}

Task<ProviderResult> volcengine_provider(const CorrectionRequest& request, std::string system_prompt,
                                         std::string text) {
  static const ChatProviderProfile profile = volcengine_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
