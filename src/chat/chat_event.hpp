// The payload of the pages' "chat-event": one object whose "type" names the
// kind of event, followed by that kind's keys in a fixed order. Also the
// reader of a chat content block's type tag.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/types.hpp"
#include "chat/session.hpp"
#include "core/result.hpp"

namespace dovize::chat {

struct AssistantDeltaEvent {
  std::string text;
};
struct ToolCallStartEvent {
  std::string tool_call_id;
  std::string tool;
  nlohmann::ordered_json arguments;
};
struct ToolActivityEvent {
  std::string id;
  std::string tool;
  std::string title;
};
struct PlanUpdateEvent {
  std::vector<agent::PlanStep> steps;
  std::optional<std::string> explanation;
};
struct ToolResultEvent {
  std::string tool_call_id;
  bool success = false;
  nlohmann::ordered_json output;
  std::string summary;
};
struct TurnDoneEvent {
  std::string message_id;
  TokenUsage usage;
};
struct ChatErrorEvent {
  std::string message;
};

// "assistant_delta", "tool_call_start", "tool_activity", "plan_update",
// "tool_result", "done", "error".
using ChatEvent = std::variant<AssistantDeltaEvent, ToolCallStartEvent, ToolActivityEvent, PlanUpdateEvent,
                               ToolResultEvent, TurnDoneEvent, ChatErrorEvent>;

// "type" first, then the kind's keys; "explanation" only when present.
nlohmann::ordered_json chat_event_json(const ChatEvent& event);

// The type tag of a content block, compared exactly; any other text is the
// reader's unknown-variant error naming the four tags.
enum class ContentBlockTag : std::uint8_t { text, image, tool_use, tool_result };
Result<ContentBlockTag> read_content_block_tag(std::string_view tag);

}  // namespace dovize::chat
