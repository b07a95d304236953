// One streamed model call of a chat turn: the request for the provider's
// dialect, the event stream read as it arrives with the growing text handed
// to a callback, and the complete reply at the end. No retry of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/model_wire/replies.hpp"
#include "config/ai_providers.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace dovize::chat {

struct StreamCall {
  std::string provider_id;
  std::string base_url;
  std::optional<std::string> api_key;
  std::string model;
  std::optional<std::string> service_tier;
  std::optional<config::OpenRouterRoutePreference> route;
  nlohmann::json messages = nlohmann::json::array();
  nlohmann::json tools = nlohmann::json::array();
  // The whole exchange, the streamed body included.
  std::chrono::milliseconds time_limit{120000};
  // The shared client of the pool when empty.
  net::HttpClient client;
};

// Called on the transfer's thread with the whole text so far, each time it
// changed, before the next event is read.
using DeltaCallback = std::function<void(const std::string& text)>;

// The dialect's request document with the streaming members set.
nlohmann::json add_stream_flags(const nlohmann::json& messages, const nlohmann::json& tools, std::string_view model,
                                std::string_view provider_id, bool chat_completions,
                                const std::optional<std::string>& service_tier,
                                const std::optional<config::OpenRouterRoutePreference>& route);

// Control characters (tab and line feed kept) as spaces, cut after 500
// characters.
std::string sanitize_error_body(std::string_view text);

// The stop flag also cancels the transfer: a stop ends a stalled stream at
// once with "cancelled".
Task<Result<ai::ModelReply>> stream_chat_request(StreamCall call, std::shared_ptr<std::atomic<bool>> stop,
                                                 DeltaCallback on_delta);

}  // namespace dovize::chat
