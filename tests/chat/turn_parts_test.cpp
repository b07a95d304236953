/*
 * Checks the building blocks of a chat turn: the tool set and its order, the texts shown for API
 * errors, saving after a cancel, the prompt made from a history, image numbering and the token
 * estimate with its budget warning. Most tests pass literal input to one free function and compare
 * the complete output. The registry test has to register its tool factories before it builds the
 * registry, and a log capture has to be open before the call whose lines it should hold.
 */
#include "chat/turn_parts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace dovize::chat {
namespace {

using nlohmann::ordered_json;

// Carries nothing but a name, which is what the registry test compares; no test here runs
// `execute`.
class FakeTool final : public agent::Tool {
 public:
  explicit FakeTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  agent::ToolDefinition definition() const override { return {name_, "fake " + name_, {{"type", "object"}}}; }
  Task<Result<agent::ToolResult>> execute(nlohmann::json, std::shared_ptr<agent::ToolContext>) const override {
    agent::ToolResult r;
    r.output = name_;
    co_return r;
  }

 private:
  std::string name_;
};

TEST(ChatToolRegistry, TwelveToolsInTheirOrder) {
  const std::vector<std::string> order = {"read_file",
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
  // A factory of another name is not part of the chat's set.
  agent::register_tool_factory("respond", [] { return std::make_shared<FakeTool>("respond"); });
  // Registers back to front, so a registry that merely followed the order of registration would
  // come out reversed and fail. The expected order must therefore come from
  // build_chat_tool_registry. Each lambda copies its name, because the factory outlives the loop
  // step.
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    agent::register_tool_factory(*it, [name = *it] { return std::make_shared<FakeTool>(name); });
  auto registry = build_chat_tool_registry();
  // The comparison is exact, so it also shows that the extra `respond` factory was left out.
  EXPECT_EQ(registry->names(), order);
  EXPECT_EQ(registry->max_calls(), 50u);
  EXPECT_EQ(registry->window_secs(), 600u);
  EXPECT_EQ(registry->max_output_chars(), 16000u);
  EXPECT_EQ(registry->read_file_max_output_chars(), 24000u);
  const auto defs = agent::tool_definitions_json(registry->definitions());
  // The definitions in JSON form have to follow the same order; the two ends are checked.
  EXPECT_EQ(defs.front()["function"]["name"], "read_file");
  EXPECT_EQ(defs.back()["function"]["name"], "open_url");
}

TEST(ChatErrorMessage, FirstMatchingRule) {
  struct Case {
    const char* error;
    const char* want;
  };
  // Rule order matters where a text fits several: the first entry holds both 401 and a retry-after
  // mark and gets the rate-limit text, not the one about the key. Numbers match as plain
  // substrings, so 40400 counts as 404, and UNAUTHORIZED matches in capitals. A 429 without the
  // retry-after mark falls through to the general text, as does an empty error.
  const Case cases[] = {
      {"API error 401 Unauthorized: x [retry-after:3]", "请求频率过高，请稍后再试"},
      {"status 401", "高级大模型 API Key 验证失败，请检查配置"},
      {"UNAUTHORIZED access", "高级大模型 API Key 验证失败，请检查配置"},
      {"code 40400", "请求的模型不存在，请检查模型配置"},
      {"operation timed out", "请求超时，请检查网络或稍后再试"},
      {"Timeout was reached", "请求超时，请检查网络或稍后再试"},
      {"API error 500 Internal Server Error", "AI 调用失败，请稍后再试"},
      {"API error 429 Too Many Requests", "AI 调用失败，请稍后再试"},
      {"", "AI 调用失败，请稍后再试"},
  };
  for (const Case& c : cases) EXPECT_EQ(chat_error_message(c.error), c.want) << c.error;
}

TEST(SaveAfterCancel, RepairsThenSavesAndOnlyLogsAFailure) {
  testing::TempDir dir;
  ChatSession s{"s", 1, 1, {}};
  // A tool call without a result, the state a cancel leaves when it strikes before the tool has
  // answered.
  ChatMessage a{"a", ChatRole::assistant, {ToolUseBlock{"c1", "shell", ordered_json::object(), std::nullopt}}, {}, {},
                2};
  s.messages.push_back(a);
  save_after_cancel(s, dir.path());
  // The repair adds the message with the placeholder result to `s` itself, so the session in
  // memory and the saved file agree, as the next check shows.
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(load_chat_session_file(dir.path()), s);
  // A plain file in the directory's place makes creating the directory fail whatever rights the
  // test runs with. The second save then has to return normally, and the failure is visible only
  // in the log.
  std::filesystem::remove_all(dir / "chat_sessions");
  std::ofstream(dir / "chat_sessions") << "a file";
  log::ScopedCapture capture;
  save_after_cancel(s, dir.path());
  EXPECT_TRUE(capture.contains("[Chat] save after cancel failed: 创建 chat_sessions 目录失败: ")) << capture.joined();
}

// All messages share one id and leave the remaining fields at their defaults, so the expectations
// below rest on role and content.
ChatMessage message(ChatRole role, std::vector<ContentBlock> content) {
  return ChatMessage{"m", role, std::move(content)};
}

TEST(CodexTurnInput, HistoryPrompt) {
  const std::string header =
      "这是聊天页同一个 session 的历史记录。请结合历史继续回答，只在需要时使用工具。\n\n# 历史\n";
  const ChatMessage current = message(ChatRole::user, {TextBlock{"now"}});
  // The current message is the last of the list and is not history. With nothing before it the
  // prompt is the bare text, without header or headings; a blank text is replaced by the sentence
  // about image attachments.
  EXPECT_EQ(build_codex_history_prompt({current}, "now"), "now");
  EXPECT_EQ(build_codex_history_prompt({current}, " "), "用户发送了图片附件，请根据附件继续。");

  std::vector<ChatMessage> msgs;
  msgs.push_back(message(ChatRole::assistant, {ToolUseBlock{"c", "shell", ordered_json::object(), std::nullopt}}));
  msgs.push_back(message(ChatRole::user, {ToolResultBlock{"c", ordered_json(std::string(600, 'e')), true},
                                          ImageBlock{Base64Image{"image/png", "AA"}}}));
  msgs.push_back(message(ChatRole::user, {TextBlock{"   "}}));
  msgs.push_back(message(ChatRole::assistant, {TextBlock{std::string(2500, 'x')}}));
  msgs.push_back(message(ChatRole::user, {ToolResultBlock{"c", ordered_json::parse(R"({"k":1})"), std::nullopt}}));
  msgs.push_back(current);
  // The error result of 600 characters is cut to 500 and the text of 2500 to 2000, each with "..."
  // added. Blocks of one message are joined by a line feed, the whitespace-only message leaves no
  // line, and a result that isn't a string appears as compact JSON. The current message appears
  // only under its own heading.
  EXPECT_EQ(build_codex_history_prompt(msgs, "now"),
            header + "助手: [调用工具: shell]\n" + "用户: [工具错误: " + std::string(500, 'e') + "...]\n[图片]\n" +
                "助手: " + std::string(2000, 'x') + "...\n" + "用户: [工具结果: {\"k\":1}]\n" +
                "\n# 当前用户消息\nnow");

  // Each message's text is its index, so the expected prompt shows exactly which ones were kept.
  auto numbered = [](std::size_t n) {
    std::vector<ChatMessage> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(message(ChatRole::user, {TextBlock{std::to_string(i)}}));
    return out;
  };
  // Of 21 messages the last is the current one; the 20 before it, 0 to 19, just fit, so no
  // omission note appears. The closing text is the argument "q", not the last message's "20".
  std::string want21 = header;
  for (int i = 0; i <= 19; ++i) want21 += "用户: " + std::to_string(i) + "\n";
  EXPECT_EQ(build_codex_history_prompt(numbered(21), "q"), want21 + "\n# 当前用户消息\nq");
  // Of 25 messages 24 are history, four above the limit of 20. The oldest four, 0 to 3, are
  // dropped and counted in the note, which leaves 4 to 23.
  std::string want25 = header + "（已省略更早的 4 条消息）\n";
  for (int i = 4; i <= 23; ++i) want25 += "用户: " + std::to_string(i) + "\n";
  EXPECT_EQ(build_codex_history_prompt(numbered(25), "q"), want25 + "\n# 当前用户消息\nq");
}

TEST(CodexTurnInput, ImagesKeepTheirNumbers) {
  // The blank first attachment is skipped but still uses up number 1, so the labels of the others
  // match their position in the attached list.
  EXPECT_EQ(chat_attachments_to_codex_images({{"image/png", " "}, {"image/png", "AA"}, {"image/jpeg", "BB"}}),
            (std::vector<CodexImageInput>{{"AA", "聊天附件 2", std::nullopt}, {"BB", "聊天附件 3", std::nullopt}}));
}

}  // namespace
}  // namespace dovize::chat

namespace dovize::chat {
namespace {

TEST(TokenEstimate, PerBlockKind) {
  // Four tokens are the fixed cost of a message. Ten letters add 3 and a hundred add 31, so the
  // text cost is not exactly proportional to length. An image adds a flat 1600, however short its
  // data.
  EXPECT_EQ(estimate_chat_message_tokens({}), 4u);
  EXPECT_EQ(estimate_chat_message_tokens({TextBlock{std::string(10, 'a')}}), 7u);
  EXPECT_EQ(estimate_chat_message_tokens({TextBlock{std::string(100, 'a')}}), 35u);
  EXPECT_EQ(estimate_chat_message_tokens({ImageBlock{Base64Image{"image/png", "AA"}}}), 1604u);
  // name "ab" (2 -> 1) and input {"k":1} (7 -> 3); the result "x" counts its quotes (3 -> 1).
  EXPECT_EQ(estimate_chat_message_tokens({ToolUseBlock{"c", "ab", ordered_json::parse(R"({"k":1})"), std::nullopt},
                                          ToolResultBlock{"c", ordered_json("x"), std::nullopt}}),
            4u + 1 + 3 + 1);
}

TEST(TokenEstimate, BudgetWarning) {
  ChatSession s{"s", 1, 1, {}};
  {
    log::ScopedCapture capture;
    chat_history_budget_check(s);
    EXPECT_TRUE(capture.lines().empty());
  }
  // 26 images: 26 x 1604 = 41704, below; 27 images: 43308, above.
  for (int i = 0; i < 27; ++i)
    s.messages.push_back(ChatMessage{"m", ChatRole::user, {ImageBlock{Base64Image{"image/png", "AA"}}}});
  // Opened only after the messages are in place and after the first capture has ended, so it holds
  // lines of the second check alone.
  log::ScopedCapture capture;
  chat_history_budget_check(s);
  EXPECT_TRUE(
      capture.contains("[Chat] history estimated at 43308 tokens, budget 42666 — compaction needed (planning-only in "
                       "v1, not yet applied)"))
      << capture.joined();
  // Both blocks carry the error flag, the one that makes build_codex_history_prompt label a result
  // as a tool error.
  EXPECT_EQ(timeout_tool_result_block("c"),
            ContentBlock(ToolResultBlock{"c", ordered_json("[Tool timed out after 120s]"), true}));
  EXPECT_EQ(cancelled_tool_result_block("c"),
            ContentBlock(ToolResultBlock{"c", ordered_json("[Tool execution cancelled by user]"), true}));
}

}  // namespace
}  // namespace dovize::chat
