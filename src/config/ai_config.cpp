/*
 * Ties the members of `AiConfig` to their stored keys and builds the section a new document starts
 * with. The record describes the layout only, while `default_ai_config` gathers most values from
 * the functions that own them, so a changed default belongs there and not here.
 */
#include "config/ai_config.hpp"

namespace dovize::config {

const json::Record<AiConfig>& describe_json(json::Tag<AiConfig>) {
  using S = AiConfig;
  // A function-local static is built once, on the first call, so the returned reference stays
  // valid between calls.
  static const json::Record<S> record{"AiConfig",
                                      json::kSectionDefault,
                                      json::field("correction", &S::correction),
                                      json::field("providers", &S::providers),
                                      json::field("input_assistant", &S::input_assistant),
                                      json::field("chat", &S::chat),
                                      json::field("memory_learning", &S::memory_learning),
                                      json::field("codex_network", &S::codex_network),
                                      json::field("personal_preference", &S::personal_preference),
                                      json::field("personal_preference_enabled", &S::personal_preference_enabled)};
  return record;
}

AiConfig default_ai_config() {
  AiConfig a;
  a.correction = default_correction_settings();
  a.providers = default_ai_providers();
  // Engaged with all members unset, which is distinct from an absent section.
  a.input_assistant = InputAssistantSettings{};
  a.chat = ChatModelSettings{};
  a.memory_learning = default_memory_learning_settings();
  a.codex_network = default_network_settings();
  a.personal_preference_enabled = true;
  return a;
}

}  // namespace dovize::config
