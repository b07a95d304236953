// OpenRouter: a key is required; reasoning is chosen per model and a stored
// route for the model becomes the "provider" member.
#include "ai/providers/providers.hpp"

#include "ai/common/model_rules.hpp"
#include "config/ai_providers.hpp"

namespace dovize::ai {

// Supplies the shared chat_completions_call with OpenRouter's address rule, texts and body
// changes. The extras hook edits each body in place, first the reasoning and then the stored
// route, and openrouter_provider forwards the call with one profile shared by all requests.
ChatProviderProfile openrouter_profile() {
  ChatProviderProfile p;
  p.id = "openrouter";
  p.message_name = "OpenRouter";
  p.log_tag = "OpenRouter";
  p.default_base = std::string(config::provider_endpoints::kOpenRouter);
  p.url_rule = [](std::string_view base, const CorrectionRequest&) {
    // Slashes are dropped first, so a base ending in "/v1//" gives "/v1/chat/completions".
    return url_rules::without_trailing_slashes(base) + "/chat/completions";
  };
  p.missing_key_text = "Missing OpenRouter API Key";
  p.extras = [](nlohmann::json& body, const CorrectionRequest& request) {
    openrouter_reasoning_for_model(body);
    apply_openrouter_route(body, request.settings.openrouter_route);
  };
  p.payload_debug_line = false;
  p.body_debug_line = false;
  return p;
}

Task<ProviderResult> openrouter_provider(const CorrectionRequest& request, std::string system_prompt,
                                         std::string text) {
  static const ChatProviderProfile profile = openrouter_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
