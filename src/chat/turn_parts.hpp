// Pieces of a chat turn: the chat's tool registry, the user texts of a
// failed model call, the save after a stop, and the input of a turn handed
// to the coding agent.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/content.hpp"
#include "agent/tool_api.hpp"
#include "chat/session.hpp"

namespace dovize::chat {

// The chat's tools in their order (those the catalogue holds).
const std::vector<std::string_view>& chat_tool_names();
std::shared_ptr<agent::ToolRegistry> build_chat_tool_registry(const Clock& clock = SystemClock::instance());
// The same tools (limits not yet set), each answering the cancelled text
// without running once `stop` is raised: the registry lent to the coding
// agent, whose turn goes on after a stop.
std::shared_ptr<agent::ToolRegistry> stop_checked_registry(const agent::ToolRegistry& registry,
                                                           std::shared_ptr<const std::atomic<bool>> stop);
inline constexpr std::string_view kCancelledToolText = "[Tool execution cancelled by user]";

// The results that stand in for a tool that ran out of time or was stopped.
ContentBlock timeout_tool_result_block(const std::string& tool_call_id);
ContentBlock cancelled_tool_result_block(const std::string& tool_call_id);

// The rough token count of one stored message.
std::uint64_t estimate_chat_message_tokens(const std::vector<ContentBlock>& blocks);
inline constexpr std::uint64_t kChatHistoryBudget = 42666;
// Logs a warning when the whole history is estimated above the budget.
void chat_history_budget_check(const ChatSession& session);

// One of the five fixed texts the page shows for a failed model call.
std::string chat_error_message(std::string_view error);

// Repairs the transcript and saves it; a failed save is only logged.
void save_after_cancel(ChatSession& session, const std::filesystem::path& data_dir);

struct CodexImageInput {
  std::string data;
  std::string label;
  std::optional<std::filesystem::path> path;
  bool operator==(const CodexImageInput&) const = default;
};

std::string image_only_message_text(const std::string& text);
// Replays up to 20 earlier messages, then the current one (the last).
std::string build_codex_history_prompt(const std::vector<ChatMessage>& messages, const std::string& current_text);
std::vector<CodexImageInput> chat_attachments_to_codex_images(const std::vector<agent::Attachment>& attachments);

}  // namespace dovize::chat
