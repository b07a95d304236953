// The result and schema builders the context tools share.
#include "agent/tools/context_tool_support.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace dovize::agent;
using nlohmann::json;

namespace {

// The status serves as preview only when it is a string inside an object. A number, an array or a
// bare string falls back to "result".
TEST(ContextToolSupport, JsonResultPreviewIsTheStatusText) {
  const struct {
    json value;
    const char* preview;
  } cases[] = {
      {{{"status", "found"}, {"n", 1}}, "found"},
      {{{"status", 3}}, "result"},
      {json::array({1, 2}), "result"},
      {json("status"), "result"},
  };
  for (const auto& c : cases) {
    const ToolResult r = json_tool_result("T", c.value);
    EXPECT_EQ(r.preview, c.preview) << c.value;
    EXPECT_EQ(r.title, "T");
    EXPECT_FALSE(r.extra);
  }
  EXPECT_EQ(json_tool_result("T", {{"status", "ok"}, {"a", {1}}}).output,
            "{\n  \"a\": [\n    1\n  ],\n  \"status\": \"ok\"\n}");
  // A text that is not UTF-8 cannot be written: the writer's message stands in.
  const ToolResult bad = json_tool_result("T", {{"status", "\xFF"}});
  // Looks for a fragment, since the rest of the writer's message is not part of what is promised
  // here.
  EXPECT_NE(bad.output.find("invalid UTF-8"), std::string::npos) << bad.output;
}

TEST(ContextToolSupport, TextResultPreviewsTwelveLines) {
  std::string output;
  // Fourteen CRLF lines are two more than the preview takes. The output must keep them byte for
  // byte, while the preview drops the carriage returns and has no newline at its end.
  for (int i = 1; i <= 14; ++i) output += "line " + std::to_string(i) + "\r\n";
  const ToolResult r = text_tool_result("read_episode", output);
  EXPECT_EQ(r.output, output);
  std::string expected;
  for (int i = 1; i <= 12; ++i) expected += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(r.preview, expected);
  // Blank lines inside the text survive and are not collapsed.
  EXPECT_EQ(text_tool_result("t", "a\n\nb").preview, "a\n\nb");
  EXPECT_FALSE(r.extra);
}

TEST(ContextToolSupport, SchemaBuilders) {
  const ToolParameterSchema schema =
      object_schema({{"mode", json_schema_string_enum_type("Mode", {"search", "read"})},
                     {"limit", json_schema_integer_type("Max", 20)},
                     {"ids", json_schema_array_type("Ids", json_schema_string_type("One id."))}},
                    {"mode"});
  // Properties come out sorted by key, so "ids" leads although "mode" was given first. The enum is
  // an array and keeps the given order.
  EXPECT_EQ(tool_definition_json(schema).dump(),
            R"({"properties":{"ids":{"description":"Ids","items":{"description":"One id.","type":"string"},)"
            R"("type":"array"},"limit":{"default":20,"description":"Max","type":"integer"},)"
            R"("mode":{"description":"Mode","enum":["search","read"],"type":"string"}},"required":["mode"],)"
            R"("type":"object"})");
}

// Case is folded for ASCII letters alone: "É" and "é" differ as bytes and do not match, while
// equal bytes do. An empty needle is found in any text, even an empty one.
TEST(ContextToolSupport, AsciiCaseInsensitiveMatch) {
  const struct {
    const char* haystack;
    const char* needle;
    bool found;
  } cases[] = {
      {"WeChat Work", "wechat", true},
      {"wechat", "WECHAT", true},
      {"abc", "", true},
      {"", "", true},
      {"", "a", false},
      {"Émile", "émile", false},
      {"Émile", "Émile", true},
      {"abc", "abd", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contains_ignore_ascii_case(c.haystack, c.needle), c.found) << c.haystack << " / " << c.needle;
}

}  // namespace
