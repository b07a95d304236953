// Content blocks and image sources (tag anywhere, numeric image tags,
// positional forms), roles, page images, tool-call and tool-result messages.
#include "agent/content.hpp"

#include <gtest/gtest.h>

namespace dovize::agent {
namespace {

using nlohmann::json;

// A read that succeeds comes back as "<read>", so a case that expected an error fails as a plain
// text mismatch, and error() is called on a failed result alone.
template <class T>
std::string error_of(std::string_view text) {
  auto r = dovize::json::from_text<T>(text);
  return r.ok() ? std::string("<read>") : r.error();
}

// Reads and writes back in one step, so a single comparison covers both directions. A failed read
// comes back as "<error: ...>", which matches no expected JSON and puts the reason into the
// failure output.
template <class T>
std::string round_trip(std::string_view text) {
  auto r = dovize::json::from_text<T>(text);
  return r.ok() ? dovize::json::to_text(*r) : "<error: " + r.error() + ">";
}

// The written form does not follow the input's key order: the tag comes first, then the block's
// fields in a fixed order. The tool input is the exception and keeps its own order, here "z"
// before "a". A null provider_metadata is dropped while a null input is kept, and the unknown key
// "extra" is lost. In the image row the numeric tag 1 selects the path form, so "data" is dropped
// as well.
TEST(ContentBlocks, ReadAndWrite) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"tool_use","id":"a","name":"n","input":{"z":1,"a":2},"provider_metadata":null})",
       R"({"type":"tool_use","id":"a","name":"n","input":{"z":1,"a":2}})"},
      {R"({"type":"tool_use","id":"a","name":"n","input":null,"provider_metadata":{"gemini":{}}})",
       R"({"type":"tool_use","id":"a","name":"n","input":null,"provider_metadata":{"gemini":{}}})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"x"}],"is_error":false})",
       R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"x"}],"is_error":false})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":{"k":1},"extra":[[1]]})",
       R"({"type":"tool_result","tool_use_id":"a","content":{"k":1}})"},
      {R"({"source":{"data":"AAA","type":1,"media_type":"image/png","path":"/p.png"},"type":"image"})",
       R"({"type":"image","source":{"type":"path","media_type":"image/png","path":"/p.png"}})"},
      {R"(["tool_use","a","n",{}])", R"({"type":"tool_use","id":"a","name":"n","input":{}})"},
      {R"(["tool_result","a",null,true])",
       R"({"type":"tool_result","tool_use_id":"a","content":null,"is_error":true})"},
      {R"(["image",["base64","image/png","AAAA"]])",
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ContentBlock>(c.in), c.out) << c.in;

  // The metadata is left unset on purpose: the expected text has no provider_metadata key at all,
  // and an empty input stays "{}" on one line even in the pretty style.
  ContentBlock tool_use = ToolUseBlock{"a", "n", nlohmann::ordered_json::object(), std::nullopt};
  EXPECT_EQ(dovize::json::to_text(tool_use, dovize::json::Style::kPretty),
            "{\n  \"type\": \"tool_use\",\n  \"id\": \"a\",\n  \"name\": \"n\",\n  \"input\": {}\n}");
  // Four members are type, id, name and input. A fifth would mean that the unset metadata was
  // written as null.
  EXPECT_EQ(dovize::json::to_value(tool_use).size(), 4u);
}

// Columns count from 1, and where they point is part of the contract. A repeated tag is reported
// at the end of the second key (column 32), but a repeated "text" at the closing brace of the
// block (column 37). In positional forms the tag is not counted: ["tool_use","a","n"] has length
// 2. The same form with an input as third element is accepted in ReadAndWrite, so the metadata may
// be left off.
TEST(ContentBlocks, ReadingErrors) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {R"({"text":"hi"})", "missing field `type` at line 1 column 13"},
      {R"({"type":"text","text":"a","type":"text"})", "duplicate field `type` at line 1 column 32"},
      {R"({"type":"video"})",
       "unknown variant `video`, expected one of `text`, `image`, `tool_use`, `tool_result` at line 1 column 15"},
      {R"({"type":3,"text":"a"})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"type":"tool_use","id":"a"})", "missing field `name` at line 1 column 28"},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text` at line 1 column 37"},
      {R"({"type":"image","source":{"type":"path","path":"/x"}})", "missing field `media_type` at line 1 column 53"},
      {R"({"type":"image","source":{"type":"base64","data":"x"}})", "missing field `media_type` at line 1 column 54"},
      {R"({"type":"image","source":{"type":2,"media_type":"m","path":"p"}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 64"},
      {R"({"type":"image","source":{"type":"url"}})",
       "unknown variant `url`, expected one of `base64`, `path` at line 1 column 40"},
      {R"(["tool_use","a","n"])",
       "invalid length 2, expected struct variant ContentBlock::ToolUse with 4 elements at line 1 column 20"},
      {R"(["text","a","b"])", "invalid length 2, expected fewer elements in array at line 1 column 16"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<ContentBlock>(c.in), c.error) << c.in;
  // A numeric source tag must also work when reading from a parsed tree instead of text. Tags
  // count from 0 over base64 and path, so 1 is the path form.
  auto tree = dovize::json::from_value<ContentBlock>(
      json::parse(R"({"type":"image","source":{"type":1,"media_type":"m","path":"p"}})"));
  ASSERT_TRUE(tree.ok()) << tree.error();
  // std::get throws when the variant holds another type, so this line checks the chosen
  // alternatives as well as the path.
  EXPECT_EQ(std::get<PathImage>(std::get<ImageBlock>(*tree).source).path, "p");
}

// A role may also arrive as an object with one key and a null value, but is written as a plain
// string. An attachment reads from an array too, and there both elements are required.
TEST(ContentBlocks, RolesAndPageImages) {
  EXPECT_EQ(round_trip<ChatRole>(R"({"assistant":null})"), R"("assistant")");
  EXPECT_EQ(error_of<ChatRole>(R"("system")"),
            "unknown variant `system`, expected one of `user`, `assistant` at line 1 column 8");
  EXPECT_EQ(round_trip<Attachment>(R"(["image/jpeg","AAAA"])"), R"({"media_type":"image/jpeg","data_base64":"AAAA"})");
  EXPECT_EQ(error_of<Attachment>(R"(["image/jpeg"])"),
            "invalid length 1, expected struct Attachment with 2 elements at line 1 column 14");
  // Column 33 is the number itself, not the closing brace at 34: a wrong type is reported where
  // the value stands.
  EXPECT_EQ(error_of<Attachment>(R"({"media_type":"a","data_base64":1})"),
            "invalid type: integer `1`, expected a string at line 1 column 33");
}

// The expected texts list keys alphabetically because nlohmann::json sorts them. The arguments are
// a string that holds JSON, hence the escaped quotes.
TEST(ConversationMessages, ToolCallsAndToolResults) {
  // The signature must show up twice in the message: renamed to thought_signature under
  // extra_content, and unchanged inside provider_metadata. The call without metadata gets neither
  // key.
  ToolCall gemini{"c1", "shell", json{{"cmd", "ls"}}, json::parse(R"({"gemini":{"thoughtSignature":"sig"}})")};
  ToolCall plain{"c2", "plan", json::object(), std::nullopt};
  EXPECT_EQ(
      assistant_message(std::nullopt, {gemini, plain}).dump(),
      R"({"role":"assistant","tool_calls":[{"extra_content":{"thought_signature":"sig"},"function":{"arguments":"{\"cmd\":\"ls\"}","name":"shell"},"id":"c1","provider_metadata":{"gemini":{"thoughtSignature":"sig"}},"type":"function"},{"function":{"arguments":"{}","name":"plan"},"id":"c2","type":"function"}]})");
  // An empty call list leaves out tool_calls, just as absent text leaves out content above.
  EXPECT_EQ(assistant_message("hi", {}).dump(), R"({"content":"hi","role":"assistant"})");

  // Three entries give two images: the one without image_base64 is skipped, and the one whose mime
  // is a number falls back to image/jpeg.
  ToolResult images{
      "t",
      "out",
      "p",
      json::parse(
          R"({"images":[{"image_base64":"AA","mime":"image/png"},{"mime":"x"},{"image_base64":"BB","mime":7}]})"),
      0,
      false};
  EXPECT_EQ(
      tool_message_content(images).dump(),
      R"([{"text":"out","type":"text"},{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"},{"image_url":{"url":"data:image/jpeg;base64,BB"},"type":"image_url"}])");
  // Once an "images" list is present it decides alone. Its one entry has no data, so the result is
  // text only and the "CC" beside the list is not used.
  ToolResult none{"t", "out", "p", json::parse(R"({"images":[{"mime":"x"}],"image_base64":"CC"})"), 0, false};
  EXPECT_EQ(tool_message_content(none).dump(), R"([{"text":"out","type":"text"}])");
  ToolResult single{"t", "out", "p", json::parse(R"({"image_base64":"CC"})"), 0, false};
  EXPECT_EQ(tool_message_content(single).dump(),
            R"([{"text":"out","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,CC"},"type":"image_url"}])");
  // The id and the name come from the call ("c1", "shell"). The result adds just its output; its
  // title and preview do not reach the message. Without extra data the content is a plain string,
  // not a list of parts.
  EXPECT_EQ(
      tool_message(gemini, ToolResult{"t", "out", "p", std::nullopt, 0, false}).dump(),
      R"({"content":"out","provider_metadata":{"gemini":{"thoughtSignature":"sig"}},"role":"tool","tool_call_id":"c1","tool_name":"shell"})");
}

}  // namespace
}  // namespace dovize::agent
