// The messages of an agent run's conversation: the first user message (plain
// or framed for the voice key), the assistant's text or tool calls, the tool
// result messages with the images a tool returned, and the values read back
// out of them. Also the run's runtime-event recorder, its configuration
// snapshot and the tests for the local coding-agent providers.
//
// Messages are plain JSON values (keys in ascending order). No builder fails:
// a missing or mistyped key of a tool result only leaves its part out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/run_record.hpp"
#include "agent/tool_result.hpp"
#include "agent/types.hpp"
#include "config/ai_providers.hpp"
#include "net/proxy.hpp"

namespace dovize::agent {

// One screen image of a run's request.
struct ContextImage {
  std::string data;         // JPEG as Base64
  std::string description;  // short name of the image
  std::optional<std::string> path;
};

nlohmann::json build_first_user_message(std::string_view request_text, const std::vector<ContextImage>& images);
nlohmann::json build_plain_user_content(std::string_view request_text, const std::vector<ContextImage>& images);
std::string first_text_of_content(std::string_view fallback, const nlohmann::json& content);

void push_assistant_text(std::vector<nlohmann::json>& conversation, std::string_view text);
// The `tool_calls` of an assistant message are ai::tool_calls_to_chat_items.
nlohmann::json tool_result_content(const ToolResult& output);
nlohmann::json tool_result_message(const ToolCall& call, nlohmann::json content);
std::vector<std::string> tool_output_screenshot_paths(const ToolResult& output);

void record_runtime_event(std::vector<AgentRuntimeTraceEvent>& events, std::string_view name,
                          std::optional<std::uint32_t> iteration, std::optional<std::string> message,
                          std::optional<nlohmann::json> metadata);

// The model settings of a run as its snapshot records them.
struct RunConfigInput {
  std::string provider;
  std::string model;
  std::string endpoint;
  std::optional<std::string> service_tier;
  std::optional<config::OpenRouterRoutePreference> openrouter_route;
  AgentEventProfile event_profile = AgentEventProfile::voice_assistant;
  bool wrap_visual_context = false;
};
// `proxy` is the process-wide proxy mode at this moment; its address is
// never recorded.
AgentRunConfigTrace build_run_config_trace(const RunConfigInput& request, std::uint64_t tool_count,
                                           const std::vector<std::string>& image_paths, const net::ProxyMode& proxy);

bool is_local_codex_provider(std::string_view provider_id);
std::string normalize_codex_auth_mode_runner(std::string_view provider_id);

}  // namespace dovize::agent
