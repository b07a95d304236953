// Conversation content: the provider-neutral content blocks of a stored chat
// transcript with their image sources, the image form the pages exchange,
// and the agent conversation's tool-call and tool-result messages.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_result.hpp"
#include "core/json/record.hpp"
#include "core/json/tagged_union.hpp"

namespace dovize::agent {

// ---- image sources --------------------------------------------------------------
struct Base64Image {
  std::string media_type;
  std::string data;
  bool operator==(const Base64Image&) const = default;
};
const json::Record<Base64Image>& describe_json(json::Tag<Base64Image>);

struct PathImage {
  std::string media_type;
  std::string path;
  bool operator==(const PathImage&) const = default;
};
const json::Record<PathImage>& describe_json(json::Tag<PathImage>);

// "base64" or "path"; inside a block the tag may also be 0 or 1.
using ImageSource = std::variant<Base64Image, PathImage>;
const json::TaggedUnion<ImageSource>& describe_json(json::Tag<ImageSource>);

// ---- content blocks -------------------------------------------------------------
struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
const json::Record<TextBlock>& describe_json(json::Tag<TextBlock>);

struct ImageBlock {
  ImageSource source;
  bool operator==(const ImageBlock&) const = default;
};
const json::Record<ImageBlock>& describe_json(json::Tag<ImageBlock>);

struct ToolUseBlock {
  std::string id;
  std::string name;
  nlohmann::ordered_json input;
  std::optional<nlohmann::ordered_json> provider_metadata;
  bool operator==(const ToolUseBlock&) const = default;
};
const json::Record<ToolUseBlock>& describe_json(json::Tag<ToolUseBlock>);

struct ToolResultBlock {
  std::string tool_use_id;
  nlohmann::ordered_json content;
  std::optional<bool> is_error;
  bool operator==(const ToolResultBlock&) const = default;
};
const json::Record<ToolResultBlock>& describe_json(json::Tag<ToolResultBlock>);

// "text", "image", "tool_use", "tool_result".
using ContentBlock = std::variant<TextBlock, ImageBlock, ToolUseBlock, ToolResultBlock>;
const json::TaggedUnion<ContentBlock>& describe_json(json::Tag<ContentBlock>);

enum class ChatRole : std::uint8_t { user, assistant };
const json::Enum<ChatRole>& describe_json(json::Tag<ChatRole>);

// ---- page images ------------------------------------------------------------------
struct Attachment {
  std::string media_type;
  std::string data_base64;
  bool operator==(const Attachment&) const = default;
};
const json::Record<Attachment>& describe_json(json::Tag<Attachment>);

// ---- agent conversation messages ---------------------------------------------------
// The `tool_calls` list of an assistant message.
nlohmann::json tool_calls_json(const std::vector<ToolCall>& calls);
// An assistant reply: `content` only with text, `tool_calls` only with calls.
nlohmann::json assistant_message(const std::optional<std::string>& text, const std::vector<ToolCall>& calls);
// The content of the "tool" message answering a call: the output text, or a
// text part followed by the result's images.
nlohmann::json tool_message_content(const ToolResult& result);
nlohmann::json tool_message(const ToolCall& call, const ToolResult& result);

}  // namespace dovize::agent
