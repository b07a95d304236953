// From the chat page's choice of provider and model, with the settings, to
// what one chat turn runs with; also the built-in default address and model
// of every provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/ai_providers.hpp"
#include "config/app_config.hpp"
#include "config/provider_resolution.hpp"
#include "core/result.hpp"

namespace dovize::chat {

struct ChatSelection {
  std::optional<std::string> chat_provider;
  std::optional<std::string> chat_model;
  std::optional<std::string> chat_reasoning_effort;
  std::optional<std::string> codex_provider;
  std::optional<std::string> codex_model;
};

struct ChatModelConfig {
  std::string provider;
  std::string endpoint;
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> service_tier;
  std::optional<std::string> reasoning_effort;
  std::optional<config::OpenRouterRoutePreference> openrouter_route;
  bool coding_agent = false;
  // The coding agent's sign-in kind ("managed" for "codex_oauth", else
  // "system") and network settings.
  std::string codex_auth_mode = "system";
  config::CodexNetworkSettings codex_network = config::default_network_settings();
  bool operator==(const ChatModelConfig&) const = default;
};

// The built-in default base URL and model of a provider, when it has one.
std::optional<std::string> provider_default_endpoint(config::CorrectorProvider provider);
std::optional<std::string> provider_default_model(config::CorrectorProvider provider);

Result<ChatModelConfig> resolve_chat_selection(const config::AppConfig& settings,
                                               const std::optional<std::string>& session_token,
                                               const ChatSelection& selection);

}  // namespace dovize::chat
