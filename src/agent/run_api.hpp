// One agent run: its request, its outcome and the entry that runs it.
//
// Callers hold the runner as a value (`AgentRunner`) so that tests can hand
// them a scripted one; the real one is `run_agent`. A run returns its
// outcome, a cancelled run included (empty text, mode Notify), or the run's
// error text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner/conversation.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/types.hpp"
#include "config/ai_providers.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"
#include "platform/shell.hpp"

namespace dovize::agent {

// The cancel token of a run: the run reads it, the cancel operations set it.
using CancelToken = std::shared_ptr<std::atomic<bool>>;

// A file the run produced (an image the coding agent generated).
struct GeneratedOutput {
  std::filesystem::path path;
  std::string display_name;
  std::string media_type;
  std::uint64_t size_bytes = 0;
  bool is_image = false;
  bool clipboard_attempted = false;
  bool on_clipboard = false;

  bool operator==(const GeneratedOutput&) const = default;
};

struct AgentRunRequest {
  std::string request_text;  // the user's request (the recognised speech)
  std::string model;
  std::string provider;  // decides the route: the local coding agent or the loop
  std::string endpoint;
  std::string api_key;
  std::optional<std::string> service_tier;
  std::optional<config::OpenRouterRoutePreference> openrouter_route;
  std::optional<std::string> trace_id;  // member service only
  std::string system_prompt;
  // Screen images for the first user message; when empty, `screenshot`
  // (with `screenshot_path`) stands in as "current screen at voice-key press".
  std::vector<ContextImage> context_images;
  std::optional<std::string> screenshot;
  std::optional<std::string> screenshot_path;
  std::optional<std::string> task;   // the task_start label; the request text when absent
  bool show_log_window = false;      // together with the `debug_mode` setting
  bool wrap_visual_context = false;  // the voice-key framing of the first message
  AgentEventProfile event_profile = AgentEventProfile::voice_assistant;
  // Read only on the coding-agent route.
  std::string codex_auth_mode = "system";
  std::optional<std::string> codex_reasoning_effort;
  std::optional<std::string> codex_service_tier;

  // The run's surroundings.
  platform::AppHandle app;
  std::shared_ptr<const ToolRegistry> registry;
  std::shared_ptr<ToolContext> tool_context;
  CancelToken cancel;  // a private flag is made when empty

  // For tests: the HTTP client of the model calls (the shared one when
  // empty), the wait between attempts (a timer when unset), the jitter's
  // random source, and the per-call tool time limit.
  net::HttpClient client;
  std::function<Task<void>(std::chrono::milliseconds)> sleep;
  std::function<std::uint64_t()> random;
  std::chrono::milliseconds tool_time_limit{120000};
};

struct AgentRunOutcome {
  SessionUsage usage;                       // tokens, tool calls, model calls, retries
  std::string run_id;                       // empty from the loop; the run entry fills it when the record is written
  std::optional<std::string> record_error;  // why the run's record could not be written
  std::string text;                         // the text to deliver; empty after a cancel
  std::optional<ReplyBundle> reply_bundle;
  std::optional<std::string> screenshot_path;
  AgentOutputMode output_mode = AgentOutputMode::paste_at_cursor;
  std::vector<GeneratedOutput> generated_outputs;  // only the coding-agent turn fills it
};

using AgentRunner = std::function<Task<Result<AgentRunOutcome>>(AgentRunRequest)>;

// Prepares the run, drives the loop or one coding-agent turn, writes the run
// record under "agent_runs" and returns the outcome with its run id; when the
// record could not be written, without a run id and with `record_error`.
Task<Result<AgentRunOutcome>> run_agent(AgentRunRequest request);

// The user text for a failed model call of a learning run.
std::string agent_error_user_message(std::string_view provider, std::string_view error);

}  // namespace dovize::agent
