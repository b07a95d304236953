/*
 * Gathers the helpers used around a model call in a chat turn: tool registries, substitute tool
 * results, a size estimate, error texts for the page, the save after a stop and the text prompt
 * for the coding agent. Apart from a constant name list nothing is kept between calls. The
 * estimate and the history prompt both walk the content blocks with the same four cases (text,
 * image, tool call, tool result), so a new kind of block needs a branch in each.
 */
#include "chat/turn_parts.hpp"

#include <cmath>

#include "chat/transcript_repair.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::chat {

const std::vector<std::string_view>& chat_tool_names() {
  static const std::vector<std::string_view> names = {"read_file",
                                                      "list_files",
                                                      "search_transcriptions",
                                                      "veziz_avovaz_context",
                                                      "plan",
                                                      "write_file",
                                                      "edit_file",
                                                      "delete_file",
                                                      "clipboard",
                                                      "shell",
                                                      "http_request",
                                                      "open_url"};
  return names;
}

std::shared_ptr<agent::ToolRegistry> build_chat_tool_registry(const Clock& clock) {
  auto registry = std::make_shared<agent::ToolRegistry>(clock);
  // A name for which the catalogue returns null is skipped, so the registry may hold fewer tools
  // than the list.
  for (std::string_view name : chat_tool_names())
    if (auto tool = agent::make_catalogue_tool(name)) registry->register_tool(std::move(tool));
  return registry;
}

namespace {

// Wraps a tool and passes its name and definition through, so the model sees no difference. The
// flag is read once, before the start; a tool already running is not interrupted from here.
class StopCheckedTool final : public agent::Tool {
 public:
  StopCheckedTool(std::shared_ptr<const agent::Tool> tool, std::shared_ptr<const std::atomic<bool>> stop)
      : tool_(std::move(tool)), stop_(std::move(stop)) {}
  std::string name() const override { return tool_->name(); }
  agent::ToolDefinition definition() const override { return tool_->definition(); }
  Task<Result<agent::ToolResult>> execute(nlohmann::json arguments,
                                          std::shared_ptr<agent::ToolContext> context) const override {
    // A null flag means no check. The cancelled text is returned as an error, not as a tool
    // result.
    if (stop_ && stop_->load()) co_return err(std::string(kCancelledToolText));
    co_return co_await tool_->execute(std::move(arguments), std::move(context));
  }

 private:
  std::shared_ptr<const agent::Tool> tool_;
  std::shared_ptr<const std::atomic<bool>> stop_;
};

}  // namespace

std::shared_ptr<agent::ToolRegistry> stop_checked_registry(const agent::ToolRegistry& registry,
                                                           std::shared_ptr<const std::atomic<bool>> stop) {
  // A new registry is filled and the given one stays as it is; the wrappers share its tool
  // objects.
  auto checked = std::make_shared<agent::ToolRegistry>(registry.clock());
  for (const std::string& name : registry.names())
    if (auto tool = registry.find(name)) checked->register_tool(std::make_shared<StopCheckedTool>(tool, stop));
  return checked;
}

ContentBlock timeout_tool_result_block(const std::string& tool_call_id) {
  return placeholder_result(tool_call_id, "[Tool timed out after 120s]");
}

ContentBlock cancelled_tool_result_block(const std::string& tool_call_id) {
  return placeholder_result(tool_call_id, std::string(kCancelledToolText));
}

namespace {

// ceil(c x 0.25 x 1.2) in single precision, as a count.
std::uint64_t scaled(std::size_t chars) {
  // The constants must stay floats to keep these numbers: 1.2f lies slightly above 1.2, so 100
  // characters come to just over 30 and round up to 31. 5 characters give about 1.5, so 2.
  const float v = std::ceil(static_cast<float>(chars) * 0.25f * 1.2f);
  return v <= 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::size_t json_chars(const nlohmann::ordered_json& value) {
  try {
    // Counts the serialized form, quotes and escapes included: the string ok counts as 4.
    return unicode::code_point_count(value.dump());
  } catch (const nlohmann::json::exception&) {
    // Dumping throws on a string that is not valid UTF-8; such a value adds nothing to the
    // estimate.
    return 0;
  }
}

}  // namespace

std::uint64_t estimate_chat_message_tokens(const std::vector<ContentBlock>& blocks) {
  // An empty message therefore counts 4, and one with a 5-character text 4 + 2 = 6. Each block is
  // rounded up on its own.
  std::uint64_t total = 4;
  for (const ContentBlock& block : blocks) {
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      total += scaled(unicode::code_point_count(t->text));
    } else if (std::holds_alternative<ImageBlock>(block)) {
      // A flat amount, whatever the size of the image.
      total += 1600;
    } else if (const auto* call = std::get_if<ToolUseBlock>(&block)) {
      total += scaled(unicode::code_point_count(call->name)) + scaled(json_chars(call->input));
    } else if (const auto* r = std::get_if<ToolResultBlock>(&block)) {
      total += scaled(json_chars(r->content));
    }
  }
  return total;
}

void chat_history_budget_check(const ChatSession& session) {
  std::uint64_t sum = 0;
  for (const ChatMessage& m : session.messages) sum += estimate_chat_message_tokens(m.content);
  // An estimate of exactly the budget gives no warning. Nothing is trimmed here.
  if (sum > kChatHistoryBudget)
    log::warn(
        "[Chat] history estimated at {} tokens, budget {} — compaction needed (planning-only in v1, not yet applied)",
        sum, kChatHistoryBudget);
}

// The first match wins, so the order of the tests matters: an error with both 404 and timeout in
// it gets the text about the model. The input is lowercased first, so the markers must be written
// in lower case.
std::string chat_error_message(std::string_view error) {
  const std::string e = unicode::ascii_lower(error);
  auto has = [&](std::string_view s) { return e.find(s) != std::string::npos; };
  if (has("retry-after")) return "请求频率过高，请稍后再试";
  if (has("401") || has("unauthorized")) return "高级大模型 API Key 验证失败，请检查配置";
  if (has("404")) return "请求的模型不存在，请检查模型配置";
  if (has("timeout") || has("timed out")) return "请求超时，请检查网络或稍后再试";
  return "AI 调用失败，请稍后再试";
}

void save_after_cancel(ChatSession& session, const std::filesystem::path& data_dir) {
  // Works on the caller's session, so the placeholders are also in memory afterwards, not just in
  // the saved file.
  repair_transcript(session.messages, data_dir);
  if (auto saved = save_chat_session_file(data_dir, session); !saved)
    log::warn("[Chat] save after cancel failed: {}", saved.error());
}

namespace {

// Counts code points, so a cut never splits a UTF-8 sequence. The dots come on top of n.
std::string cut(const std::string& s, std::size_t n) {
  if (unicode::code_point_count(s) <= n) return s;
  return std::string(unicode::take_code_points(s, n)) + "...";
}

std::string result_text(const nlohmann::ordered_json& content) {
  // A string is taken as it is; dumping it would add quotes and escapes.
  if (content.is_string()) return content.get<std::string>();
  try {
    return content.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

std::string message_line(const ChatMessage& m) {
  std::string joined;
  bool first = true;
  for (const ContentBlock& block : m.content) {
    std::string piece;
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      piece = t->text;
    } else if (std::holds_alternative<ImageBlock>(block)) {
      piece = "[图片]";
    } else if (const auto* call = std::get_if<ToolUseBlock>(&block)) {
      piece = "[调用工具: " + call->name + "]";
    } else if (const auto* r = std::get_if<ToolResultBlock>(&block)) {
      piece = std::string(r->is_error.value_or(false) ? "[工具错误: " : "[工具结果: ") +
              cut(result_text(r->content), 500) + "]";
    }
    if (!first) joined += "\n";
    joined += piece;
    first = false;
  }
  // A message with nothing visible gives an empty string, so the caller can append the result
  // without a test.
  if (unicode::is_blank(joined)) return {};
  // Applied after the limit of 500 for each result: five results of 500 characters join to more
  // than 2000 and are cut again.
  return std::string(m.role == ChatRole::user ? "用户" : "助手") + ": " + cut(joined, 2000) + "\n";
}

}  // namespace

std::string image_only_message_text(const std::string& text) {
  // Only the text is examined; whether there really are images is up to the caller.
  return unicode::is_blank(text) ? std::string("用户发送了图片附件，请根据附件继续。") : text;
}

std::string build_codex_history_prompt(const std::vector<ChatMessage>& messages, const std::string& current_text) {
  const std::size_t n = messages.size();
  // The last message is the current one, so fewer than two means there is no history to replay.
  if (n < 2) return image_only_message_text(current_text);
  std::string out = "这是聊天页同一个 session 的历史记录。请结合历史继续回答，只在需要时使用工具。\n\n# 历史\n";
  if (n > 21) out += "（已省略更早的 " + std::to_string(n - 21) + " 条消息）\n";
  // With 25 messages the loop runs from 4 to 23: 20 are replayed, 4 are reported as left out, and
  // number 24 is the current one, whose text comes from current_text. The comparison keeps the
  // unsigned subtraction from wrapping.
  for (std::size_t i = n > 21 ? n - 21 : 0; i + 1 < n; ++i) out += message_line(messages[i]);
  out += "\n# 当前用户消息\n" + image_only_message_text(current_text);
  return out;
}

std::vector<CodexImageInput> chat_attachments_to_codex_images(const std::vector<agent::Attachment>& attachments) {
  std::vector<CodexImageInput> out;
  for (std::size_t i = 0; i < attachments.size(); ++i)
    if (!unicode::is_blank(attachments[i].data_base64))
      out.push_back(CodexImageInput{attachments[i].data_base64, "聊天附件 " + std::to_string(i + 1), std::nullopt});
  return out;
}

}  // namespace dovize::chat
