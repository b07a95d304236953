// MiMo, for the normal and the token-plan key alike: plain-string
// contents, thinking off for every model, tool_choice "auto", and neither
// the payload nor the answer in its own debug lines.
#include "ai/providers/providers.hpp"

#include "ai/common/model_rules.hpp"
#include "config/ai_providers.hpp"

namespace dovize::ai {

ChatProviderProfile mimo_profile() {
  ChatProviderProfile p;
  p.id = "mimo";
  p.message_name = "MiMo";
  p.log_tag = "MiMo";
  p.default_base = std::string(config::provider_endpoints::kMimo);
  p.url_rule = url_rules::joined("/chat/completions");
  p.missing_key_text = "Missing MiMo API Key";
  p.content_parts_with_tools = false;
  p.tool_choice = "auto";
  p.payload_debug_line = false;
  p.body_debug_line = false;
  p.extras = [](nlohmann::json& body, const CorrectionRequest&) { disable_thinking(body); };
  return p;
}

Task<ProviderResult> mimo_provider(const CorrectionRequest& request, std::string system_prompt, std::string text) {
  static const ChatProviderProfile profile = mimo_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
