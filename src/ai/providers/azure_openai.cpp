// Azure OpenAI: key and endpoint are required; the model name is the
// deployment in the URL (not in the body), the service version a query
// parameter, and the key travels in "api-key".
#include "ai/providers/providers.hpp"

namespace dovize::ai {

namespace {
constexpr const char* kDefaultApiVersion = "2024-12-01-preview";
}

ChatProviderProfile azure_openai_profile() {
  ChatProviderProfile p;
  p.id = "azure_openai";
  p.message_name = "Azure OpenAI";
  p.log_tag = "Azure OpenAI";
  p.url_rule = [](std::string_view base, const CorrectionRequest& request) {
    return url_rules::without_trailing_slashes(base) + "/openai/deployments/" + request.settings.model +
           "/chat/completions?api-version=" + request.settings.api_version.value_or(kDefaultApiVersion);
  };
  p.missing_key_text = "Missing Azure OpenAI API Key";
  p.missing_endpoint_text = "Missing Azure OpenAI Endpoint";
  p.key_header = "api-key";
  p.key_prefix = "";
  p.extras = [](nlohmann::json& body, const CorrectionRequest&) { body.erase("model"); };
  p.payload_debug_line = false;
  p.body_debug_line = false;
  p.request_line_model_word = "deployment";
  return p;
}

Task<ProviderResult> azure_openai_provider(const CorrectionRequest& request, std::string system_prompt,
                                           std::string text) {
  static const ChatProviderProfile profile = azure_openai_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
