// The agent loop: model calls and tool rounds over one conversation until
// the model answers, calls respond, the run is cancelled or a limit is hit.
// The conversation, usage and trace lists are the caller's and are changed
// in place; events go out through `emit` as "agent-event" payloads.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/run_api.hpp"
#include "agent/run_record.hpp"
#include "agent/tool_api.hpp"
#include "agent/types.hpp"
#include "agent/model_client/model_client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::agent {

// The texts of the loop's limits.
inline constexpr std::string_view kIterationLimitText =
    "This task is too complex to finish this time — please rephrase and try again";
inline constexpr std::string_view kHardStopText =
    "This task involves too much content to finish this time — please break it into smaller steps and try again";

struct AgentLoopRun {
  std::vector<nlohmann::json>& conversation;
  const nlohmann::json& tool_definitions;
  std::vector<std::string>& context_image_paths;
  // The model settings of every call (provider, endpoint, key, model, tier,
  // route, trace id, client, sleeper); the loop fills in the rest.
  const AgentLlmRequest& model;
  std::shared_ptr<const ToolRegistry> registry;
  std::shared_ptr<ToolContext> tool_context;
  SessionUsage& usage;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::vector<LlmCallTrace>& llm_calls;
  std::vector<ToolExecutionTrace>& tool_executions;
  std::vector<AgentRuntimeTraceEvent>& runtime_events;
  std::string run_id{};
  AgentEventProfile profile = AgentEventProfile::voice_assistant;
  bool diagnostics = false;
  std::function<void(const nlohmann::json&)> emit{};
  // The run's offered attachments and the data folder, for reply bundles.
  const AttachmentLedger* ledger = nullptr;
  std::mutex* ledger_lock = nullptr;
  std::filesystem::path data_dir{};
  std::chrono::milliseconds tool_time_limit{120000};
};

Task<Result<AgentRunOutcome>> agent_loop(AgentLoopRun run);

// One tool call under the time limit: its result, its own error, or
// "Tool '<name>' timed out after 120s".
Task<Result<ToolResult>> execute_tool_with_timeout(std::shared_ptr<const ToolRegistry> registry,
                                                   std::shared_ptr<ToolContext> context, std::string name,
                                                   nlohmann::json arguments, std::chrono::milliseconds limit);

}  // namespace dovize::agent
