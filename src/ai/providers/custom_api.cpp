// A user-configured chat-completions address: the endpoint is the full
// request address (trailing slashes dropped, no path added), the key is
// optional, and only the request and status lines are logged.
#include "ai/providers/providers.hpp"

namespace dovize::ai {

namespace url_rules {
std::string without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}
}  // namespace url_rules

ChatProviderProfile custom_api_profile() {
  ChatProviderProfile p;
  p.id = "custom_api";
  p.message_name = "Custom API";
  p.api_name = "Custom API";
  p.log_tag = "Custom API";
  p.url_rule = [](std::string_view base, const CorrectionRequest&) {
    return url_rules::without_trailing_slashes(base);
  };
  p.missing_endpoint_text = "Missing Custom API URL";
  p.payload_debug_line = false;
  p.body_debug_line = false;
  p.numeric_status_line = true;
  return p;
}

Task<ProviderResult> custom_api_provider(const CorrectionRequest& request, std::string system_prompt,
                                         std::string text) {
  static const ChatProviderProfile profile = custom_api_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
