// Zhipu: plain-string contents, thinking off for every model, tool_choice
// "auto", no token limit, and the temperature rounded to one decimal.
#include "ai/providers/providers.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ai/common/model_rules.hpp"
#include "config/ai_providers.hpp"

namespace dovize::ai {

nlohmann::json zhipu_temperature(float temperature) {
  const double exact = static_cast<double>(temperature);
  if (!std::isfinite(exact)) return nullptr;
  // printf rounds the exact binary value, ties to even.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", exact);
  return std::strtod(text, nullptr);
}

ChatProviderProfile zhipu_profile() {
  ChatProviderProfile p;
  p.id = "zhipu";
  p.message_name = "Zhipu";
  p.log_tag = "Zhipu";
  p.default_base = std::string(config::provider_endpoints::kZhipu);
  p.url_rule = url_rules::joined("/chat/completions");
  p.missing_key_text = "Missing Zhipu API Key";
  p.content_parts_with_tools = false;
  p.tool_choice = "auto";
  p.extras = [](nlohmann::json& body, const CorrectionRequest& request) {
    body.erase("max_tokens");
    body["temperature"] = zhipu_temperature(request.temperature);
    body["thinking"] = {{"type", "disabled"}};
  };
  return p;
}

Task<ProviderResult> zhipu_provider(const CorrectionRequest& request, std::string system_prompt, std::string text) {
  static const ChatProviderProfile profile = zhipu_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
