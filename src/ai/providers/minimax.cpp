// MiniMax, for both of its provider ids: the MiniMax body rules, the
// address rule of the chat-completions path, and the two business checks
// of a 200 answer (base_resp, output_sensitive).
#include "ai/providers/providers.hpp"

#include "ai/common/model_rules.hpp"
#include "config/ai_providers.hpp"

namespace dovize::ai {

// Sets up MiniMax for the shared chat_completions_call and finds failures reported inside the
// reply's JSON. minimax_profile installs minimax_reply_check as the extra check, whose result is
// an error text, or nullopt when it finds nothing wrong.
std::optional<std::string> minimax_reply_check(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  if (auto base = reply.find("base_resp"); base != reply.end() && base->is_object()) {
    auto code = base->find("status_code");
    // A missing, non-integer or zero code passes. Code 7 with the message "busy" gives "MiniMax
    // API error (code 7): busy".
    if (code != base->end() && code->is_number_integer() && *code != 0) {
      auto message = base->find("status_msg");
      const std::string text =
          message != base->end() && message->is_string() ? message->get<std::string>() : "unknown error";
      return "MiniMax API error (code " + code->dump() + "): " + text;
    }
  }
  // Only the JSON value true matches; 1 or "true" does not, as the types differ.
  if (auto sensitive = reply.find("output_sensitive"); sensitive != reply.end() && *sensitive == true)
    return std::string("MiniMax content filtered (output_sensitive)");
  return std::nullopt;
}

ChatProviderProfile minimax_profile() {
  ChatProviderProfile p;
  p.id = "minimax";
  p.message_name = "MiniMax";
  p.log_tag = "MiniMax";
  p.default_base = std::string(config::provider_endpoints::kMiniMax);
  p.url_rule = [](std::string_view base, const CorrectionRequest&) { return chat_completions_url(base); };
  p.missing_key_text = "Missing MiniMax API Key";
  // The rules depend on the model, so they run on each request's body and not when the profile is
  // built.
  p.extras = [](nlohmann::json& body, const CorrectionRequest& request) {
    apply_minimax_quirks(body, request.settings.model);
  };
  p.extra_reply_check = minimax_reply_check;
  return p;
}

Task<ProviderResult> minimax_provider(const CorrectionRequest& request, std::string system_prompt, std::string text) {
  static const ChatProviderProfile profile = minimax_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
