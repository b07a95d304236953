// One correction runs on one request record: the chosen provider, its
// settings as resolved from the settings document, the base prompt and the
// fixed limits (10 s, temperature 0.1, 4096 output tokens), which the
// correction settings' own time-out, temperature and output limit never
// change. Also the provider checks asked before a correction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/ai_providers.hpp"
#include "config/app_config.hpp"
#include "config/outgoing_records.hpp"
#include "config/provider_resolution.hpp"

namespace dovize::ai {

using config::CorrectorProvider;

struct ProviderRequestSettings {
  std::string model;
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> api_version;   // azure_openai only
  std::optional<std::string> service_tier;  // volcengine only, when it trims to "fast"
  std::optional<std::string> reasoning_effort;
  config::OpenRouterRoutePreference openrouter_route;
};

struct CorrectionRequest {
  ProviderRequestSettings settings;
  std::string system_prompt;
  std::uint64_t timeout_secs = 10;
  float temperature = 0.1f;
  std::uint32_t max_tokens = 4096;
  bool use_function_call = false;
  CorrectorProvider provider = CorrectorProvider::openai;
};

CorrectionRequest new_correction_request(CorrectorProvider provider, ProviderRequestSettings settings,
                                         bool use_function_call);

// The provider's id text ("volcengine" ... "minimax_token_plan").
std::string_view provider_id(CorrectorProvider provider);
std::string provider_display_name(std::string_view id);

// The configured model, else the provider's default (`assistant` picks the
// voice-assistant row of the member service).
std::string default_model_for_provider_alt(std::optional<std::string> configured, CorrectorProvider provider);
std::string default_model_for_provider(std::optional<std::string> configured, CorrectorProvider provider);

// The settings of the provider named by `provider_id` (the original id text:
// an alias or a custom provider id reads its own settings). The member
// service takes the signed-in session token as its key.
ProviderRequestSettings resolve_provider_request_settings(const config::AppConfig& settings,
                                                          std::string_view provider_id, CorrectorProvider provider,
                                                          const std::optional<std::string>& session_token);

// `ai.correction.enabled`, else the legacy flat switch, else on.
bool correction_is_on(const config::AppConfig& settings);
bool should_run_ai_correction(const config::AppConfig& settings, std::string_view trigger);
bool is_member_provider_selected(const config::AppConfig& settings);
// Only for "dovize_member": the given id trimmed, else a new random UUID.
std::optional<std::string> member_trace_id(std::string_view provider_id, const std::optional<std::string>& given);
std::uint64_t assistant_time_budget_secs(std::string_view provider_id);

// The correction system prompt with the memory sections (user dictionary,
// skills, personal preferences). The notes subsystem installs the builder;
// until then the base prompt goes out as it is.
using CorrectionPromptBuilder = std::function<std::string(std::string_view base)>;
void set_correction_prompt_builder(CorrectionPromptBuilder builder);
std::string correction_prompt_with_memory(std::string_view base);

}  // namespace dovize::ai
