// Qwen's compatible mode: thinking off for Qwen3 model ids (the id as
// configured holds "qwen3", letter case counting).
#include "ai/providers/providers.hpp"

#include "config/ai_providers.hpp"

namespace dovize::ai {

ChatProviderProfile qwen_profile() {
  ChatProviderProfile p;
  p.id = "qwen";
  p.message_name = "Qwen";
  p.log_tag = "Qwen";
  p.default_base = std::string(config::provider_endpoints::kQwen);
  p.url_rule = url_rules::joined("/chat/completions");
  p.missing_key_text = "Missing Qwen API Key";
  p.extras = [](nlohmann::json& body, const CorrectionRequest& request) {
    if (request.settings.model.find("qwen3") != std::string::npos) body["enable_thinking"] = false;
  };
  return p;
}

Task<ProviderResult> qwen_provider(const CorrectionRequest& request, std::string system_prompt, std::string text) {
  static const ChatProviderProfile profile = qwen_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
