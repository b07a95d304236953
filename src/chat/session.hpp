// The chat conversation and its store: one session in
// chat_sessions/current.json under the data folder, written whole on every
// save. The content blocks, image sources and roles are the agent's
// stored-transcript records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/content.hpp"
#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"

namespace dovize::chat {

using agent::Base64Image;
using agent::ChatRole;
using agent::ContentBlock;
using agent::ImageBlock;
using agent::ImageSource;
using agent::PathImage;
using agent::TextBlock;
using agent::ToolResultBlock;
using agent::ToolUseBlock;

struct TokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::optional<std::uint64_t> cache_read;
  std::optional<std::uint64_t> cache_write;
  std::optional<double> cost;
  std::optional<double> credits;
  std::optional<std::uint64_t> elapsed_ms;
  bool operator==(const TokenUsage&) const = default;
};
const json::Record<TokenUsage>& describe_json(json::Tag<TokenUsage>);

struct ChatMessage {
  std::string id;
  ChatRole role = ChatRole::user;
  std::vector<ContentBlock> content;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::int64_t timestamp = 0;
  std::optional<TokenUsage> usage;
  std::optional<std::string> error;
  bool operator==(const ChatMessage&) const = default;
};
const json::Record<ChatMessage>& describe_json(json::Tag<ChatMessage>);

struct ChatSession {
  std::string session_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::vector<ChatMessage> messages;
  bool operator==(const ChatSession&) const = default;
};
const json::Record<ChatSession>& describe_json(json::Tag<ChatSession>);

// A new empty session: a fresh id, created and updated now.
ChatSession new_chat_session(const Clock& clock = SystemClock::instance());

std::filesystem::path chat_session_path(const std::filesystem::path& data_dir);

// The stored session, or a new one when there is no readable session. A
// file that holds something other than a session is logged and moved aside
// to chat_sessions/current.broken-<ms>.json so that no later save replaces
// it. Never fails.
ChatSession load_chat_session_file(const std::filesystem::path& data_dir, const Clock& clock = SystemClock::instance());

// Writes the whole session (pretty form) through the atomic writer.
Status save_chat_session_file(const std::filesystem::path& data_dir, const ChatSession& session);

// Removes current.json; no file is success.
Status delete_chat_session_file(const std::filesystem::path& data_dir);

}  // namespace dovize::chat
