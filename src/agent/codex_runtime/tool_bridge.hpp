// The agent's tools lent to the coding-agent program for one turn: their
// definitions, the program's tool-call requests, what tools already
// delivered, activity titles, completion notices and the answers' content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_api.hpp"

namespace dovize::agent::codex {

// What tools typed, inserted or wrote to the clipboard during one turn.
struct DeliveryTracker {
  std::vector<std::string> filled_texts;
  std::uint32_t text_fills = 0;
  std::uint32_t clipboard_writes = 0;
  bool failed_after_fill = false;
};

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

// The longest prefix of at most `max_bytes` that ends on a character
// boundary, with "..." when something was cut.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes);
// The title of a tool call shown while it runs.
std::string tool_activity_title(std::string_view tool, const nlohmann::json& arguments);

void record_delivery_tool_use(DeliveryTracker& tracker, std::string_view tool, const nlohmann::json& arguments,
                              const ToolResult& result);

enum class ReplyMode { paste_at_cursor, notify };
struct TurnReply {
  std::string text;
  ReplyMode mode = ReplyMode::paste_at_cursor;
  bool operator==(const TurnReply&) const = default;
};

std::optional<TurnReply> completion_notice(std::string_view tool, const nlohmann::json& arguments,
                                           const ToolResult& result);
// True when the reply reads "no_reply", or tools filled text and none failed after.
bool reply_already_delivered(const DeliveryTracker& tracker, std::string_view reply);
TurnReply final_reply_after_deliveries(const DeliveryTracker& tracker, std::string_view reply);

// {"type":"inputText"} with the output, then the result's images.
nlohmann::json tool_result_content_items(const ToolResult& result);
// The answer of a tool call with one text item.
nlohmann::json tool_text_answer(std::string_view text, bool success);
// The screenshot paths a result reports, appended to `paths` without repeats.
void gather_tool_screenshot_paths(std::vector<std::string>& paths, const ToolResult& result);

// The text of the current reply: the newest item, by first appearance,
// whose text is not blank, trimmed.
std::optional<std::string> last_nonblank_text(const std::vector<std::string>& order,
                                              const std::map<std::string, std::string>& texts);
void dedupe_push(std::vector<std::string>& list, std::string text);

}  // namespace dovize::agent::codex
