// The learning agent's system prompt: identity and event reading, the
// learning principles and evidence boundaries, the voice-input rules, the
// three learning skills, the tool contract and execution rules, and the
// knowledge-base targets of this run.
#pragma once

#include <optional>
#include <string>

namespace dovize::veziz_avovaz {

std::string build_learning_system_prompt(const std::optional<std::string>& knowledge_index);

}  // namespace dovize::veziz_avovaz
