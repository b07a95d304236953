// Read-only lookups of one provider setting in a settings document: the
// provider's own section under `ai.providers`, a built-in default for a few
// providers, then the flat legacy block. None changes the document or fails;
// nothing means the settings do not supply the value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/app_config.hpp"

namespace dovize::config {

std::optional<std::string> provider_model_for(const AppConfig& config, std::string_view provider_id);
std::optional<std::string> provider_api_key_for(const AppConfig& config, std::string_view provider_id);
std::optional<std::string> provider_endpoint_for(const AppConfig& config, std::string_view provider_id);

struct OpenRouterRoute {
  std::string mode;          // "only" or "prefer"
  std::string provider_tag;  // trimmed
  bool operator==(const OpenRouterRoute&) const = default;
};
// The routing choice stored for `model_id` under `ai.providers.openrouter`.
std::optional<OpenRouterRoute> openrouter_route_for(const AppConfig& config, std::string_view provider_id,
                                                    std::string_view model_id);

// All three members set: as stored (the mode not normalised) or the default.
CodexNetworkSettings effective_codex_network(const AppConfig& config);

// The local speech model to load: for "local_parakeet" the configured
// Parakeet model when set and not empty, else "parakeet-tdt-0.6b-v3-int8";
// "sensevoice-small" for every other provider.
std::string local_model_id_for(std::string_view provider, const std::optional<std::string>& parakeet_model);
std::string local_model_id_for(const AppConfig& config);

// The primary language subtag a recognition service accepts ("zh" for
// "zh-CN", "yue"), nothing for "auto", blank or anything else.
std::optional<std::string> normalize_language_option(const std::optional<std::string>& language);

// "auto", "zh" or "en" for a service that knows only Chinese and English.
std::string language_setting(const std::optional<std::string>& language);

}  // namespace dovize::config
