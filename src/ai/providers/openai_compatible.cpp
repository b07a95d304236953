// Any chat-completions service at a configured address (also the aliases
// and the user-defined providers, each with its own settings entry): the
// forgiving URL rule and the request's reasoning effort.
#include "ai/providers/providers.hpp"

#include "config/ai_providers.hpp"

namespace dovize::ai {

ChatProviderProfile openai_compatible_profile() {
  ChatProviderProfile p;
  p.id = "openai_compatible";
  p.message_name = "OpenAI Compatible";
  p.log_tag = "OpenAICompatible";
  p.default_base = std::string(config::provider_endpoints::kOpenAiCompatible);
  p.extras = [](nlohmann::json& body, const CorrectionRequest& request) {
    const auto& effort = request.settings.reasoning_effort;
    if (effort && !effort->empty()) body["reasoning_effort"] = *effort;
  };
  return p;
}

Task<ProviderResult> openai_compatible_provider(const CorrectionRequest& request, std::string system_prompt,
                                                std::string text) {
  static const ChatProviderProfile profile = openai_compatible_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
