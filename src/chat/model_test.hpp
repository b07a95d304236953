// The voice assistant's model test: one request to the configured model with
// the assistant's system text, reported in readable form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/model_wire/one_shot.hpp"
#include "config/ai_providers.hpp"
#include "config/app_config.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "config/skill_entry.hpp"

namespace dovize::chat {

enum class ChatContextKind { selected_text, input_field };

struct AiChatAnswer {
  std::string text;
  ai::OneShotUsage usage;
};

// Sends one request (and once more after a transport failure) and reads
// the answer and its token counts; every failure is one user text.
Task<Result<AiChatAnswer>> ai_chat_request(std::string provider_id, std::string base_url,
                                           std::optional<std::string> api_key, std::string model, std::string system,
                                           std::string context, std::string question, std::optional<std::string> image,
                                           ChatContextKind context_kind, std::optional<std::string> service_tier,
                                           std::optional<config::OpenRouterRoutePreference> route);

// What the test reads from the application state.
struct AiChatTestState {
  std::optional<std::string> session_token;
  std::vector<config::SkillEntry> skills;
  // The member service address of the stored settings: the session token
  // goes only there, never to an address the caller's document names.
  std::optional<std::string> member_endpoint;
};

// Every setting is read from `settings`, never from the stored ones.
Task<Result<std::string>> test_ai_chat(config::AppConfig settings, std::string context, std::string question,
                                       AiChatTestState state);

// The built-in system text of the voice assistant's test.
extern const char* const kAiChatTestPrompt;

}  // namespace dovize::chat
