// The correction core's commands: the correction status, the microphone
// permission (answered at once), the OpenRouter endpoints of a model and
// the correction test; and the pieces of the endpoint listing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/common/provider_json.hpp"
#include "ai/correction/flow.hpp"
#include "commands/command_table.hpp"
#include "config/app_config.hpp"

namespace dovize::ai {

struct OpenRouterEndpoint {
  std::string name;
  std::string provider_name;
  std::string tag;
  std::optional<std::int64_t> status;
  std::vector<std::string> supported_parameters;
  std::optional<double> uptime_last_30m;
  std::optional<double> uptime_last_5m;
  std::optional<double> uptime_last_1d;
  std::optional<PercentileStats> latency_last_30m;
  std::optional<PercentileStats> throughput_last_30m;
};

// Trimmed, slashes at both ends removed, then only ASCII letters, digits
// and "-", ".", "/", ":", "_".
Result<std::string> openrouter_model_id_check(std::string_view model);
std::vector<OpenRouterEndpoint> parse_openrouter_endpoints(const nlohmann::json& entries);
nlohmann::ordered_json write_openrouter_endpoint(const OpenRouterEndpoint& endpoint);

// The GET of the endpoint list under the live settings (`base` is the
// OpenRouter API base when the settings name none).
Task<Result<nlohmann::ordered_json>> list_openrouter_model_endpoints(const config::AppConfig& settings,
                                                                     std::string model);

// One real correction with the given (unsaved) settings document: the
// success summary or the classified failure text.
Task<Result<std::string>> test_ai_correction(config::AppConfig settings, std::optional<std::string> test_text,
                                             std::optional<std::string> session_token);

using SessionTokenReader = std::function<std::optional<std::string>(const platform::AppHandle&)>;
void register_commands(commands::CommandTable& table, SessionTokenReader session_token);

}  // namespace dovize::ai
