// Reading a model reply: its text, its tool calls (with the provider data
// the next request hands back) and its token counts; and writing tool
// calls back in chat-completions form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovize::ai {

// A successful model call: the provider id, which picks the reading rules,
// and the reply document.
struct ModelReply {
  std::string provider;
  nlohmann::json body;
};

struct ModelToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
  // Passed on unchanged; may be present and hold null.
  std::optional<nlohmann::json> provider_metadata;
  bool operator==(const ModelToolCall&) const = default;
};

struct UsageTokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  bool operator==(const UsageTokens&) const = default;
};

std::optional<std::string> extract_response_text(const ModelReply& reply);
std::vector<ModelToolCall> parse_llm_response(const ModelReply& reply);
UsageTokens extract_usage_tokens(const ModelReply& reply);

// One chat-completions tool-call item per call: "id", "type", "function"
// with the arguments as compact JSON text, the provider metadata when
// there is some and the thought signature under "extra_content".
nlohmann::json tool_calls_to_chat_items(const std::vector<ModelToolCall>& calls);

}  // namespace dovize::ai
