// Token estimates, the window table, image pruning by completed turns, the
// compaction transcript and fallback summary.
#include "agent/context_window.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;

// Checks the size arithmetic and the text forms used to keep a conversation inside a model's
// context window. A model id gives the window, estimates add up what messages cost, and old images
// are replaced by a short text once enough turns are completed. The transcript and fallback
// summary turn messages into shortened plain text. Messages are plain JSON values, and several
// tests include malformed ones that must be passed over.
TEST(ContextWindow, WindowsByModelId) {
  struct Case {
    const char* id;
    std::uint64_t window;
  } cases[] = {
      {"GPT-4o-Mini", 128000},
      {"gpt-5.5-mini", 400000},
      {"gpt-5.5", 1000000},
      {"gpt-4-turbo", 8192},
      {"gpt-4", 8192},
      {"claude-opus-4-7", 1000000},
      {"claude-3-5-sonnet", 200000},
      {"claude-sonnet-4-5", 100000},
      {"qwen-plus-latest", 1000000},
      {"qwen2.5-72b", 131072},
      {"kimi-k2.5", 256000},
      {"llama-3", 32000},
  };
  // Ids match without regard to case, and the more specific name has to win: "gpt-5.5-mini" gives
  // 400000 although it also begins with "gpt-5.5". The unknown "llama-3" falls back to 32000.
  for (const auto& c : cases) EXPECT_EQ(model_context_window(c.id), c.window) << c.id;
  // Adding or removing a rule changes this count, so the number has to be updated along with the
  // table.
  EXPECT_EQ(model_context_rules().size(), 29u);

  // The capture must exist before the lookup, because the warning is written during that call. The
  // message keeps the caller's spelling, 'Llama-3'.
  log::ScopedCapture logs;
  EXPECT_EQ(context_limit_for_model("Llama-3"), 32000u);
  EXPECT_TRUE(logs.contains(
      "[Compaction] Unrecognized model 'Llama-3', defaulting to 32K context — add a branch in MODEL_CONTEXT_RULES if "
      "this model supports more"));
  EXPECT_EQ(context_limit_for_model("gpt-4o"), 128000u);
}

// The figures fit four ASCII characters or one and a half other characters to a token, rounded up:
// 1001 letters give 251, and four non-ASCII characters give 3.
TEST(ContextWindow, TextAndMessageEstimates) {
  EXPECT_EQ(estimate_text_tokens(""), 0u);
  EXPECT_EQ(estimate_text_tokens("abc"), 1u);
  EXPECT_EQ(estimate_text_tokens("中"), 1u);
  EXPECT_EQ(estimate_text_tokens("中文字"), 2u);
  EXPECT_EQ(estimate_text_tokens("abcde\u00e9\u00e9\u00e9"), 2u + 2u);  // 5 ASCII, 3 other
  // Runs of eight ASCII bytes are counted a word at a time.
  EXPECT_EQ(estimate_text_tokens("abcdefghijklmnop\u4e2d\u6587\u5b57\u00e9"), 4u + 2u + 1u);
  // The literal is split because a hex escape takes in every hex digit that follows; joined up,
  // "\xff" would swallow the letters a to f.
  EXPECT_EQ(estimate_text_tokens("abcdefgh\xff"
                                 "abcdefgh"),
            4u + 1u);  // a stray byte counts as other
  EXPECT_EQ(estimate_text_tokens(std::string(1001, 'a')), 251u);

  const std::vector<json> messages = {
      json::parse(
          R"({"role":"user","content":[{"type":"text","text":"abcd"},{"type":"image_url","image_url":{"url":"x"}}]})"),
      json::parse(R"({"role":"user","content":[{"type":"audio","x":1}]})"),
      json::parse(R"({"role":"assistant","tool_calls":[{"id":"a"}]})"),
      json::parse(R"({"role":"tool","tool_call_id":"aaaaaaaa","content":{"k":1}})"),
  };
  const std::uint64_t audio = estimate_text_tokens(R"({"type":"audio","x":1})");
  const std::uint64_t calls = estimate_text_tokens(R"([{"id":"a"}])");
  // The text "abcd" costs 1 and an image a flat 1500. Unknown parts, tool calls and object content
  // are counted by their JSON text. Roles and the tool_call_id add nothing.
  EXPECT_EQ(estimate_message_tokens(messages), 1 + 1500 + audio + calls + estimate_text_tokens(R"({"k":1})"));
  EXPECT_EQ(estimate_message_tokens({}), 0u);
  EXPECT_EQ(count_image_parts(messages), 1u);
}

// Gives one system message and then three messages a turn, so turn i (from 0) starts at index 1 +
// 3 * i. Each turn holds two images, one from the user and one in the tool result.
std::vector<json> turns(int n) {
  std::vector<json> out;
  out.push_back(json::parse(R"({"role":"system","content":"s"})"));
  for (int i = 0; i < n; ++i) {
    out.push_back(json::parse(
        R"({"role":"user","content":[{"type":"text","text":"u"},{"type":"image_url","image_url":{"url":"x"}}]})"));
    out.push_back(json::parse(R"({"role":"assistant","content":"a","tool_calls":[]})"));
    out.push_back(json::parse(R"({"role":"tool","content":[{"type":"image","source":{}}]})"));
  }
  return out;
}

TEST(ContextWindow, PruningAtThreeAndFourCompletedTurns) {
  auto three = turns(3);
  EXPECT_EQ(count_completed_turns(three), 3u);
  EXPECT_FALSE(strip_processed_images(three));
  EXPECT_EQ(count_image_parts(three), 6u);

  auto four = turns(4);
  log::ScopedCapture logs;
  // With four completed turns only the oldest is pruned, and three stay whole: 8 images become 6.
  // Indexes 1 and 3 are the user and tool messages of that first turn.
  EXPECT_TRUE(strip_processed_images(four));
  EXPECT_TRUE(logs.contains("[Compaction] Pruned 2 old image block(s) from history"));
  EXPECT_EQ(four[1]["content"][1],
            json::parse(R"({"type":"text","text":"[image data removed - already processed by model]"})"));
  EXPECT_EQ(four[3]["content"][0]["type"], "text");
  EXPECT_EQ(four[4]["content"][1]["type"], "image_url");  // the second turn keeps its images
  EXPECT_EQ(count_image_parts(four), 6u);

  // A leading tool message opens a turn; an assistant before anything answers nothing.
  std::vector<json> odd = {json::parse(R"({"role":"assistant"})"), json::parse(R"({"role":"tool"})"),
                           json::parse(R"({"role":"assistant"})"), json::parse(R"({"role":"user"})"),
                           json::parse(R"({"role":7})")};
  // The tool message and the assistant after it make the single completed turn. The later user
  // message has no answer, and a role that is not a string is passed over.
  EXPECT_EQ(count_completed_turns(odd), 1u);
}

// Arguments are cut at 200 bytes and results at 500, moving back to the start of a character that
// crosses the limit, so 199 and 499 letters remain. The total counts characters: 499 + 1 + 100 is
// 600, though the text has 602 bytes. A call without name or arguments prints "?" and "{}". System
// messages and the user message with an empty array are left out.
TEST(ContextWindow, TranscriptCutsNeverSplitACharacter) {
  const std::string long_args = std::string(199, 'a') + "é" + "tail";  // é straddles byte 200
  const std::string cjk_result = std::string(499, 'r') + "中" + std::string(100, 'z');
  const std::vector<json> messages = {
      json{{"role", "user"}, {"content", ""}},
      json{{"role", "assistant"},
           {"tool_calls", json::array({json{{"function", json{{"name", "shell"}, {"arguments", long_args}}}},
                                       json{{"function", json::object()}}})}},
      json{{"role", "tool"}, {"tool_name", "shell"}, {"content", std::string(600, 'x')}},
      json{{"role", "tool"}, {"content", cjk_result}},
      json{{"role", "assistant"}, {"content", "done"}},
      json{{"role", "user"}, {"content", json::array()}},
      json{{"role", "system"}, {"content", "s"}},
  };
  EXPECT_EQ(compaction_transcript(messages),
            "User: \n\n"
            "Assistant called tool: shell(" +
                std::string(199, 'a') +
                "...)\n\n"
                "Assistant called tool: ?({})\n\n"
                "Tool result (shell): " +
                std::string(500, 'x') +
                "...(600chars total)\n\n"
                "Tool result (tool): " +
                std::string(499, 'r') +
                "...(600chars total)\n\n"
                "Assistant: done");
}

// User text is cut after 300 characters. Calls without a function name are skipped, and a message
// with no named call gives no line. The 200 Chinese characters take 600 bytes yet stay whole, so
// the result limit does not count bytes the way the transcript does.
TEST(ContextWindow, FallbackSummary) {
  const std::vector<json> messages = {
      json{{"role", "user"}, {"content", std::string(301, 'u')}},
      json{{"role", "assistant"},
           {"tool_calls", json::array({json{{"function", json{{"name", "a"}}}}, json{{"id", 1}},
                                       json{{"function", json{{"name", "b"}}}}})}},
      json{{"role", "assistant"}, {"tool_calls", json::array({json{{"id", 1}}})}},
      json{{"role", "tool"}, {"content", "x"}},
      json{{"role", "assistant"}, {"content", "ok"}},
  };
  std::string cjk;
  for (int i = 0; i < 200; ++i) cjk += "中";
  std::vector<json> with_cjk = messages;
  with_cjk[3]["content"] = cjk;
  EXPECT_EQ(compaction_fallback_summary(with_cjk),
            "- User: " + std::string(300, 'u') + "...\n- Used tools: a, b\n  Result: " + cjk + "\n- Assistant: ok");
}

// Only "message" items count, and within them only "output_text" parts whose text is a string. The
// number 3 and the item whose content is not an array are skipped.
TEST(ContextWindow, ResponsesOutputTexts) {
  const json items = json::parse(R"([
    {"type":"reasoning","content":[{"type":"output_text","text":"no"}]},
    {"type":"message","content":[{"type":"output_text","text":"a"},{"type":"refusal","text":"no"},{"type":"output_text","text":3},{"type":"output_text","text":"b"}]},
    {"type":"message","content":"x"}])");
  EXPECT_EQ(responses_output_texts(items), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace dovize::agent
