// The record every agent run leaves in `agent_runs`: the run, its normalised
// conversation, its model configuration and the traces of its model calls,
// tool calls, runtime events and coding-agent exchanges, each with its JSON
// codec (keys in declared order, optional keys only when present).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.hpp"
#include "core/json/record.hpp"

namespace dovize::agent {

using FreeValue = nlohmann::ordered_json;

struct ToolCallSummary {
  std::string id;
  std::string name;
  std::string arguments_json;

  bool operator==(const ToolCallSummary&) const = default;
};
const json::Record<ToolCallSummary>& describe_json(json::Tag<ToolCallSummary>);

struct NormalizedMessage {
  std::string role;
  std::optional<std::uint32_t> iteration;
  std::optional<std::string> text;
  std::vector<std::string> images;
  std::vector<ToolCallSummary> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;

  bool operator==(const NormalizedMessage&) const = default;
};
const json::Record<NormalizedMessage>& describe_json(json::Tag<NormalizedMessage>);

struct LlmCallTrace {
  std::string phase;
  std::optional<std::uint32_t> iteration;
  std::uint32_t attempt = 0;
  std::string provider;
  std::string model;
  std::string url_redacted;
  FreeValue request_body;
  std::optional<std::uint16_t> status;
  std::uint64_t duration_ms = 0;
  std::optional<FreeValue> response_body;
  std::optional<std::string> error;
  std::optional<std::uint64_t> retry_after_ms;
  std::string proxy_mode;
  std::string http_route;

  bool operator==(const LlmCallTrace&) const = default;
};
const json::Record<LlmCallTrace>& describe_json(json::Tag<LlmCallTrace>);

struct ToolExecutionTrace {
  std::optional<std::uint32_t> iteration;
  std::string call_id;
  std::string tool_name;
  FreeValue arguments;
  std::string status;
  std::string title;
  std::string output;
  std::string preview;
  bool truncated = false;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
  std::optional<AgentOutputMode> output_mode;
  std::optional<FreeValue> extra;
  std::vector<std::string> screenshot_paths;

  bool operator==(const ToolExecutionTrace&) const = default;
};
const json::Record<ToolExecutionTrace>& describe_json(json::Tag<ToolExecutionTrace>);

struct AgentRuntimeTraceEvent {
  std::string event;
  std::optional<std::uint32_t> iteration;
  std::optional<std::string> message;
  std::optional<FreeValue> metadata;

  bool operator==(const AgentRuntimeTraceEvent&) const = default;
};
const json::Record<AgentRuntimeTraceEvent>& describe_json(json::Tag<AgentRuntimeTraceEvent>);

struct LocalCodexTraceEvent {
  std::string method;
  std::string direction;
  std::optional<std::uint64_t> duration_ms;
  std::optional<FreeValue> params;
  std::optional<FreeValue> result;
  std::optional<std::string> error;

  bool operator==(const LocalCodexTraceEvent&) const = default;
};
const json::Record<LocalCodexTraceEvent>& describe_json(json::Tag<LocalCodexTraceEvent>);

struct AgentRunConfigTrace {
  std::string provider;
  std::string model;
  std::string base_endpoint_redacted;
  std::optional<std::string> service_tier;
  std::optional<FreeValue> openrouter_route;
  std::string event_profile;
  bool wrap_visual_context = false;
  std::uint64_t tool_count = 0;
  std::vector<std::string> context_image_paths;
  std::string proxy_mode;
  std::string http_route;

  bool operator==(const AgentRunConfigTrace&) const = default;
};
const json::Record<AgentRunConfigTrace>& describe_json(json::Tag<AgentRunConfigTrace>);

struct AgentRunDetail {
  std::string run_id;
  std::string created_at;
  std::string model;
  std::string provider;
  std::uint32_t iterations = 0;
  SessionUsage usage;
  std::vector<NormalizedMessage> messages;
  std::optional<AgentRunConfigTrace> config_snapshot;
  std::vector<LlmCallTrace> llm_calls;
  std::vector<ToolExecutionTrace> tool_executions;
  std::vector<AgentRuntimeTraceEvent> runtime_events;
  std::vector<LocalCodexTraceEvent> codex_events;

  bool operator==(const AgentRunDetail&) const = default;
};
const json::Record<AgentRunDetail>& describe_json(json::Tag<AgentRunDetail>);

// A whole record from its text (one JSON value, white space around it).
Result<AgentRunDetail> read_run_record(std::string_view text);
// The compact text of a record.
std::string write_run_record(const AgentRunDetail& run);

}  // namespace dovize::agent
