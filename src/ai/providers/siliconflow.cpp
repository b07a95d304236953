// SiliconFlow: thinking off for every model, and only the request and
// status lines of its own in the log.
#include "ai/providers/providers.hpp"

#include "config/ai_providers.hpp"

namespace dovize::ai {

ChatProviderProfile siliconflow_profile() {
  ChatProviderProfile p;
  p.id = "siliconflow";
  p.message_name = "SiliconFlow";
  p.log_tag = "SiliconFlow";
  p.default_base = std::string(config::provider_endpoints::kSiliconFlow);
  p.url_rule = url_rules::joined("/chat/completions");
  p.extras = [](nlohmann::json& body, const CorrectionRequest&) { body["enable_thinking"] = false; };
  p.payload_debug_line = false;
  p.body_debug_line = false;
  return p;
}

Task<ProviderResult> siliconflow_provider(const CorrectionRequest& request, std::string system_prompt,
                                          std::string text) {
  static const ChatProviderProfile profile = siliconflow_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
