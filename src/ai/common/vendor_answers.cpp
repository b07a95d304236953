#include "ai/common/vendor_answers.hpp"

#include <nlohmann/json.hpp>

#include "ai/common/provider_answers.hpp"
#include "core/unicode.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;

const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const json& v, const char* key) {
  const json* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

bool text_is(const json& v, const char* key, std::string_view expected) {
  const std::string* s = string_member(v, key);
  return s && *s == expected;
}

// A forced return_correction answer: filtered with its reason, or its text
// unchanged. True when it decided.
bool read_forced_answer(const json& input, ParsedVendorReply& out) {
  if (text_is(input, "status", "filtered")) {
    out.filtered = true;
    if (const std::string* reason = string_member(input, "reason")) out.notes.insert(*reason);
    return true;
  }
  if (const std::string* text = string_member(input, "text")) {
    out.text = *text;
    return true;
  }
  return false;
}

}  // namespace

ParsedVendorReply anthropic_parse_response(const json& reply, bool use_function_call) {
  ParsedVendorReply out;
  if (text_is(reply, "stop_reason", "max_tokens")) out.notes.insert("output_truncated");
  const json* content = member(reply, "content");
  if (!content || !content->is_array()) return out;
  if (use_function_call) {
    for (const auto& block : *content) {
      if (!text_is(block, "type", "tool_use") || !text_is(block, "name", "return_correction")) continue;
      const json* input = member(block, "input");
      if (input && read_forced_answer(*input, out)) return out;
    }
  }
  for (const auto& block : *content) {
    if (!text_is(block, "type", "text")) continue;
    if (const std::string* text = string_member(block, "text")) {
      out.text = std::string(unicode::trim(*text));
      return out;
    }
  }
  return out;
}

std::optional<config::TokenUsage> anthropic_usage(const json& reply) {
  const json* usage = member(reply, "usage");
  if (!usage) return std::nullopt;
  config::TokenUsage u;
  u.prompt_tokens = token_count_of(member(*usage, "input_tokens"));
  u.completion_tokens = token_count_of(member(*usage, "output_tokens"));
  u.total_tokens = u.prompt_tokens + u.completion_tokens;
  return u;
}

ParsedVendorReply gemini_parse_response(const json& reply, bool use_function_call) {
  ParsedVendorReply out;
  if (const json* feedback = member(reply, "promptFeedback")) {
    if (const json* block = member(*feedback, "blockReason")) {
      out.filtered = true;
      if (block->is_string()) out.notes.insert("blockReason=" + block->get<std::string>());
      return out;
    }
  }
  const json* candidates = member(reply, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) return out;
  const json& candidate = (*candidates)[0];
  if (const std::string* finish = string_member(candidate, "finishReason");
      finish && (*finish == "SAFETY" || *finish == "RECITATION")) {
    out.filtered = true;
    out.notes.insert("finishReason=" + *finish);
    return out;
  }
  if (const json* ratings = member(candidate, "safetyRatings"); ratings && ratings->is_array()) {
    for (const auto& rating : *ratings) {
      const bool likely = text_is(rating, "probability", "MEDIUM") || text_is(rating, "probability", "HIGH");
      const json* blocked = member(rating, "blocked");
      if (!likely || !blocked || !blocked->is_boolean() || !blocked->get<bool>()) continue;
      out.filtered = true;
      if (const std::string* category = string_member(rating, "category")) out.notes.insert("safety=" + *category);
    }
  }
  if (out.filtered) return out;
  const json* content = member(candidate, "content");
  const json* parts = content ? member(*content, "parts") : nullptr;
  if (!parts || !parts->is_array()) return out;
  if (use_function_call) {
    for (const auto& part : *parts) {
      const json* call = member(part, "functionCall");
      if (!call || !text_is(*call, "name", "return_correction")) continue;
      const json* args = member(*call, "args");
      if (args && read_forced_answer(*args, out)) return out;
    }
  }
  for (const auto& part : *parts) {
    if (const std::string* text = string_member(part, "text")) {
      out.text = std::string(unicode::trim(*text));
      return out;
    }
  }
  return out;
}

std::optional<config::TokenUsage> gemini_usage(const json& reply) {
  const json* usage = member(reply, "usageMetadata");
  if (!usage) return std::nullopt;
  config::TokenUsage u;
  u.prompt_tokens = token_count_of(member(*usage, "promptTokenCount"));
  u.completion_tokens = token_count_of(member(*usage, "candidatesTokenCount"));
  bool usable = false;
  const std::uint32_t total = token_count_of(member(*usage, "totalTokenCount"), &usable);
  u.total_tokens = usable ? total : u.prompt_tokens + u.completion_tokens;
  return u;
}

std::string vendor_filtered_error(const std::string& word, const ParsedVendorReply& reply) {
  std::string joined;
  for (const auto& note : reply.notes) {
    if (!joined.empty()) joined += "; ";
    joined += note;
  }
  // An empty note still stands between the brackets.
  if (reply.notes.empty()) joined = "unknown safety signal";
  return word + " content filtered (" + joined + ")";
}

}  // namespace dovize::ai
