// One conversation turn through the coding-agent program: a fresh
// app-server, a thread whose dynamic tools are the caller's registry, the
// turn's messages served one at a time, and the reply, usage and records.
//
// The agent loop and the chat call `run_local_codex_turn` when their
// provider is the local coding agent; they hand over their registry, tool
// context, an event sink for "agent-event", the `respond` parser of their
// run and the two run-record lists the turn appends to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/codex_runtime/images.hpp"
#include "agent/codex_runtime/operations.hpp"
#include "agent/codex_runtime/options.hpp"
#include "agent/codex_runtime/tool_bridge.hpp"
#include "agent/run_record.hpp"
#include "agent/tool_api.hpp"
#include "agent/types.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::agent::codex {

inline constexpr std::string_view kTurnFailedText = "本机 Codex 执行失败，请检查模型、推理强度和速度设置后重试";
inline constexpr std::string_view kTurnStartFailedText = "无法启动本机 Codex，请检查连接状态后重试";
inline constexpr std::string_view kImageCopiedText = "The image was generated and copied to the clipboard";
inline constexpr std::string_view kImageNotCopiedText =
    "The image was generated, but it could not be copied to the clipboard. Open this record's details or try again.";

struct CodexTurnImage {
  std::string data_base64;
  std::optional<std::string> local_path;
};

// What an accepted `respond` call gave: the reply text, its delivery mode
// and the record the run keeps (a reply bundle, a severity...).
struct RespondOutcome {
  std::string text;
  AgentOutputMode mode = AgentOutputMode::paste_at_cursor;
  std::optional<nlohmann::json> reply;
};
using RespondParser = std::function<Result<RespondOutcome>(
    const nlohmann::json& arguments, const DeliveryTracker& tracker, const std::shared_ptr<ToolContext>& context)>;
using AgentEventSink = std::function<void(const AgentEvent&)>;

struct CodexTurnRequest {
  std::string prompt;
  std::string base_instructions;
  std::string model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;  // not read: the tier follows the model
  std::vector<CodexTurnImage> images;
  std::shared_ptr<const ToolRegistry> registry;
  std::shared_ptr<ToolContext> tool_context;
  CodexSessionSettings session;  // auth mode, data folder (also the working folder), network
  AgentEventSink emit_event;
  RespondParser parse_respond;  // without one, `respond` calls are refused
  // Called with the current reply text as it streams (valid during the call).
  std::function<void(std::string_view)> on_partial_reply;
  std::vector<ToolExecutionTrace>* tool_traces = nullptr;
  std::vector<LocalCodexTraceEvent>* codex_events = nullptr;
};

struct CodexUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  bool operator==(const CodexUsage&) const = default;
};

struct CodexTurnOutcome {
  std::string reply;
  AgentOutputMode mode = AgentOutputMode::paste_at_cursor;
  std::optional<RespondOutcome> respond;
  std::vector<GeneratedImageAttachment> attachments;
  std::vector<std::string> screenshot_paths;
  CodexUsage usage;
  std::uint32_t tool_calls = 0;
  std::uint64_t tool_duration_ms = 0;
};

Task<Result<CodexTurnOutcome>> run_local_codex_turn(CodexTurnRequest request,
                                                    const CodexBridgeOptions& options = default_bridge_options());

// The text item, then one item per image (a local path joined onto the data
// folder when relative, else a JPEG data URL).
nlohmann::json codex_turn_input_items(std::string_view prompt, const std::vector<CodexTurnImage>& images,
                                      const std::filesystem::path& data_dir);
// The figures of a usage notification for the turn ("/tokenUsage/last",
// else "/tokenUsage/total").
std::optional<CodexUsage> parse_codex_token_usage(const nlohmann::json& params, std::string_view turn_id);
// Every e-mail address in `text` replaced by "***REDACTED***".
std::string mask_email_addresses(std::string_view text);
// Appends one trace event, its values redacted: credentials, image data and
// absolute paths as in the run record, and every e-mail address (members
// named for one lose their whole text).
void record_codex_trace(std::vector<LocalCodexTraceEvent>& events, std::string method, std::string direction,
                        std::optional<std::uint64_t> duration_ms, std::optional<nlohmann::json> params,
                        std::optional<nlohmann::json> result, std::optional<std::string> error);

}  // namespace dovize::agent::codex
