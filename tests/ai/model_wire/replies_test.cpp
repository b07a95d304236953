/*
 * Feeds literal JSON replies, each tagged with a provider id, to the readers for text, tool calls
 * and token counts, and compares the results with exact values. The provider id decides which
 * reply shape is read, so the same reader is tried with several bodies per family. Calls that come
 * out of parsing hold an optional provider_metadata value, and the last test sends such calls
 * through the writer that builds chat-completions items. Together these cases fix what must
 * survive from one model turn to the next: call ids, arguments, stored response items and
 * signatures.
 */
#include "ai/model_wire/replies.hpp"

#include <gtest/gtest.h>

namespace dovize::ai {
namespace {

using nlohmann::json;

// json::parse throws on malformed text, so a typo in a literal shows up as an exception in the
// test and not as a mismatch.
ModelReply reply(const char* provider, const char* body) { return ModelReply{provider, json::parse(body)}; }

TEST(ReplyText, ByFamily) {
  struct Case {
    const char* provider;
    const char* body;
    std::optional<std::string> want;
  };
  // A blank output_text counts as missing, so the message parts "Hel" and "lo" are joined without
  // a separator. A usable output_text is trimmed (" x " gives "x"), while chat-completions content
  // keeps its blanks (" c "). Gemini text marked as thought is included, hence "tu". Replies with
  // no text give nullopt, and so do an empty content string and content in array form for
  // deepseek.
  const Case cases[] = {
      {"openai", R"({"output_text":"  ","output":[{"type":"message","content":[
                    {"type":"output_text","text":"Hel"},{"type":"output_text","text":"lo"}]}]})",
       "Hello"},
      {"openai", R"({"output_text":" x "})", "x"},
      {"claude", R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"1","name":"n"},
                    {"type":"text","text":"b"}]})",
       "ab"},
      {"claude", R"({"content":[{"type":"tool_use","id":"1","name":"n"}]})", std::nullopt},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"text":"t","thought":true},{"functionCall":{"name":"n"}},
                    {"text":"u"}]}}]})",
       "tu"},
      {"deepseek", R"({"choices":[{"message":{"content":" c "}}]})", " c "},
      {"deepseek", R"({"choices":[{"message":{"content":""}}]})", std::nullopt},
      {"deepseek", R"({"choices":[{"message":{"content":[{"text":"x"}]}}]})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_response_text(reply(c.provider, c.body)), c.want) << c.body;
}

TEST(ReplyToolCalls, ResponsesCarryTheirItems) {
  // Each returned call takes along the output items that came after the previous call, ending with
  // its own. A gets r1, m1 and itself; B gets r2 and itself. The trailing message m9 belongs to no
  // call.
  const auto calls = parse_llm_response(reply("openai", R"({"output":[
      {"type":"reasoning","id":"r1"},{"type":"message","id":"m1"},
      {"type":"function_call","call_id":"A","name":"a","arguments":"{\"x\":1}"},
      {"type":"reasoning","id":"r2"},
      {"type":"function_call","id":"B","name":"b","arguments":"not json"},
      {"type":"function_call","call_id":7,"id":"C","name":"c"},
      {"type":"function_call","call_id":"D","name":"d","arguments":{"y":2}},
      {"type":"message","id":"m9"}]})"));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, "A");
  EXPECT_EQ(calls[0].arguments, json({{"x", 1}}));
  EXPECT_EQ((*calls[0].provider_metadata)["openai"]["response_items"],
            json::parse(R"([{"type":"reasoning","id":"r1"},{"type":"message","id":"m1"},
                            {"type":"function_call","call_id":"A","name":"a","arguments":"{\"x\":1}"}])"));
  EXPECT_EQ(calls[1].id, "B");
  // Unparsable arguments become an empty object here and the call is kept; in the chat-completions
  // shape below, the same text drops the call.
  EXPECT_EQ(calls[1].arguments, json::object());
  EXPECT_EQ((*calls[1].provider_metadata)["openai"]["response_items"].size(), 2u);
  EXPECT_EQ(calls[2].arguments, json({{"y", 2}}));
  // The item with call_id 7 yields no call, and it is not handed on either: D carries just its own
  // item, so the size is 1 and not 2.
  EXPECT_EQ((*calls[2].provider_metadata)["openai"]["response_items"].size(), 1u);
}

TEST(ReplyToolCalls, GeminiClaudeAndChatCompletions) {
  const auto gemini = parse_llm_response(reply("gemini", R"({"candidates":[{"content":{"parts":[
      {"text":"t"},{"functionCall":{"name":"lookup","args":{"q":1}}},
      {"functionCall":{"name":"x","id":"g1"},"thoughtSignature":"sig"},
      {"functionCall":{"name":"y"},"thoughtSignature":"s2"}]}}]})"));
  ASSERT_EQ(gemini.size(), 3u);
  // The reply gave no id, so one is made from the provider, the function name and a number. Here
  // the number is 1, which matches the part's zero-based position after the text part.
  EXPECT_EQ(gemini[0], (ModelToolCall{"gemini:lookup:1", "lookup", json({{"q", 1}}), std::nullopt}));
  EXPECT_EQ(gemini[1], (ModelToolCall{"g1", "x", json::object(),
                                      json::parse(R"({"gemini":{"id":"g1","thoughtSignature":"sig"}})")}));
  // Only an id that the reply itself supplied is recorded beside the signature; the made-up id
  // stays out of the metadata.
  EXPECT_EQ(gemini[2].provider_metadata, json::parse(R"({"gemini":{"thoughtSignature":"s2"}})"));

  const auto claude = parse_llm_response(reply("claude", R"({"content":[{"type":"text","text":"a"},
      {"type":"tool_use","id":"t1","name":"n"},{"type":"tool_use","id":2,"name":"m"}]})"));
  // The tool_use block with the numeric id 2 is skipped, and the missing input of t1 reads as an
  // empty object.
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0], (ModelToolCall{"t1", "n", json::object(), std::nullopt}));

  // Six entries give four calls. Entry 2 is dropped for its unparsable arguments and entry 6
  // because its arguments are an object and not a string, so chat[1] is id 3 and chat[3] is id 5.
  // Both spellings of the signature key are read.
  const auto chat = parse_llm_response(reply("kimi", R"({"choices":[{"message":{"tool_calls":[
      {"id":"1","function":{"name":"a","arguments":"{}"}},
      {"id":"2","function":{"name":"b","arguments":"not json"}},
      {"id":"3","function":{"name":"c","arguments":"{}"},"extra_content":{"thought_signature":"S"}},
      {"id":"4","function":{"name":"d","arguments":"{}"},"extra_content":{"thoughtSignature":"T"}},
      {"id":"5","function":{"name":"e","arguments":"[1]"},"provider_metadata":null,"extra_content":{"thought_signature":"S"}},
      {"id":"6","function":{"name":"f","arguments":{}}}]}}]})"));
  ASSERT_EQ(chat.size(), 4u);
  EXPECT_EQ(chat[0], (ModelToolCall{"1", "a", json::object(), std::nullopt}));
  EXPECT_EQ(chat[1].provider_metadata, json::parse(R"({"gemini":{"id":"3","thoughtSignature":"S"}})"));
  EXPECT_EQ(chat[2].provider_metadata, json::parse(R"({"gemini":{"id":"4","thoughtSignature":"T"}})"));
  // An explicit null provider_metadata wins over extra_content and is kept as an engaged optional
  // holding JSON null, which differs from nullopt. The ASSERT must come first, since dereferencing
  // an empty optional is undefined.
  ASSERT_TRUE(chat[3].provider_metadata.has_value());
  EXPECT_TRUE(chat[3].provider_metadata->is_null());
  EXPECT_EQ(chat[3].arguments, json::array({1}));
}

TEST(ReplyUsage, ByFamily) {
  struct Case {
    const char* provider;
    const char* body;
    UsageTokens want;
  };
  // Both naming styles are accepted for openai. A count that is a string, negative or fractional
  // reads as 0, as does a missing usage object, and one bad count leaves the other intact: 7 and
  // 1.5 give {7, 0}.
  const Case cases[] = {
      {"openai", R"({"usage":{"input_tokens":3,"output_tokens":4}})", {3, 4}},
      {"openai", R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})", {3, 4}},
      // The first pointer decides even when its value is unusable.
      {"openai",
       R"({"usage":{"input_tokens":"3","prompt_tokens":5,"output_tokens":-1,"completion_tokens":6}})",
       {0, 0}},
      {"claude", R"({"usage":{"input_tokens":10,"output_tokens":5}})", {10, 5}},
      {"gemini", R"({"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2}})", {1, 2}},
      {"zhipu", R"({"usage":{"prompt_tokens":7,"completion_tokens":1.5}})", {7, 0}},
      {"zhipu", R"({})", {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_usage_tokens(reply(c.provider, c.body)), c.want) << c.body;
}

TEST(ToolCallsToChatItems, MetadataAndSignature) {
  const std::vector<ModelToolCall> calls = {
      {"1", "plain", json({{"a", 1}, {"b", "x"}}), std::nullopt},
      {"2", "other", json("text"), json::parse(R"({"openai":{"response_items":[]}})")},
      {"3", "sig", json::object(), json::parse(R"({"gemini":{"id":"3","thoughtSignature":""}})")},
      {"4", "badsig", json::object(), json::parse(R"({"gemini":{"thoughtSignature":5}})")},
      {"5", "null", json::object(), json(nullptr)},
  };
  // Comparing dumps fixes the exact text sent. Arguments are serialised into a string, so the JSON
  // string "text" gains escaped quotes. extra_content appears when the signature is a string, even
  // an empty one, but not for the number 5. A null provider_metadata is written out, whereas
  // nullopt leaves the member away.
  EXPECT_EQ(tool_calls_to_chat_items(calls).dump(), json::parse(R"([
      {"function":{"arguments":"{\"a\":1,\"b\":\"x\"}","name":"plain"},"id":"1","type":"function"},
      {"function":{"arguments":"\"text\"","name":"other"},"id":"2","provider_metadata":{"openai":{"response_items":[]}},"type":"function"},
      {"extra_content":{"thought_signature":""},"function":{"arguments":"{}","name":"sig"},"id":"3",
       "provider_metadata":{"gemini":{"id":"3","thoughtSignature":""}},"type":"function"},
      {"function":{"arguments":"{}","name":"badsig"},"id":"4","provider_metadata":{"gemini":{"thoughtSignature":5}},"type":"function"},
      {"function":{"arguments":"{}","name":"null"},"id":"5","provider_metadata":null,"type":"function"}])")
                                                        .dump());
  EXPECT_EQ(tool_calls_to_chat_items({}), json::array());
  // A signature read from a chat-completions reply goes out again unchanged.
  const auto back = parse_llm_response(reply("deepseek", R"({"choices":[{"message":{"tool_calls":[
      {"id":"9","function":{"name":"n","arguments":"{}"},"extra_content":{"thought_signature":"S9"}}]}}]})"));
  // The signature travels from extra_content into provider_metadata under gemini and back,
  // although the provider is deepseek.
  EXPECT_EQ(tool_calls_to_chat_items(back)[0]["extra_content"]["thought_signature"], "S9");
}

}  // namespace
}  // namespace dovize::ai
