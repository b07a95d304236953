/*
 * Estimates token use without a tokenizer, looks up a model's context window by its id, and
 * prepares a message history for compaction by pruning old images and rendering messages as text.
 * Messages are loose JSON, so reads go mostly through string_at and member, which answer null for
 * a field they cannot give; a malformed message is then skipped instead of throwing. Turn counting
 * and image pruning share completed_turn_starts, so both agree on what a turn is. Only
 * strip_processed_images changes its input.
 */
#include "agent/context_window.hpp"

#include <unicode/utf8.h>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::agent {

using nlohmann::json;

namespace {

bool is_cjk(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x309F) ||
         (c >= 0x30A0 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

// The pointer refers into object, so it is valid only while that value lives unchanged. Null
// stands for a non-object, an absent key and a non-string value alike, which spares callers
// separate checks.
const std::string* string_at(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// With the default handler, dump throws on invalid UTF-8; replace substitutes such bytes, so a
// damaged message can still be measured.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

bool is_image_part(const json& part) {
  const std::string* type = string_at(part, "type");
  return type != nullptr && (*type == "image" || *type == "image_url");
}

// The longest prefix of at most `bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t bytes) { return unicode::utf8_prefix(s, bytes); }

std::string shorten_chars(std::string_view s, std::size_t n) {
  if (unicode::code_point_count(s) <= n) return std::string(s);
  return std::string(unicode::take_code_points(s, n)) + "...";
}

// Start indexes of the completed turns.
std::vector<std::size_t> completed_turn_starts(const std::vector<json>& messages) {
  // A turn opens at a user message and is completed once an assistant message follows. For user,
  // assistant, user the result is index 0 alone, as the last turn has no answer; of two user
  // messages in a row only the second can start a completed turn.
  std::vector<std::size_t> starts;
  bool open = false, answered = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string* role = string_at(messages[i], "role");
    if (role == nullptr) continue;
    if (*role == "user") {
      if (open && answered) starts.push_back(start);
      open = true;
      answered = false;
      start = i;
    } else if (*role == "tool") {
      // Lets a history that begins with a tool result still have a first turn; inside an open turn
      // the tool message changes nothing.
      if (!open) {
        open = true;
        answered = false;
        start = i;
      }
    } else if (*role == "assistant") {
      if (open) answered = true;
    }
  }
  if (open && answered) starts.push_back(start);
  return starts;
}

}  // namespace

// The first matching rule wins, so narrower ids have to stand above broader ones: gpt-5.5-mini
// takes 400000 from the first rule and does not reach the 1000000 of the plain gpt-5.5 rule.
// Matching is by substring on a lower-cased id, so entries must be lower case.
const std::vector<ModelContextRule>& model_context_rules() {
  static const std::vector<ModelContextRule> rules = {
      {{"gpt-5.5", "mini"}, {}, 400000},
      {{"gpt-5.4", "mini"}, {}, 400000},
      {{}, {"gpt-5.5", "gpt-5.4", "gpt-4.1"}, 1000000},
      {{}, {"gpt-5"}, 400000},
      {{}, {"gpt-4o"}, 128000},
      {{}, {"gpt-4"}, 8192},
      {{}, {"gpt-3.5"}, 16385},
      {{"claude"},
       {"opus-4-8", "opus-4.8", "opus-4-7", "opus-4.7", "opus-4-6", "opus-4.6", "sonnet-4-6", "sonnet-4.6"},
       1000000},
      {{}, {"claude-3", "claude-4"}, 200000},
      {{}, {"claude"}, 100000},
      {{}, {"gemini"}, 1000000},
      {{}, {"grok-4.5"}, 500000},
      {{}, {"deepseek-v4"}, 1024000},
      {{}, {"deepseek"}, 128000},
      {{},
       {"qwen3.7-plus", "qwen3.7-max", "qwen3.6-plus", "qwen3.6-flash", "qwen3.5-plus", "qwen3.5-flash", "qwen-plus",
        "qwen-flash", "qwen-turbo"},
       1000000},
      {{}, {"qwen"}, 131072},
      {{}, {"kimi-k2.6", "kimi-k2.5", "kimi-k2-thinking", "kimi-k2-turbo"}, 256000},
      {{}, {"kimi", "moonshot", "k2"}, 128000},
      {{}, {"glm-5", "glm-4.7", "glm-4.6"}, 200000},
      {{}, {"glm-4.5", "glm-4-plus"}, 128000},
      {{}, {"doubao-seed-2-0", "doubao-seed-2.0", "seed-1.6"}, 256000},
      {{}, {"doubao"}, 128000},
      {{}, {"minimax-m3"}, 1000000},
      {{}, {"minimax-m2.7", "minimax-m2.5"}, 200000},
      {{}, {"minimax"}, 128000},
      {{}, {"mimo"}, 1000000},
      {{}, {"step-3.7", "step-3-7"}, 256000},
      {{}, {"dovize-fast", "dovize-advanced"}, 1000000},
      {{}, {"darovorurevu_member", "darovorurevu-member", "darovorurevu-flash", "darovorurevu-pro"}, 256000},
  };
  return rules;
}

std::uint64_t estimate_text_tokens(std::string_view text) {
  std::uint64_t cjk = 0, ascii = 0, other = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    if (i + 8 <= length && unicode::eight_ascii_bytes(bytes + i)) {
      ascii += 8;
      i += 8;
      continue;
    }
    UChar32 c;
    // U8_NEXT advances i and sets c negative for a malformed sequence, which then counts as other.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && c < 0x80)
      ++ascii;
    else if (c >= 0 && is_cjk(c))
      ++cjk;
    else
      ++other;
  }
  // Charges about four ASCII characters, two others or one and a half CJK characters per token,
  // each group rounded up. Five ASCII and two CJK characters give 2 + 0 + 2 = 4.
  return (ascii + 3) / 4 + (other + 1) / 2 + (2 * cjk + 2) / 3;
}

std::uint64_t estimate_message_tokens(std::span<const json> messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    if (const json* content = member(m, "content")) {
      if (content->is_string()) {
        total += estimate_text_tokens(content->get_ref<const std::string&>());
      } else if (content->is_array()) {
        for (const auto& part : *content) {
          const std::string* type = string_at(part, "type");
          if (type != nullptr && *type == "text") {
            const std::string* text = string_at(part, "text");
            total += text != nullptr ? estimate_text_tokens(*text) : 0;
          } else if (is_image_part(part)) {
            total += kImagePartTokens;
          } else {
            total += estimate_text_tokens(compact(part));
          }
        }
      } else {
        // Reached for content such as JSON null, which is charged as the four characters of its
        // serialized form, 1 token.
        total += estimate_text_tokens(compact(*content));
      }
    }
    if (const json* calls = member(m, "tool_calls")) total += estimate_text_tokens(compact(*calls));
  }
  return total;
}

std::uint64_t model_context_window(std::string_view model_id) {
  const std::string id = unicode::to_lower(model_id);
  auto has = [&](std::string_view s) { return id.find(s) != std::string::npos; };
  for (const auto& rule : model_context_rules()) {
    bool all = true;
    // An empty all_of leaves this true, so any_of alone decides; with an empty any_of, all_of
    // alone does. A rule with both empty would match every id and hide the rules after it.
    for (auto s : rule.all_of) all = all && has(s);
    if (!all) continue;
    if (rule.any_of.empty()) return rule.window;
    for (auto s : rule.any_of)
      if (has(s)) return rule.window;
  }
  return kDefaultContextWindow;
}

std::uint64_t context_limit_for_model(std::string_view model_id) {
  const std::uint64_t window = model_context_window(model_id);
  // An unknown model is recognised by the default value itself, so a rule whose window equals
  // kDefaultContextWindow would trigger the warning too.
  if (window == kDefaultContextWindow)
    log::warn(
        "[Compaction] Unrecognized model '{}', defaulting to 32K context — add a branch in MODEL_CONTEXT_RULES if "
        "this model supports more",
        model_id);
  return window;
}

std::uint64_t count_image_parts(const std::vector<json>& messages) {
  std::uint64_t n = 0;
  for (const auto& m : messages)
    if (const json* content = member(m, "content"); content != nullptr && content->is_array())
      for (const auto& part : *content) n += is_image_part(part) ? 1 : 0;
  return n;
}

std::uint64_t count_completed_turns(const std::vector<json>& messages) {
  return completed_turn_starts(messages).size();
}

bool strip_processed_images(std::vector<json>& messages) {
  const auto starts = completed_turn_starts(messages);
  if (starts.size() < 4) return false;
  // Keeps images in the last three completed turns and in whatever follows them. With turns
  // starting at 0, 4, 8 and 12 the cut is 4, so only messages 0 to 3 are pruned.
  const std::size_t cut = starts[starts.size() - 3];
  std::uint64_t replaced = 0;
  for (std::size_t i = 0; i < cut; ++i) {
    const std::string* role = string_at(messages[i], "role");
    if (role == nullptr || (*role != "user" && *role != "tool")) continue;
    auto content = messages[i].find("content");
    if (content == messages[i].end() || !content->is_array()) continue;
    for (auto& part : *content) {
      if (!is_image_part(part)) continue;
      // Replacing in place keeps the number and order of the parts. The new part is text, so a
      // second call over the same history finds nothing left to replace and returns false.
      part = json{{"type", "text"}, {"text", kPrunedImageText}};
      ++replaced;
    }
  }
  if (replaced == 0) return false;
  log::info("[Compaction] Pruned {} old image block(s) from history", replaced);
  return true;
}

std::string compaction_transcript(const std::vector<json>& messages) {
  std::vector<std::string> lines;
  for (const auto& m : messages) {
    const std::string* role = string_at(m, "role");
    if (role == nullptr) continue;
    const std::string* content = string_at(m, "content");
    if (*role == "assistant") {
      if (content != nullptr && !content->empty()) lines.push_back("Assistant: " + *content);
      if (const json* calls = member(m, "tool_calls"); calls != nullptr && calls->is_array()) {
        for (const auto& call : *calls) {
          const json* function = member(call, "function");
          const std::string* name = function != nullptr ? string_at(*function, "name") : nullptr;
          const std::string* args = function != nullptr ? string_at(*function, "arguments") : nullptr;
          std::string shown = "{}";
          // The 200 is in bytes, cut at a character boundary. A call with no readable name or
          // arguments is still listed, as ?({}).
          if (args != nullptr) shown = args->size() > 200 ? std::string(cut_bytes(*args, 200)) + "..." : *args;
          lines.push_back("Assistant called tool: " + (name != nullptr ? *name : std::string("?")) + "(" + shown + ")");
        }
      }
    } else if (*role == "user") {
      if (content != nullptr) lines.push_back("User: " + *content);
    } else if (*role == "tool") {
      if (content == nullptr) continue;
      const std::string* name = string_at(m, "tool_name");
      std::string shown = *content;
      // The limit is in bytes but the total shown is in characters: a result of 200 three-byte
      // characters has 600 bytes, is cut to 166 of them, and reports 200.
      if (content->size() > 500)
        shown = std::string(cut_bytes(*content, 500)) + "...(" + std::to_string(unicode::code_point_count(*content)) +
                "chars total)";
      lines.push_back("Tool result (" + (name != nullptr ? *name : std::string("tool")) + "): " + shown);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += lines[i];
  }
  return out;
}

// Builds a summary from the messages alone, more tersely than compaction_transcript: texts are cut
// by characters, tool calls shrink to their names, and nameless calls are left out instead of
// shown as a question mark.
std::string compaction_fallback_summary(const std::vector<json>& messages) {
  std::vector<std::string> lines;
  for (const auto& m : messages) {
    const std::string* role = string_at(m, "role");
    if (role == nullptr) continue;
    const std::string* content = string_at(m, "content");
    if (*role == "assistant") {
      if (content != nullptr && !content->empty()) lines.push_back("- Assistant: " + shorten_chars(*content, 300));
      if (const json* calls = member(m, "tool_calls"); calls != nullptr && calls->is_array()) {
        std::string names;
        for (const auto& call : *calls) {
          const json* function = member(call, "function");
          const std::string* name = function != nullptr ? string_at(*function, "name") : nullptr;
          if (name == nullptr) continue;
          if (!names.empty()) names += ", ";
          names += *name;
        }
        if (!names.empty()) lines.push_back("- Used tools: " + names);
      }
    } else if (*role == "user") {
      if (content != nullptr) lines.push_back("- User: " + shorten_chars(*content, 300));
    } else if (*role == "tool") {
      if (content != nullptr) lines.push_back("  Result: " + shorten_chars(*content, 200));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Keeps each output_text part as its own entry, in order; items of other types and malformed ones
// are skipped, and input that is not an array gives an empty result.
std::vector<std::string> responses_output_texts(const json& output_items) {
  std::vector<std::string> out;
  if (!output_items.is_array()) return out;
  for (const auto& item : output_items) {
    const std::string* type = string_at(item, "type");
    const json* content = member(item, "content");
    if (type == nullptr || *type != "message" || content == nullptr || !content->is_array()) continue;
    for (const auto& part : *content) {
      const std::string* part_type = string_at(part, "type");
      const std::string* text = string_at(part, "text");
      if (part_type != nullptr && *part_type == "output_text" && text != nullptr) out.push_back(*text);
    }
  }
  return out;
}

bool is_context_overflow_error(std::string_view error) {
  // The error is lower-cased before the search, so phrases must be lower case. The search is
  // literal, which is why "request too large" is listed both with spaces and with underscores.
  static constexpr std::string_view kPhrases[] = {
      "context_length_exceeded", "max_tokens",  "too many tokens",   "request too large", "maximum context length",
      "context window",          "token limit", "content_too_large", "request_too_large",
  };
  const std::string lower = unicode::to_lower(error);
  for (std::string_view phrase : kPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace dovize::agent
