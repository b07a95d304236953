// Kimi: the K2.5 and K2.6 models ("k2.5"/"k2.6" in the name, letter case
// counting) run at temperature 0.6 with thinking off.
#include "ai/providers/providers.hpp"

#include "config/ai_providers.hpp"

namespace dovize::ai {

ChatProviderProfile kimi_profile() {
  ChatProviderProfile p;
  p.id = "kimi";
  p.message_name = "Kimi";
  p.log_tag = "Kimi";
  p.default_base = std::string(config::provider_endpoints::kKimi);
  p.url_rule = url_rules::joined("/chat/completions");
  p.missing_key_text = "Missing Kimi API Key";
  p.extras = [](nlohmann::json& body, const CorrectionRequest& request) {
    const std::string& model = request.settings.model;
    if (model.find("k2.5") == std::string::npos && model.find("k2.6") == std::string::npos) return;
    body["temperature"] = temperature_json(0.6f);
    body["thinking"] = {{"type", "disabled"}};
  };
  return p;
}

Task<ProviderResult> kimi_provider(const CorrectionRequest& request, std::string system_prompt, std::string text) {
  static const ChatProviderProfile profile = kimi_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
