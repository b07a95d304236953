// One attempt of a non-streamed model call: the body of the provider's
// family, its credentials, the time limit, and the reply document or one
// error text (with the Retry-After seconds when the service sent them).
// Retries and traces are the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/common/http_client.hpp"
#include "ai/model_wire/replies.hpp"
#include "config/ai_providers.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::ai {

struct AgentLlmRequest {
  std::string provider;
  std::string endpoint;
  std::optional<std::string> api_key;
  std::string model;
  std::optional<std::string> service_tier;
  std::optional<config::OpenRouterRoutePreference> openrouter_route;
  nlohmann::json messages = nlohmann::json::array();
  nlohmann::json tools = nlohmann::json::array();
  // Member service only.
  std::optional<std::string> trace_id;
  std::optional<std::uint32_t> agent_round;
  // 60 s, 180 s for the member service, unless set.
  std::optional<std::chrono::milliseconds> time_limit;
  // The shared client of the pool when empty.
  HttpClient client;
};

// Error bodies cut to 500 bytes ("...(truncated)") with API keys masked.
std::string mask_api_key(std::string_view body);

// The seconds of a Retry-After value that counts: visible ASCII, an
// unsigned decimal integer with an optional leading "+".
std::optional<std::string> retry_after_seconds(std::string_view value);

Task<Result<ModelReply>> call_agent_llm(AgentLlmRequest request);

}  // namespace dovize::ai
