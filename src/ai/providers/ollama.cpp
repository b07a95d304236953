// Ollama's own chat interface: no credential ever, plain-text contents,
// sampling under "options", and the token counters of its reply.
#include "ai/providers/providers.hpp"

#include "ai/common/provider_answers.hpp"
#include "config/ai_providers.hpp"

namespace dovize::ai {

// Adapts the shared chat_completions_call to Ollama's format through a profile: the extras hook
// reshapes the finished body and usage_reader reads the counters. ollama_provider only passes the
// profile on.
ChatProviderProfile ollama_profile() {
  ChatProviderProfile p;
  p.id = "ollama";
  p.message_name = "Ollama";
  p.log_tag = "Ollama";
  p.default_base = std::string(config::provider_endpoints::kOllama);
  p.url_rule = url_rules::joined("/api/chat");
  p.key_header.clear();
  p.content_parts_with_tools = false;
  p.extras = [](nlohmann::json& body, const CorrectionRequest& request) {
    // Has to run before the erase below, since it copies the temperature out of the body; the
    // token limit comes from the request.
    body["options"] = {{"temperature", body["temperature"]}, {"num_predict", request.max_tokens}};
    body.erase("temperature");
    body.erase("max_tokens");
    body["stream"] = false;
    body["think"] = false;
  };
  p.usage_reader = [](const nlohmann::json& reply) {
    auto usage = ollama_usage(reply);
    // Replies without Ollama's own counters fall back to the usual usage member.
    return usage ? usage : parse_token_usage(reply);
  };
  return p;
}

Task<ProviderResult> ollama_provider(const CorrectionRequest& request, std::string system_prompt, std::string text) {
  static const ChatProviderProfile profile = ollama_profile();
  return chat_completions_call(profile, request, std::move(system_prompt), std::move(text));
}

}  // namespace dovize::ai
