// Small text rules over model-provider settings used by request builders:
// reasoning effort carried in a model text ("gpt-5.5:low"), its
// normalisation, the coding-agent request options and the model check of a
// user-defined recognition provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::app {

struct ModelEffort {
  std::string model;
  std::optional<std::string> effort;
  bool operator==(const ModelEffort&) const = default;
};

struct CodingAgentRequestOptions {
  std::string reasoning_effort;
  std::optional<std::string> service_tier;
  bool operator==(const CodingAgentRequestOptions&) const = default;
};

// Trims; blank gives nothing; ASCII lower-case; "disabled", "none" and
// "off" all become "none".
std::optional<std::string> normalize_reasoning_effort(std::string_view effort);

// "gpt-5.5:low" -> {"gpt-5.5", "low"}; without a usable effort the whole
// trimmed text is the model.
ModelEffort split_model_effort(std::string_view model_text);

// True for "codex", "local_codex" and "codex_oauth" after trimming and ASCII
// lower-casing.
bool is_codex_oauth_provider(std::string_view provider_id);

// "priority" for gpt- models from 5.4 on (before any ":"), else nothing.
std::optional<std::string> coding_agent_service_tier(std::string_view model_text);

// The options of a coding-agent request; nothing for other providers.
// `settings_effort` is `ai.input_assistant.reasoning_effort` of the settings.
std::optional<CodingAgentRequestOptions> select_agent_model(const std::optional<std::string>& settings_effort,
                                                            std::string_view provider_id,
                                                            std::string_view model_text);

// The model check of a user-defined recognition provider: `model` set and
// not blank, or some entry of `models` not blank.
bool has_nonempty_entries(const std::optional<std::string>& model, const std::vector<std::string>& models);

}  // namespace dovize::app
