/*
 * Checks the single-question call: ai_chat_body writes a request in the form its provider expects,
 * and ai_chat_extract_text and ai_chat_extract_usage read the answer and token counts back. The
 * provider id picks the form on both sides, so the same id has to be passed to all three. Within
 * the chat-completions form, provider and model together switch members on, off or to another
 * name. Answers that lack the expected shape give an empty optional instead of an error.
 */
#include "ai/model_wire/one_shot.hpp"

#include <gtest/gtest.h>

namespace dovize::ai {
namespace {

using nlohmann::json;

// Temperature 0.3 and the limit of 1000 are fixed here, so another value in an expected body was
// put there by the builder.
json body_for(const char* provider, const char* model, std::optional<std::string> image = std::nullopt,
              std::optional<std::string> tier = std::nullopt,
              std::optional<config::OpenRouterRoutePreference> route = std::nullopt) {
  return ai_chat_body("sys", "hi", image, 0.3, 1000, model, provider, tier, route);
}

TEST(OneShotBodies, ClaudeAndGeminiForms) {
  // The Claude form has the system prompt as a member of its own, not as a message. Content is a
  // plain string until an image comes along and turns it into an array of parts.
  EXPECT_EQ(body_for("claude", "claude-sonnet-4-6"),
            json::parse(R"({"max_tokens":1000,"messages":[{"content":"hi","role":"user"}],
                            "model":"claude-sonnet-4-6","system":"sys","temperature":0.3})"));
  EXPECT_EQ(body_for("claude", "c", "QUJD")["messages"][0]["content"], json::parse(R"([{"text":"hi","type":"text"},
                            {"source":{"data":"QUJD","media_type":"image/jpeg","type":"base64"},"type":"image"}])"));
  // The image argument is bare base64 with no media type, and the body labels it as JPEG. For this
  // model, thinking is turned off with a budget of 0.
  EXPECT_EQ(body_for("gemini", "gemini-2.0-flash", "QUJD"),
            json::parse(R"({"contents":[{"parts":[{"text":"hi"},{"inlineData":{"data":"QUJD","mimeType":"image/jpeg"}}],
                             "role":"user"}],
                            "generationConfig":{"maxOutputTokens":1000,"temperature":0.3,
                              "thinkingConfig":{"includeThoughts":false,"thinkingBudget":0}},
                            "systemInstruction":{"parts":[{"text":"sys"}]}})"));
  const json pro = body_for("gemini", "gemini-3-pro-preview");
  // The caller's 0.3 and 1000 are both overridden for this model.
  EXPECT_EQ(pro["generationConfig"]["temperature"], 1.0);
  EXPECT_EQ(pro["generationConfig"]["maxOutputTokens"], 32768);
}

TEST(OneShotBodies, ResponsesForm) {
  const json body = body_for("openai", "gpt-5.4-mini", "QUJD", "fast");
  // The tier "fast" passed in leaves no trace in this form. Temperature is also missing for
  // gpt-5.4-mini, which gets a reasoning member, while gpt-4o below does carry 0.3.
  EXPECT_EQ(body, json::parse(R"({"input":[{"content":[{"text":"hi","type":"input_text"},
                                   {"detail":"auto","image_url":"data:image/jpeg;base64,QUJD","type":"input_image"}],
                                   "role":"user","type":"message"}],
                                  "instructions":"sys","max_output_tokens":1000,"model":"gpt-5.4-mini",
                                  "reasoning":{"effort":"none"},"store":false,"text":{"verbosity":"low"}})"));
  EXPECT_EQ(body_for("openai", "gpt-4o")["temperature"], 0.3);
}

TEST(OneShotBodies, AnEmptyImageIsNoImage) {
  for (const char* provider : {"claude", "gemini", "openai", "kimi"}) {
    // An optional that holds an empty string must act like an unset one; otherwise the body would
    // carry an image part with no data.
    EXPECT_EQ(body_for(provider, "m", std::string()), body_for(provider, "m")) << provider;
  }
}

TEST(OneShotBodies, ChatCompletionsSwitchesByProviderAndModel) {
  struct Case {
    const char* provider;
    const char* model;
    std::optional<std::string> tier;
    json want_subset;  // members that must be present with these values
    std::vector<const char*> absent;
  };
  // Name matching differs by provider. The kimi and qwen names are case-sensitive, so "KIMI-K2.6"
  // keeps the caller's 0.3 where "kimi-k2.6" is forced to 0.6, but " GROK-4.5 " is trimmed and
  // case-folded. The volcengine tier is trimmed but not folded, so "Fast" is dropped. minimax and
  // volcengine use their own name for the token limit. The doubled braces are needed: nlohmann
  // reads a braced list as an object when each element is a pair that starts with a string.
  const Case cases[] = {
      {"kimi", "kimi-k2.6", {}, {{"thinking", {{"type", "disabled"}}}, {"temperature", 0.6}}, {}},
      {"kimi", "KIMI-K2.6", {}, {{"temperature", 0.3}}, {"thinking"}},
      {"qwen", "qwen3.6-flash", {}, {{"enable_thinking", false}}, {}},
      {"qwen", "QWEN3.6-FLASH", {}, json::object(), {"enable_thinking"}},
      {"siliconflow", "Qwen/qwen3-8b", {}, json::object(), {"enable_thinking", "thinking"}},
      {"xai", " GROK-4.5 ", {}, {{"reasoning_effort", "low"}}, {}},
      {"xai", "grok-4", {}, json::object(), {"reasoning_effort"}},
      {"zhipu", "glm-5", {}, {{"thinking", {{"type", "disabled"}}}}, {}},
      {"mimo_token_plan", "mimo-v2.5", {}, {{"thinking", {{"type", "disabled"}}}}, {}},
      {"ollama", "llama3.2", {}, {{"think", false}}, {}},
      {"lm_studio", "x", {}, {{"think", false}}, {}},
      {"minimax",
       "MiniMax-M3",
       {},
       {{"max_completion_tokens", 1000}, {"thinking", {{"type", "disabled"}}}},
       {"max_tokens"}},
      {"deepseek", "deepseek-v4-flash", {}, {{"thinking", {{"type", "disabled"}}}}, {}},
      {"volcengine",
       "doubao",
       {},
       {{"reasoning_effort", "minimal"}, {"max_output_tokens", 1000}},
       {"max_tokens", "service_tier"}},
      {"volcengine", "doubao", " fast ", {{"service_tier", "fast"}}, {}},
      {"volcengine", "doubao", "Fast", json::object(), {"service_tier"}},
      {"deepseek", "d", "fast", json::object(), {"service_tier"}},
      {"openrouter", "openai/gpt-4o-mini", {}, {{"reasoning", {{"effort", "none"}}}}, {"provider"}},
      {"custom_api", "m", {}, {{"max_tokens", 1000}, {"temperature", 0.3}}, {"thinking", "reasoning_effort"}},
  };
  for (const Case& c : cases) {
    const json body = body_for(c.provider, c.model, std::nullopt, c.tier);
    // value() returns null for a missing key, so an absent member shows up as a mismatch with its
    // name instead of an exception. Only top-level members are looked up, and each nested value
    // has to match in full.
    for (auto it = c.want_subset.begin(); it != c.want_subset.end(); ++it)
      EXPECT_EQ(body.value(it.key(), json()), it.value()) << c.provider << " " << c.model << " " << it.key();
    for (const char* key : c.absent) EXPECT_FALSE(body.contains(key)) << c.provider << " " << c.model << " " << key;
    EXPECT_EQ(body["messages"][0], json({{"role", "system"}, {"content", "sys"}}));
  }
}

TEST(OneShotBodies, ImagesInChatCompletionsExceptDeepSeek) {
  // For deepseek the image is dropped, and the content stays a plain string.
  EXPECT_EQ(body_for("deepseek", "d", "QUJD")["messages"][1]["content"], "hi");
  for (const char* provider : {"kimi", "qwen", "dovize_member"})
    EXPECT_EQ(body_for(provider, "m", "QUJD")["messages"][1]["content"], json::parse(R"([{"text":"hi","type":"text"},
                              {"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"}])"))
        << provider;
}

TEST(OneShotBodies, OpenRouterRouteOnlyWhenChosen) {
  // In "auto" mode the provider named beside it is ignored.
  config::OpenRouterRoutePreference autoroute{"auto", "openai"};
  EXPECT_FALSE(body_for("openrouter", "m", {}, {}, autoroute).contains("provider"));
  config::OpenRouterRoutePreference only{"only", "azure"};
  // "only" becomes a list of one with fallbacks off, so both members have to be written for the
  // choice to bind.
  EXPECT_EQ(body_for("openrouter", "m", {}, {}, only)["provider"],
            json::parse(R"({"allow_fallbacks":false,"only":["azure"]})"));
  EXPECT_FALSE(body_for("deepseek", "m", {}, {}, only).contains("provider"));
}

TEST(OneShotAnswers, TextByFamily) {
  struct Case {
    const char* provider;
    const char* response;
    std::optional<std::string> want;
  };
  // For openai a non-blank output_text wins and is trimmed. Otherwise the output_text parts of
  // message items are joined as they are: "Hel" + "lo " gives "Hello ", with the reasoning item
  // and the refusal skipped, and a blank result counts as none. For claude the first block
  // decides, so a thinking block in front means no text. For gemini and chat completions an empty
  // string is still an answer, while null is not, and spaces are kept.
  const Case cases[] = {
      {"openai", R"({"output_text":"  hi  "})", "hi"},
      {"openai",
       R"({"output_text":"   ","output":[{"type":"reasoning","content":[{"type":"output_text","text":"x"}]},
          {"type":"message","content":[{"type":"output_text","text":"Hel"},{"type":"refusal","text":"no"},
          {"type":"output_text","text":"lo "}]}]})",
       "Hello "},
      {"openai", R"({"output":[{"type":"message","content":[{"type":"output_text","text":"  "}]}]})", std::nullopt},
      {"claude", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "a"},
      {"claude", R"({"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"b"}]})", std::nullopt},
      {"claude", R"({"content":[{"type":"tool_use","id":"x"}]})", std::nullopt},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})", ""},
      {"deepseek", R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {"deepseek", R"({"choices":[{"message":{"content":""}}]})", ""},
      {"kimi", R"({"choices":[{"message":{"content":" x "}}]})", " x "},
      {"kimi", R"([1,2])", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ai_chat_extract_text(json::parse(c.response), c.provider), c.want) << c.provider << " " << c.response;
}

TEST(OneShotAnswers, UsageByFamily) {
  using U = OneShotUsage;
  struct Case {
    const char* provider;
    const char* response;
    U want;
  };
  // The claude total is computed, 10 + 5 = 15, and stays unset when either part is missing. Each
  // form reads its own member names, so prompt_tokens 9 is ignored for openai. A negative number,
  // a number in quotes and 12.0 are not taken as counts. 4294967297 is 2^32 + 1 and keeps its low
  // 32 bits, which gives 1.
  const Case cases[] = {
      {"claude", R"({"usage":{"input_tokens":10,"output_tokens":5}})", U{10, 5, 15}},
      {"claude", R"({"usage":{"input_tokens":10}})", U{10, std::nullopt, std::nullopt}},
      {"openai", R"({"usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7,"prompt_tokens":9}})", U{3, 4, 7}},
      {"gemini", R"({"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,"totalTokenCount":3}})",
       U{1, 2, 3}},
      {"kimi", R"({"usage":{"prompt_tokens":-1,"completion_tokens":"2","total_tokens":12.0}})", U{}},
      {"kimi", R"({"usage":{"prompt_tokens":4294967297,"completion_tokens":2,"total_tokens":3}})", U{1, 2, 3}},
      {"kimi", R"({})", U{}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ai_chat_extract_usage(json::parse(c.response), c.provider), c.want) << c.provider << " " << c.response;
}

}  // namespace
}  // namespace dovize::ai
