// A non-streamed model call in the provider's own form: the body of the
// provider's family, its credentials, the time limit, up to four attempts
// with back-off for errors worth retrying, one trace entry per attempt, and
// the reply document or one error text (with the Retry-After seconds when
// the service sent them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/run_record.hpp"
#include "agent/types.hpp"
#include "ai/model_wire/replies.hpp"
#include "config/ai_providers.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace dovize::agent {

class RequestBodyMemo;

// Where the attempts of a call are recorded.
struct LlmTraceContext {
  std::optional<std::uint32_t> iteration;
  std::string phase;
  std::vector<LlmCallTrace>* calls = nullptr;
  // The run's memory of body elements, serialised and masked; none: each
  // body serialised and masked whole.
  RequestBodyMemo* bodies = nullptr;
};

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
  // The shared client of the pool when empty (read afresh for every attempt).
  net::HttpClient client;
  std::optional<LlmTraceContext> trace;
  // Stamped on the "retrying" status event.
  std::optional<std::string> run_id;
  AgentEventProfile event_profile = AgentEventProfile::voice_assistant;
  // Receives the "agent-event" payloads of the call; none when unset.
  std::function<void(const nlohmann::json&)> emit;
  // The wait between attempts (a timer unless set) and the jitter's source.
  std::function<Task<void>(std::chrono::milliseconds)> sleep;
  std::function<std::uint64_t()> random;
  // When set, the transfer is aborted and no further attempt is made.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

inline constexpr std::uint32_t kLlmAttempts = 4;
// The error of a call given up because its cancel flag was raised.
inline constexpr std::string_view kLlmCancelledText = "Agent LLM request cancelled";

// Error bodies with the known secrets masked, cut to 500 bytes
// ("...(truncated)"), and tokens with the API-key prefixes masked.
std::string mask_api_key(std::string_view body);
// Every token that starts with "sk-", "xai-", "gsk_" or "key-" (up to white
// space, a quote or "&") as its prefix followed by "***".
std::string mask_key_tokens(std::string_view text);

// The seconds of a Retry-After value that counts: visible ASCII, an
// unsigned decimal integer with an optional leading "+".
std::optional<std::string> retry_after_seconds(std::string_view value);

// Whether another attempt may help: rate limits, server errors and
// transport failures by the words of their texts.
bool is_retryable_llm_error(std::string_view error);
// The wait of a " [retry-after:N]" marker in an error text, at most 60 s.
std::optional<std::chrono::milliseconds> parse_retry_after_hint(std::string_view error);

// One attempt (numbered from 1) with its trace entry.
Task<Result<ai::ModelReply>> send_agent_llm_request(const AgentLlmRequest& request, std::uint32_t attempt);
// The same attempt with a body the caller built (`messages` and `tools` are
// not read).
Task<Result<ai::ModelReply>> send_agent_llm_body(const AgentLlmRequest& request, nlohmann::json body,
                                                 std::uint32_t attempt);
// The whole call with its retries.
Task<Result<ai::ModelReply>> call_agent_llm(AgentLlmRequest request);
// The same for a request the caller keeps alive until the call has ended.
Task<Result<ai::ModelReply>> call_agent_llm_borrowed(const AgentLlmRequest& request);

}  // namespace dovize::agent
