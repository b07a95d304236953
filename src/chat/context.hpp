// The stored conversation in the chat-completions form of a request, the
// blocks of a new user message and of a tool's result, and the short texts
// the page shows while tools run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/content.hpp"
#include "agent/tool_result.hpp"
#include "chat/session.hpp"

namespace dovize::chat {

// Request messages of one stored message: an assistant message gives one
// message with its texts and tool calls; a user message gives its tool
// results as "tool" messages, then one user message of its texts and
// images. A stored image file is read only when it lies inside the data
// folder and holds a JPEG, PNG, GIF or WebP picture; otherwise it is left
// out.
nlohmann::json chat_message_to_request_messages(const ChatMessage& message, const std::filesystem::path& data_dir);

std::vector<ContentBlock> build_user_message_blocks(const std::string& text,
                                                    const std::vector<agent::Attachment>& attachments);

std::vector<ContentBlock> build_tool_result_blocks(const std::string& tool_call_id, const agent::ToolResult& output,
                                                   std::optional<bool> is_error);

std::string tool_activity_title(const std::string& tool_name, const nlohmann::json& arguments);

// More than 200 characters: the first 200 and "…".
std::string tool_failure_summary(const std::string& error);

// Whether the bytes start like a JPEG, PNG, GIF or WebP picture.
bool is_known_image(std::string_view bytes);

}  // namespace dovize::chat
