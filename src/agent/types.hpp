// The small records through which an agent run reports itself: progress
// events, status, usage totals, plan steps, delivery modes, the attachment
// evidence offered by knowledge notes and the reply bundle, with their JSON
// forms; and two helpers that sit beside them (the reply-bundle check and
// the removal of a code fence around a whole reply).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/record.hpp"
#include "core/result.hpp"

namespace dovize::agent {

// ---- usage --------------------------------------------------------------------
struct SessionUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::optional<double> credits;
  std::uint32_t tool_calls = 0;
  std::uint64_t tool_duration_ms = 0;
  std::uint32_t llm_calls = 0;
  std::uint32_t retries = 0;

  bool operator==(const SessionUsage&) const = default;
};
const json::Record<SessionUsage>& describe_json(json::Tag<SessionUsage>);

// The usage as a JSON object value (keys sorted), `credits` only when present.
nlohmann::json usage_to_value(const SessionUsage& usage);

// ---- enumerations -------------------------------------------------------------
enum class AgentOutputMode : std::uint8_t { paste_at_cursor, reply_bundle, notify, notify_warning, notify_error };
const json::Enum<AgentOutputMode>& describe_json(json::Tag<AgentOutputMode>);

enum class AgentEventProfile : std::uint8_t { voice_assistant, veziz_avovaz_learning, assistant_chat };
const json::Enum<AgentEventProfile>& describe_json(json::Tag<AgentEventProfile>);

enum class SessionStatus : std::uint8_t {
  idle,
  thinking,
  tool_running,
  retrying,
  compacting,
  cancelled,
  completed,
  error,
};
const json::Enum<SessionStatus>& describe_json(json::Tag<SessionStatus>);

// Wire name of any of the three enumerations above.
template <class E>
std::string wire_name(E value) {
  return std::string(describe_json(json::Tag<E>{}).text_of(value));
}

// ---- plan steps ---------------------------------------------------------------
struct PlanStep {
  std::string step;
  std::string status;

  bool operator==(const PlanStep&) const = default;
};
const json::Record<PlanStep>& describe_json(json::Tag<PlanStep>);
nlohmann::json plan_step_to_value(const PlanStep& step);

// ---- attachment evidence ------------------------------------------------------
struct AttachmentEvidenceSummary {
  std::string attachment_ref;
  std::string display_name;
  std::string media_type;
  std::string kind;
  std::uint64_t size_bytes = 0;

  bool operator==(const AttachmentEvidenceSummary&) const = default;
};
const json::Record<AttachmentEvidenceSummary>& describe_json(json::Tag<AttachmentEvidenceSummary>);
nlohmann::json attachment_summary_to_value(const AttachmentEvidenceSummary& summary);
nlohmann::json attachment_summaries_to_value(const std::vector<AttachmentEvidenceSummary>& summaries);

// The run's full record of one offered attachment: the summary and where the
// file lies (the path as the note names it and the resolved file).
struct AttachmentEvidence {
  AttachmentEvidenceSummary summary;
  std::string stored_path;
  std::string file_path;

  bool operator==(const AttachmentEvidence&) const = default;
};

// The run's attachment evidence ledger: reference → record.
using AttachmentLedger = std::map<std::string, AttachmentEvidence, std::less<>>;

// The voice assistant's reply with one to five attachments.
struct ReplyBundle {
  std::string text;    // what goes into the field (empty when already typed there)
  std::string notice;  // what the user is told
  std::vector<AttachmentEvidence> attachments;
  bool had_visible_writes = false;
};

inline constexpr std::size_t kMaxReplyAttachments = 5;

// Resolves the model's references against the ledger, in their order. Errors:
//   "reply_bundle requires at least one attachment_ref"
//   "reply_bundle supports at most 5 attachments"
//   "reply_bundle contains a duplicate attachment_ref"
//   "Unknown or expired attachment_ref. Read the knowledge note before selecting an attachment."
Result<std::vector<AttachmentEvidence>> validate_reply_bundle(const AttachmentLedger& ledger,
                                                              const std::vector<std::string>& refs);

// The inner text of a reply that is one fenced code block, or nothing.
std::optional<std::string> unwrap_code_fence(std::string_view text);

// ---- events -------------------------------------------------------------------
namespace event {
struct ToolCallStart {
  std::string tool, id;
};
struct ToolExecuting {
  std::string id, title;
};
struct ToolActivity {
  std::string id, tool, title;
};
struct ToolResult {
  std::string id, title, preview;
  bool truncated = false;
  std::uint64_t duration_ms = 0;
};
struct ToolError {
  std::string id, error;
};
struct StatusChange {
  SessionStatus status = SessionStatus::idle;
};
struct UsageUpdate {
  SessionUsage usage;
};
struct Error {
  std::string message;
};
struct Completed {
  std::string message;
};
struct TaskStart {
  std::string task;
};
struct IterationStart {
  std::uint64_t iteration = 0, max_iterations = 0;
};
struct ThinkingComplete {
  std::uint64_t duration_ms = 0;
};
struct PlanUpdate {
  std::vector<PlanStep> steps;
  std::optional<std::string> explanation;
};
}  // namespace event

using AgentEvent =
    std::variant<event::ToolCallStart, event::ToolExecuting, event::ToolActivity, event::ToolResult, event::ToolError,
                 event::StatusChange, event::UsageUpdate, event::Error, event::Completed, event::TaskStart,
                 event::IterationStart, event::ThinkingComplete, event::PlanUpdate>;

// The event as a JSON object value: `type` and the variant's keys (sorted).
// Fails only when a text is not valid UTF-8.
Result<nlohmann::json> serialize_agent_event(const AgentEvent& event);

inline constexpr std::string_view kAgentEventName = "agent-event";

// The payload of "agent-event": the event's value with `profile` and, when
// the run has one, `run_id`; an event that cannot be converted becomes
// {"type":"error","message":"Failed to serialize agent event"} with the same keys.
nlohmann::json agent_event_to_json(const AgentEvent& event, AgentEventProfile profile,
                                   const std::optional<std::string>& run_id);

}  // namespace dovize::agent
