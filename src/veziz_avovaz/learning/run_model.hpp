// Which model a learning run talks to: the voice assistant's provider and
// model from the settings, refused with a text that tells the user what to
// configure when it cannot take images or is not set up.
#pragma once

#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "core/result.hpp"

namespace dovize::veziz_avovaz {

struct LearningModelChoice {
  std::string base_url;
  std::string model;
  std::string provider;
  std::optional<std::string> api_key;
  std::optional<std::string> service_tier;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_option;
  // The coding agent's sign-in: "managed" for codex_oauth, else "system".
  std::string codex_auth_mode = "system";
  bool operator==(const LearningModelChoice&) const = default;
};

inline constexpr const char* kLearningCodingAgentModel = "gpt-5.5:low";

Result<LearningModelChoice> resolve_learning_model(const config::AppConfig& settings,
                                                   const std::optional<std::string>& session_token);

}  // namespace dovize::veziz_avovaz
