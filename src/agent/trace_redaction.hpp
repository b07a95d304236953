// What goes into a run record first passes these pure functions: they keep
// credentials, base64 payloads, absolute paths and whole knowledge-note
// documents out of it. The same module builds the tool-call traces and the
// record's normalised conversation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/run_record.hpp"
#include "agent/tool_result.hpp"

namespace dovize::agent {

inline constexpr std::string_view kRedacted = "***REDACTED***";
inline constexpr std::string_view kBase64Omitted = ";base64,[base64 omitted]";
inline constexpr std::string_view kAbsolutePathOmitted = "[absolute path omitted]";
inline constexpr std::string_view kKnowledgeLoaded = "[knowledge FAQ loaded]";
inline constexpr std::string_view kKnowledgeImageInspected = "[knowledge image inspected; binary omitted]";

// A Windows path with prefix and root (drive, UNC, device or verbatim), a
// text of at least three characters starting with a letter, ":" and a
// slash or backslash, or a POSIX path ("/" and another character, or "~/").
bool is_absolute_path_text(std::string_view text);

std::string redact_trace_text(std::string_view text);
std::string redact_url(std::string_view url);
nlohmann::json redact_trace_value(const nlohmann::json& value);
// The same, in the stored form (keys ascending), without a copy in between.
FreeValue redact_trace_free_value(const nlohmann::json& value);
// What redact_trace_request_body and dump_request_body remember of a run's
// earlier bodies. One run (one task) at a time.
class RequestBodyMemo {
 public:
  RequestBodyMemo();
  ~RequestBodyMemo();
  RequestBodyMemo(const RequestBodyMemo&) = delete;
  RequestBodyMemo& operator=(const RequestBodyMemo&) = delete;
  struct Impl;

 private:
  friend FreeValue redact_trace_request_body(const nlohmann::json& body, RequestBodyMemo& memo);
  // The text of a model request body as it is sent, byte for byte
  // body.dump() with invalid UTF-8 replaced, quicker for bodies that repeat
  // the elements of earlier ones.
  std::string dump_request_body(const nlohmann::json& body, RequestBodyMemo& memo);
  friend std::string dump_request_body(const nlohmann::json& body, RequestBodyMemo& memo);
  std::unique_ptr<Impl> impl_;
};
// The same as redact_trace_free_value for a model request body, quicker for
// bodies that repeat the elements of earlier ones (a run's conversation,
// its tool definitions).
FreeValue redact_trace_request_body(const nlohmann::json& body, RequestBodyMemo& memo);
// The text of a model request body as it is sent, byte for byte
// body.dump() with invalid UTF-8 replaced, quicker for bodies that repeat
// the elements of earlier ones.
std::string dump_request_body(const nlohmann::json& body, RequestBodyMemo& memo);
// "[knowledge FAQ loaded: N attachment(s); location=...]" for a knowledge-note
// document ({markdown, attachments, location?}), else nothing.
std::optional<std::string> summarize_knowledge_payload(std::string_view text);

// The response body as a call trace keeps it: trimmed, empty → absent,
// JSON → redacted value, anything else → {"raw": redacted text}.
std::optional<FreeValue> trace_response_body(std::string_view body);

// Free values are stored with their keys in ascending order.
FreeValue to_free_value(const nlohmann::json& value);

ToolExecutionTrace trace_tool_error(std::optional<std::uint32_t> iteration, const ToolCall& call,
                                    std::string_view error);
ToolExecutionTrace trace_respond_call(std::optional<std::uint32_t> iteration, const ToolCall& call,
                                      AgentOutputMode mode, std::string_view text);
ToolExecutionTrace summarize_tool_for_trace(std::optional<std::uint32_t> iteration, const ToolCall& call,
                                            const ToolResult& result);

std::vector<NormalizedMessage> normalize_run_messages(const std::vector<nlohmann::json>& conversation,
                                                      const std::vector<std::string>& context_image_paths);

}  // namespace dovize::agent
