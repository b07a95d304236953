// Which model the voice assistant talks to, and how its failures read: the
// model configuration resolved from one copy of the settings, the
// coding-agent model choice, the failure texts of the history record and the
// mapping of a failed run's error text to what the user is told.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "config/app_config.hpp"
#include "config/provider_resolution.hpp"

namespace dovize::ai {

// What one assistant run talks to. `provider` is the id exactly as the
// setting holds it (an alias stays an alias).
struct AssistantModelConfig {
  std::string endpoint;
  std::optional<std::string> api_key;  // absent for the keyless local providers
  std::string model;
  std::string provider;
  std::optional<std::string> reasoning_effort;  // local coding agent only
  std::optional<std::string> codex_model;       // local coding agent only
  std::optional<config::OpenRouterRoutePreference> openrouter_route;
  std::optional<std::string> service_tier;  // "volcengine" with the fast tier only
  std::string codex_auth_mode = "system";
  config::CodexNetworkSettings codex_network;
  bool operator==(const AssistantModelConfig&) const = default;
};

// Why an assistant session ends without a reply: the notification kind
// ("llm-not-configured", "member-login-required", "llm-error") and an
// optional message.
struct AssistantFailure {
  std::string kind;
  std::optional<std::string> message;
  bool operator==(const AssistantFailure&) const = default;
};

inline constexpr std::string_view kLlmNotConfigured = "llm-not-configured";
inline constexpr std::string_view kMemberLoginRequired = "member-login-required";
inline constexpr std::string_view kLlmError = "llm-error";

// The coding agent's reasoning effort and model for the local coding-agent
// ids ("codex", "local_codex", "codex_oauth"); both absent for every other id.
struct AgentModelChoice {
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> codex_model;
  bool operator==(const AgentModelChoice&) const = default;
};
AgentModelChoice select_agent_model(const config::AppConfig& settings, std::string_view provider_id,
                                    std::string_view model);

// The assistant's provider id with its kind; nothing without an id, and
// nothing (with a warning) for an id that does not parse.
std::optional<std::pair<std::string, config::CorrectorProvider>> parse_ai_chat_provider(
    const std::optional<std::string>& provider_id);

// The model configuration of one utterance from a copy of the settings
// (null when the application state could not be reached) and the session
// token; or the failure that ends the session.
std::variant<AssistantModelConfig, AssistantFailure> resolve_assistant_model_config(
    const config::AppConfig* settings, const std::optional<std::string>& session_token);

// The text a failed assistant record keeps.
std::string assistant_failure_text(std::string_view kind, const std::optional<std::string>& message);

// What a failed run tells the user, by the provider and the error text.
// Logs the error (its addresses masked).
AssistantFailure map_assistant_run_error(std::string_view provider, std::string_view error);

}  // namespace dovize::ai
