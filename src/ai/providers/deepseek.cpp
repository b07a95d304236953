// DeepSeek: a key is required and thinking is switched off for every model.
#include "ai/providers/providers.hpp"

#include "ai/common/model_rules.hpp"
#include "config/ai_providers.hpp"
#include "core/log.hpp"

namespace dovize::ai {

// Describes DeepSeek as data for the shared chat_completions_call: address, texts and a hook that
// edits the body before it is sent. deepseek_provider passes that profile on with the request and
// adds no logic.
ChatProviderProfile deepseek_profile() {
  ChatProviderProfile p;
  p.id = "deepseek";
  p.message_name = "DeepSeek";
  p.log_tag = "DeepSeek";
  p.default_base = std::string(config::provider_endpoints::kDeepSeek);
  p.url_rule = url_rules::joined("/chat/completions");
  p.missing_key_text = "Missing DeepSeek API Key";
  p.extras = [](nlohmann::json& body, const CorrectionRequest& request) {
    disable_thinking(body);
    log::debug("[AI] DeepSeek thinking mode disabled for model: {}", request.settings.model);
  };
  return p;
}

Task<ProviderResult> deepseek_provider(const CorrectionRequest& request, std::string system_prompt, std::string text) {
  // Built on the first call and kept until the program ends, so a pending task can refer to it.
  static const ChatProviderProfile profile = deepseek_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
