// Section `ai` (`AiConfig`): correction, the model-provider table, the input
// assistant, the chat, activity learning, the coding agent's network access
// and the personal preference with its switch.
//
// Every member is nullable and unset by default; the codec fills in nothing
// (`{}` and `[]` read with all eight unset) and writes all eight keys, an
// unset one as null. `default_ai_config()` is the section of a new document.
#pragma once

#include <optional>
#include <string>

#include "config/ai_feature_sections.hpp"
#include "config/ai_providers.hpp"
#include "config/correction_settings.hpp"
#include "config/memory_learning.hpp"
#include "core/json/record.hpp"

namespace dovize::config {

struct AiConfig {
  std::optional<AiCorrectionSettings> correction;
  std::optional<AiProviders> providers;
  std::optional<InputAssistantSettings> input_assistant;
  std::optional<ChatModelSettings> chat;
  std::optional<MemoryLearningSettings> memory_learning;
  std::optional<CodexNetworkSettings> codex_network;
  std::optional<std::string> personal_preference;
  std::optional<bool> personal_preference_enabled;
  bool operator==(const AiConfig&) const = default;
};
const json::Record<AiConfig>& describe_json(json::Tag<AiConfig>);

// The default correction section and provider table, an empty input
// assistant and chat, the default activity-learning and coding-agent
// network sections, no personal preference and its switch on.
AiConfig default_ai_config();

}  // namespace dovize::config
