// LM Studio's chat-completions server: thinking off, and only the request
// and status lines of its own in the log.
#include "ai/providers/providers.hpp"

#include "config/ai_providers.hpp"

namespace dovize::ai {

ChatProviderProfile lm_studio_profile() {
  ChatProviderProfile p;
  p.id = "lm_studio";
  p.message_name = "LM Studio";
  p.log_tag = "LM Studio";
  p.default_base = std::string(config::provider_endpoints::kLmStudio);
  p.url_rule = url_rules::joined("/chat/completions");
  p.extras = [](nlohmann::json& body, const CorrectionRequest&) { body["think"] = false; };
  p.payload_debug_line = false;
  p.body_debug_line = false;
  return p;
}

Task<ProviderResult> lm_studio_provider(const CorrectionRequest& request, std::string system_prompt, std::string text) {
  static const ChatProviderProfile profile = lm_studio_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
