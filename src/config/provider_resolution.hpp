// From a provider id text in the settings to a correction provider kind,
// whether correction is active and with which provider, the endpoint warmed
// up at recording start and the default reasoning effort of a provider.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "core/result.hpp"

namespace dovize::config {

enum class CorrectorProvider {
  volcengine,
  openai,
  zhipu,
  deepseek,
  qwen,
  ollama,
  local_codex,
  kimi,
  minimax,
  siliconflow,
  openai_compatible,
  openrouter,
  darovorurevu,
  dovize_member,
  gemini,
  claude,
  azure_openai,
  custom_api,
  lm_studio,
  mimo,
  mimo_token_plan,
  minimax_token_plan,
};

// The canonical id of a kind ("volcengine" ... "minimax_token_plan").
std::string_view corrector_provider_id(CorrectorProvider kind);

// Lower-cases the whole text (not trimmed) and maps it to its kind.
// Error: "Unknown corrector provider: {}" with the text as given.
Result<CorrectorProvider> parse_ai_provider_id(std::string_view text);

// Whether a provider may be used for correction. With a provider map: a
// user-defined provider when its entry is on and has an address, the member
// provider always, any other by its section's `enabled` when set. Otherwise
// off for the local and coding-agent providers and on when a key is
// configured for the rest.
bool is_provider_usable(const AppConfig& config, std::string_view provider_id);

// `ai.correction.provider` as stored when it is set, not blank, not "none"
// and usable.
std::optional<std::string> selected_correction_provider(const AppConfig& config);

// The correction switch (nested, else legacy; unset counts as on) and a
// selected provider.
bool is_correction_active(const AppConfig& config);

// Function-call mode: nested switch, else legacy switch, else off.
bool correction_uses_function_call(const AppConfig& config);

// The endpoint of the selected correction provider for the connection
// warm-up; `service_api_base` is the maker's service API base.
std::optional<std::string> provider_endpoint_table(const AppConfig& config, std::string_view service_api_base);

std::optional<std::string> default_reasoning_effort_for(const AppConfig& config, std::string_view provider_id);

}  // namespace dovize::config
