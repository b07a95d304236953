// The Anthropic messages and Gemini generateContent bodies built from one
// conversation in chat-completions form.
#include "ai/model_wire/requests.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;

// A full tool, one with only a name, and one with no function at all. Both builders give the
// second an empty description and a bare object schema, and leave the third out.
const json kTools = json::parse(R"([
  {"type":"function","function":{"name":"read_file","description":"Read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}},
  {"type":"function","function":{"name":"bare"}},
  {"type":"function"}
])");

// One conversation feeds both builders, so a change here has to be carried into both expected
// bodies. Its messages cover the edges: several system messages, an image by web address, an image
// without the data: prefix, arguments that are not JSON, a result with two images, an empty
// assistant turn, a result whose call is not in the list, and an unknown role. In the raw string a
// \n is two characters that the JSON parser turns into a newline.
json conversation() {
  return json::parse(R"([
    {"role":"system","content":"first system"},
    {"role":"system","content":"the system"},
    {"role":"system","content":["ignored"]},
    {"role":"user","content":[{"type":"text","text":"User instruction:\nhi"},
      {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,SCREEN","detail":"high"}},
      {"type":"image_url","image_url":{"url":"https://example.com/a.png"}},
      {"type":"image_url","image_url":{"url":"image/png;base64,NOPREFIX"}}]},
    {"role":"assistant","content":"Looking.","tool_calls":[
      {"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.md\"}"},
       "provider_metadata":{"gemini":{"id":"g1","thoughtSignature":"SIG"}}},
      {"id":"gemini:list_files:1","type":"function","function":{"name":"list_files","arguments":"{not json"}}]},
    {"role":"tool","tool_call_id":"call_1","tool_name":"read_file","content":"{\"ok\":true}",
     "provider_metadata":{"gemini":{"id":"g1"}}},
    {"role":"tool","tool_call_id":"gemini:list_files:1","content":[{"type":"text","text":"two"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,PNG1"}},{"type":"text","text":"images"},
      {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,JPG2"}}]},
    {"role":"assistant","content":""},
    {"role":"user","content":"next"},
    {"role":"tool","tool_call_id":"call_7","content":"done"},
    {"role":"critic","content":"skipped"}
  ])");
}

TEST(ClaudeRequest, WholeBody) {
  // The capture has to exist before the build call, because the parse failure is logged while the
  // body is built.
  log::ScopedCapture capture;
  // The model name is written as given, capitals included. The token limit depends on it: 16384
  // here, 8192 for the model in the next test.
  const json body = build_claude_request(conversation(), kTools, "Claude-3-5-Sonnet");
  // Of the system messages, the last one with string content is used. The image at a web address
  // is left out, and the one without the data: prefix is taken as JPEG although its text says PNG.
  // The cache mark sits on the last image of the user turn. Two tool results in a row share one
  // user message, while the result for call_7 starts its own because "next" stands before it. The
  // empty assistant turn and the critic message vanish. Object key order does not matter to this
  // comparison, array order does.
  EXPECT_EQ(body, json::parse(R"({
    "max_tokens":16384,"model":"Claude-3-5-Sonnet","temperature":0.5,
    "system":[{"type":"text","text":"the system","cache_control":{"type":"ephemeral"}}],
    "messages":[
      {"role":"user","content":[{"type":"text","text":"User instruction:\nhi"},
        {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"SCREEN"}},
        {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"NOPREFIX"},"cache_control":{"type":"ephemeral"}}]},
      {"role":"assistant","content":[{"type":"text","text":"Looking."},
        {"type":"tool_use","id":"call_1","name":"read_file","input":{"path":"a.md"}},
        {"type":"tool_use","id":"gemini:list_files:1","name":"list_files","input":{}}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"call_1","content":"{\"ok\":true}"},
        {"type":"tool_result","tool_use_id":"gemini:list_files:1","content":[{"type":"text","text":"two"},
          {"type":"image","source":{"type":"base64","media_type":"image/png","data":"PNG1"}},{"type":"text","text":"images"},
          {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"JPG2"}}]}]},
      {"role":"user","content":"next"},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_7","content":"done"}]}],
    "tools":[{"name":"read_file","description":"Read","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},
             {"name":"bare","description":"","input_schema":{"type":"object"}}]
  })"));
  EXPECT_TRUE(capture.contains("[Agent LLM] Failed to parse tool arguments for Claude: "));
  // The log reports the failure without the arguments, which are model output and may repeat what
  // the user or a file said. The call itself is still sent, with an empty input object.
  EXPECT_FALSE(capture.contains("{not json"));
}

TEST(ClaudeRequest, EdgesOfTheShape) {
  const json plain = build_claude_request(
      json::parse(R"([{"role":"user","content":[{"type":"text","text":"no image"}]},{"role":"tool","content":"x"}])"),
      json::array(), "claude-opus-4-7");
  // Comparing the dump also pins the text; nlohmann's default object sorts its keys, hence the
  // alphabetical order. With no image there is no cache mark, with no system message "system" is
  // an empty array, an empty tool list leaves no "tools" member, and a missing tool_call_id
  // becomes "".
  EXPECT_EQ(plain.dump(),
            R"({"max_tokens":8192,"messages":[{"content":[{"text":"no image","type":"text"}],"role":"user"},)"
            R"({"content":[{"content":"x","tool_use_id":"","type":"tool_result"}],"role":"user"}],)"
            R"("model":"claude-opus-4-7","system":[],"temperature":0.5})");
  // One tool: it carries the breakpoint.
  const json one = build_claude_request(json::array(), json::array({kTools[0]}), "m");
  EXPECT_EQ(one["tools"][0]["cache_control"], json({{"type", "ephemeral"}}));
  // Content in a form the converter does not know comes back unchanged, be it a number or an array
  // of odd parts.
  EXPECT_EQ(to_claude_content(json(5)), json(5));
  EXPECT_EQ(to_claude_content(json::parse(R"([{"x":1},3])")), json::parse(R"([{"x":1},3])"));
}

TEST(GeminiRequest, WholeBody) {
  log::ScopedCapture capture;
  // This model gets temperature 1.0 and 32768 output tokens, against 0.5 and 8192 for
  // gemini-2.5-flash in the next test.
  const json body = build_gemini_request(conversation(), kTools, "gemini-3-pro-preview");
  EXPECT_EQ(body, json::parse(R"({
    "systemInstruction":{"parts":[{"text":"the system"}]},
    "generationConfig":{"temperature":1.0,"maxOutputTokens":32768,"thinkingConfig":{"includeThoughts":false,"thinkingLevel":"LOW"}},
    "contents":[
      {"role":"user","parts":[{"text":"User instruction:\nhi"},{"inlineData":{"mimeType":"image/jpeg","data":"SCREEN"}},
        {"inlineData":{"mimeType":"image/jpeg","data":"NOPREFIX"}}]},
      {"role":"model","parts":[{"text":"Looking."},
        {"functionCall":{"name":"read_file","args":{"path":"a.md"},"id":"g1"},"thoughtSignature":"SIG"},
        {"functionCall":{"name":"list_files","args":{}},"thoughtSignature":"skip_thought_signature_validator"}]},
      {"role":"user","parts":[{"functionResponse":{"name":"read_file","response":{"ok":true},"id":"g1"}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"list_files",
        "response":{"result":"two\nimages","attachments":[{"$ref":"tool-image-1.png"},{"$ref":"tool-image-2.jpg"}]},
        "parts":[{"inlineData":{"displayName":"tool-image-1.png","mimeType":"image/png","data":"PNG1"}},
                 {"inlineData":{"displayName":"tool-image-2.jpg","mimeType":"image/jpeg","data":"JPG2"}}]}}]},
      {"role":"user","parts":[{"text":"next"}]},
      {"role":"user","parts":[{"functionResponse":{"name":"unknown","response":{"result":"done"}}}]}],
    "tools":[{"functionDeclarations":[
      {"name":"read_file","description":"Read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}},
      {"name":"bare","description":"","parameters":{"type":"object"}}]}]
  })"));
  EXPECT_TRUE(capture.contains("[Agent LLM] Failed to parse tool arguments for Gemini: "));
}

TEST(GeminiRequest, ToolNamesResponsesAndUserParts) {
  // With no tool_name, the name is read out of the call id. The colon form gives its middle piece;
  // the underscore form loses its prefix and its last piece, so gemini_read_file_2 gives read_file
  // although the name has an underscore itself. "gemini_x" has no last piece to cut and is
  // unknown, whereas "gemini:" gives an empty name.
  const std::pair<const char*, const char*> ids[] = {
      {"gemini:read_file:0", "read_file"},
      {"gemini_read_file_2", "read_file"},
      {"call_7", "unknown"},
      {"gemini_x", "unknown"},
      {"gemini:", ""},
  };
  for (const auto& [id, name] : ids) {
    const json body =
        build_gemini_request(json::array({json{{"role", "tool"}, {"tool_call_id", id}, {"content", "42"}}}),
                             json::array(), "gemini-2.5-flash");
    // nlohmann's const operator[] must not be given a key that is missing, so this chain relies on
    // the builder having made a content with a functionResponse part.
    const json& response = body["contents"][0]["parts"][0]["functionResponse"];
    EXPECT_EQ(response["name"], name) << id;
    EXPECT_EQ(response["response"], json(42));
  }
  const json body = build_gemini_request(json::parse(R"([
      {"role":"user","content":[]},
      {"role":"user"},
      {"role":"user","content":null},
      {"role":"user","content":[{"type":"note","text":"kept"},{"type":"note","text":""},{"type":"text"}]},
      {"role":"tool","tool_name":"t"},
      {"role":"tool","tool_name":"t","content":{"a":1}}])"),
                                         json::array(), "gemini-2.5-flash");
  // A user message always yields at least one part here: an empty array and a missing content both
  // become an empty text, while an explicit null is written as the text "null". Parts of an
  // unknown type are kept if they have a text, even an empty one, so three parts give two. An
  // object as tool content goes under "result", unlike a string that holds JSON.
  EXPECT_EQ(body["contents"], json::parse(R"([
      {"role":"user","parts":[{"text":""}]},
      {"role":"user","parts":[{"text":""}]},
      {"role":"user","parts":[{"text":"null"}]},
      {"role":"user","parts":[{"text":"kept"},{"text":""}]},
      {"role":"user","parts":[{"functionResponse":{"name":"t","response":{"result":""}}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"t","response":{"result":{"a":1}}}}]}])"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["generationConfig"]["temperature"], 0.5);
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 8192);
}

}  // namespace
}  // namespace dovize::ai
