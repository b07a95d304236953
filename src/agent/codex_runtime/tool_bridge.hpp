// The agent's tools lent to the coding-agent program for one turn: their
// definitions, the program's tool-call requests, what tools already
// delivered, activity titles, completion notices and the answers' content.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_api.hpp"
#include "agent/runner/respond.hpp"
#include "agent/types.hpp"
#include "core/clock.hpp"

namespace dovize::agent::codex {

// What tools typed, inserted or wrote to the clipboard during one turn: the
// agent run's own record.
using DeliveryTracker = VisibleActionRecord;

struct CodexToolCallParams {
  std::string thread_id;
  std::string turn_id;
  std::string call_id;
  std::string tool;
  nlohmann::json arguments;
};

// [{"name","description","inputSchema"}] of the registry's tools, in order.
nlohmann::json build_dynamic_tools(const ToolRegistry& registry);
std::optional<CodexToolCallParams> parse_tool_call_params(const nlohmann::json& params);
ToolCall tool_call_record(const CodexToolCallParams& params);

// Counts a successful tool's typing, insertion or clipboard write.
void record_delivery_tool_use(DeliveryTracker& tracker, std::string_view tool, const nlohmann::json& arguments,
                              const ToolResult& result);

struct TurnReply {
  std::string text;
  AgentOutputMode mode = AgentOutputMode::paste_at_cursor;
  bool operator==(const TurnReply&) const = default;
};

std::optional<TurnReply> completion_notice(std::string_view tool, const nlohmann::json& arguments,
                                           const ToolResult& result);
TurnReply final_reply_after_deliveries(const DeliveryTracker& tracker, std::string_view reply);

// {"type":"inputText"} with the output, then the result's images.
nlohmann::json tool_result_content_items(const ToolResult& result);
// The answer of a tool call with one text item.
nlohmann::json tool_text_answer(std::string_view text, bool success);
// The screenshot paths a result reports, appended to `paths` without repeats.
void gather_tool_screenshot_paths(std::vector<std::string>& paths, const ToolResult& result);

// Hands back the reply of a finished dynamic tool call (any tool but
// `respond`) unchanged, after the debug line
// "[CodexRuntime] Dynamic tool '<tool>' finished in <n>ms": the whole
// milliseconds since `start`, truncated, 0 when the clock reads earlier, the
// name as the program sent it. With debug logging off the clock is not read
// and nothing is formatted.
nlohmann::json log_dynamic_tool_finished(nlohmann::json reply, std::chrono::steady_clock::time_point start,
                                         std::string_view tool, const ::dovize::Clock& clock = SystemClock::instance());

// The text of the current reply: the newest item, by first appearance,
// whose text is not blank, trimmed.
std::optional<std::string> last_nonblank_text(const std::vector<std::string>& order,
                                              const std::map<std::string, std::string>& texts);
void dedupe_push(std::vector<std::string>& list, std::string text);

}  // namespace dovize::agent::codex
