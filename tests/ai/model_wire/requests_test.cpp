/*
 * Checks the JSON bodies built for two request forms, chat completions and Responses, from one
 * common list of chat messages. The chat-completions builder passes messages through as they are
 * and varies member names by provider, but for "openai" it returns what the Responses builder
 * makes, so a change there reaches both entry points. The Responses builder rewrites messages into
 * input items, moves system text into instructions and flattens tool definitions. The output
 * budget and the text form of message content are also tested directly.
 */
#include "ai/model_wire/requests.hpp"

#include <gtest/gtest.h>

namespace dovize::ai {
namespace {

using nlohmann::json;

// This is the nested chat-completions form that both builders accept. It is parsed during static
// initialisation, where a parse error would end the program before a test runs.
const json kTool = json::parse(
    R"({"type":"function","function":{"name":"read_file","description":"Read","parameters":{"type":"object"}}})");

// The default model gpt-4o takes a temperature and no reasoning settings, which keeps the message
// tests free of those members.
json responses(const char* messages, const json& tools = json::array(), const char* model = "gpt-4o") {
  return build_responses_request(json::parse(messages), tools, model);
}

TEST(OutputBudget, ByProviderAndModel) {
  // Model names are matched without regard to letter case: the upper-case prefix still gets the
  // larger budget, while claude-opus gets 8192.
  EXPECT_EQ(agent_max_output_tokens("claude", "CLAUDE-3-5-haiku"), 16384u);
  EXPECT_EQ(agent_max_output_tokens("claude", "claude-opus"), 8192u);
  // The vendor prefix before the slash does not hide the model name from the lookup.
  EXPECT_EQ(agent_max_output_tokens("openrouter", "openai/gpt-4o-mini"), 16384u);
  EXPECT_EQ(agent_max_output_tokens("deepseek", "deepseek-v4-flash"), 8192u);
  EXPECT_EQ(agent_max_output_tokens("qwen", "qwen3.6-flash"), 8192u);
  EXPECT_EQ(agent_max_output_tokens("gemini", "gemini-3-pro"), 32768u);
  EXPECT_EQ(agent_max_output_tokens("gemini", "gemini-2.5-flash"), 8192u);
}

TEST(ChatCompletionsRequest, EnvelopeAndSwitches) {
  const json messages = json::parse(R"([{"role":"user","content":"a"},{"role":"user","content":[
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]},
      {"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function",
        "function":{"name":"n","arguments":"{}"},"provider_metadata":{"gemini":{"id":"c"}}}]},
      {"role":"tool","tool_call_id":"c","tool_name":"n","content":"ok"}])");
  const json body = build_chat_completions_request(messages, json::array({kTool}), "gpt-4o", "openai_compatible",
                                                   std::nullopt, std::nullopt);
  // Messages must come out unchanged, including provider_metadata, tool_name and the two user
  // messages in a row. Comparing dumps also catches a number whose text differs, which json
  // equality would let pass.
  EXPECT_EQ(body.dump(), json({{"max_tokens", 16384},
                               {"messages", messages},
                               {"model", "gpt-4o"},
                               {"temperature", 0.5},
                               {"tools", json::array({kTool})}})
                             .dump());
  // nlohmann's json keeps object keys sorted, so max_tokens leads the body; the 14 characters are
  // the length of the opening brace, the quoted key and the colon.
  EXPECT_EQ(body.dump().substr(0, 14), R"({"max_tokens":)");
  EXPECT_FALSE(build_chat_completions_request(messages, json::array(), "m", "OpenAI", {}, {}).contains("tools"));

  // The same budget travels under a different member name per provider: max_completion_tokens for
  // minimax and max_output_tokens for volcengine, each replacing or standing in for max_tokens.
  const json minimax = build_chat_completions_request(messages, json::array(), "m", "minimax", {}, {});
  EXPECT_EQ(minimax["max_completion_tokens"], 8192);
  EXPECT_FALSE(minimax.contains("max_tokens"));
  const json volc = build_chat_completions_request(messages, json::array(), "m", "volcengine", "fast", {});
  EXPECT_EQ(volc["max_output_tokens"], 8192);
  EXPECT_EQ(volc["service_tier"], "fast");
  // A preference whose first field is "auto" adds no provider member, even with the second field
  // set.
  EXPECT_FALSE(build_chat_completions_request(messages, json::array(), "m", "openrouter", {},
                                              config::OpenRouterRoutePreference{"auto", "x"})
                   .contains("provider"));
  EXPECT_EQ(build_chat_completions_request(messages, json::array(), "gpt-4o", "openai", {}, {}),
            build_responses_request(messages, json::array(), "gpt-4o"));
}

TEST(ResponsesRequest, SystemAndAssistantMessages) {
  EXPECT_EQ(responses(R"([{"role":"system","content":"only"}])"),
            json::parse(R"({"input":[],"instructions":"only","max_output_tokens":16384,"model":"gpt-4o",
                            "store":false,"temperature":0.5})"));
  // Blank and missing contents are skipped, so no extra separator appears between "a" and "b". The
  // role is compared with its letter case, which keeps "System" out of the instructions.
  EXPECT_EQ(responses(R"([{"role":"system","content":"a"},{"role":"system","content":"  "},
                          {"role":"system","content":"b"},{"role":"system"},{"role":"System","content":"c"}])")
                ["instructions"],
            "a\n\nb");
  // The assistant text comes first, then one item per call. Missing arguments become the string
  // "{}", and the call without an id is left out because its output could not be matched to it.
  EXPECT_EQ(responses(R"([{"role":"assistant","content":"x","tool_calls":[
                 {"id":"1","function":{"name":"f","arguments":"{\"a\":1}"}},
                 {"id":"2","function":{"name":"g"}},{"function":{"name":"h"}}]}])")["input"],
            json::parse(R"([{"content":[{"text":"x","type":"output_text"}],"role":"assistant","type":"message"},
                            {"arguments":"{\"a\":1}","call_id":"1","name":"f","type":"function_call"},
                            {"arguments":"{}","call_id":"2","name":"g","type":"function_call"}])"));
  // Stored response_items are replayed as they are and take the place of both the assistant text
  // "x" and the call built from the function. Call 2 has none and is built as usual. Call 3 has an
  // empty list, which still counts as stored, so it adds nothing.
  EXPECT_EQ(responses(R"([{"role":"assistant","content":"x","tool_calls":[
                 {"id":"1","function":{"name":"f"},"provider_metadata":{"openai":{"response_items":[{"r":1},{"r":2}]}}},
                 {"id":"2","function":{"name":"g","arguments":"{}"}},
                 {"id":"3","function":{"name":"h"},"provider_metadata":{"openai":{"response_items":[]}}}]}])")["input"],
            json::parse(R"([{"r":1},{"r":2},{"arguments":"{}","call_id":"2","name":"g","type":"function_call"}])"));
}

TEST(ResponsesRequest, UserContentParts) {
  struct Case {
    const char* content;
    const char* want;
  };
  // A part with text is kept as input_text even if its type is unknown, and a text part without
  // text becomes an empty one. Unknown parts without text, images without a url and bare strings
  // in the array are dropped. Content that is neither string nor array is sent as its JSON text,
  // so 42 gives "42" and null gives "null". An empty array still yields one empty text part.
  const Case cases[] = {
      {R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},{"type":"x"}])",
       R"([{"text":"a","type":"input_text"},{"detail":"auto","image_url":"data:image/png;base64,AA","type":"input_image"}])"},
      {R"([])", R"([{"text":"","type":"input_text"}])"},
      {R"(42)", R"([{"text":"42","type":"input_text"}])"},
      {R"(null)", R"([{"text":"null","type":"input_text"}])"},
      {R"("")", R"([{"text":"","type":"input_text"}])"},
      {R"([{"type":"text"},{"type":"other","text":"o"},{"type":"image_url","image_url":{}},"s"])",
       R"([{"text":"","type":"input_text"},{"text":"o","type":"input_text"}])"},
  };
  for (const Case& c : cases) {
    // The content is spliced in as raw JSON, so a string case needs its own quotes.
    const std::string messages = std::string(R"([{"role":"user","content":)") + c.content + "}]";
    EXPECT_EQ(responses(messages.c_str())["input"][0]["content"], json::parse(c.want)) << c.content;
  }
  // Absent content differs from null: it gives an empty text and not the word "null".
  EXPECT_EQ(responses(R"([{"role":"user"}])")["input"][0]["content"],
            json::parse(R"([{"text":"","type":"input_text"}])"));
}

TEST(ResponsesRequest, ToolMessages) {
  // An image cannot stay in the output string, so one tool message becomes two items: the text as
  // function_call_output, then a user message that names the call and holds the image.
  EXPECT_EQ(responses(R"([{"role":"tool","tool_call_id":"c1","tool_name":"shot","content":[
                 {"type":"text","text":"done"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AA"}}]}])")
                ["input"],
            json::parse(R"([{"call_id":"c1","output":"done","type":"function_call_output"},
              {"content":[{"text":"Tool shot returned visual attachment(s) for call c1.","type":"input_text"},
                          {"detail":"auto","image_url":"data:image/jpeg;base64,AA","type":"input_image"}],
               "role":"user","type":"message"}])"));
  const json only_image = responses(R"([{"role":"tool","tool_call_id":"c1","content":[
                 {"type":"image_url","image_url":{"url":"u"}}]}])")["input"];
  // With no text part to use, the output is the JSON text of the whole content array. The missing
  // tool_name falls back to "tool", hence "Tool tool" in the next check.
  EXPECT_EQ(only_image[0]["output"], R"([{"image_url":{"url":"u"},"type":"image_url"}])");
  EXPECT_EQ(only_image[1]["content"][0]["text"], "Tool tool returned visual attachment(s) for call c1.");
  // Without a tool_call_id the message is dropped; with an id but no content it still answers the
  // call, with an empty output.
  EXPECT_EQ(responses(R"([{"role":"tool","content":"x"}])")["input"], json::array());
  EXPECT_EQ(responses(R"([{"role":"tool","tool_call_id":"c"}])")["input"][0]["output"], "");
}

TEST(ResponsesRequest, SamplingToolsAndInclude) {
  const json tools = json::array({kTool, json::parse(R"({"type":"function","function":{"description":"x"}})"),
                                  json::parse(R"({"type":"function","function":{"name":"bare"}})")});
  const json gpt51 = responses("[]", tools, "gpt-5.1");
  EXPECT_EQ(gpt51["reasoning"], json({{"effort", "none"}}));
  EXPECT_EQ(gpt51["text"], json({{"verbosity", "low"}}));
  EXPECT_EQ(gpt51["include"], json::array({"reasoning.encrypted_content"}));
  EXPECT_FALSE(gpt51.contains("temperature"));
  EXPECT_EQ(gpt51["max_output_tokens"], 8192);
  // The nameless tool is dropped, and "bare" gets an empty description and a plain object schema
  // in place of its missing members.
  EXPECT_EQ(gpt51["tools"],
            json::parse(R"([{"description":"Read","name":"read_file","parameters":{"type":"object"},"type":"function"},
                                            {"description":"","name":"bare","parameters":{"type":"object"},"type":"function"}])"));
  // The effort depends on the model: "none" for gpt-5.1, "high" for gpt-5-pro and "minimal" for
  // the mini, whatever its letter case.
  EXPECT_EQ(responses("[]", tools, "gpt-5-pro")["reasoning"]["effort"], "high");
  EXPECT_EQ(responses("[]", tools, "GPT-5-Mini")["reasoning"]["effort"], "minimal");
  const json gpt4o = responses("[]", tools, "gpt-4o");
  EXPECT_EQ(gpt4o["temperature"], 0.5);
  for (const char* key : {"reasoning", "text", "include"}) EXPECT_FALSE(gpt4o.contains(key)) << key;
  // The include member needs both a reasoning model and tools. gpt-4o above has tools but no
  // reasoning, and here there is reasoning but no tools, so neither request has it.
  const json no_tools = responses("[]", json::array(), "gpt-5");
  EXPECT_FALSE(no_tools.contains("tools"));
  EXPECT_FALSE(no_tools.contains("include"));
  EXPECT_TRUE(no_tools.contains("reasoning"));
}

TEST(ContentText, Forms) {
  const json arr = json::parse(R"([{"text":"a"},{"type":"image_url"},{"text":"b"}])");
  // Parts without text are skipped and leave no blank line. A null pointer stands for absent
  // content and gives nullopt, while an object is returned as its JSON text.
  EXPECT_EQ(content_text(&arr), "a\nb");
  EXPECT_EQ(content_text(nullptr), std::nullopt);
  const json obj = json::parse(R"({"k":true})");
  EXPECT_EQ(content_text(&obj), R"({"k":true})");
}

}  // namespace
}  // namespace dovize::ai
