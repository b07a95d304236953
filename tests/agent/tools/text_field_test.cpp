// The text_field tool over the fake clipboard and keyboard: its argument
// checks, and the texts of every action.
#include <gtest/gtest.h>

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "input/delivery_fixture.hpp"
#include "support/run_sync.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;

struct ToolFixture {
  explicit ToolFixture(std::string text = "", size_t start = 0, size_t end = 0) : field(std::move(text), start, end) {
    context->desktop =
        std::make_shared<input::SharedDelivery>([this]() -> Result<std::shared_ptr<input::TextDelivery>> {
          return std::shared_ptr<input::TextDelivery>(std::shared_ptr<void>(), &field.delivery);
        });
  }
  Result<ToolResult> call(json args) {
    register_system_tools();
    return testing::run_sync(make_catalogue_tool("text_field")->execute(std::move(args), context));
  }
  input::testing::FieldFixture field;
  std::shared_ptr<ToolContext> context = std::make_shared<ToolContext>();
};

std::string error_of(const Result<ToolResult>& r) { return r.ok() ? "(ok) " + r->output : r.error(); }

TEST(TextFieldTool, ArgumentErrorsTouchNothing) {
  const std::pair<json, std::string> cases[] = {
      {json::object(), "Missing required parameter: action"},
      {{{"action", 5}}, "Missing required parameter: action"},
      {json::array({"read_all"}), "Missing required parameter: action"},
      {{{"action", "READ_ALL"}},
       "Unknown action 'READ_ALL'. Must be one of: read_selection, read_all, replace_selection, replace_all, "
       "insert_at_cursor, get_info."},
      {{{"action", " read_all"}},
       "Unknown action ' read_all'. Must be one of: read_selection, read_all, replace_selection, replace_all, "
       "insert_at_cursor, get_info."},
      {{{"action", "replace_selection"}}, "Missing required parameter 'text' for replace_selection"},
      {{{"action", "replace_all"}, {"text", nullptr}}, "Missing required parameter 'text' for replace_all"},
      {{{"action", "insert_at_cursor"}, {"text", 7}}, "Missing required parameter 'text' for insert_at_cursor"},
  };
  for (const auto& [args, expected] : cases) {
    ToolFixture f("hello", 0, 5);
    EXPECT_EQ(error_of(f.call(args)), expected) << args.dump();
    EXPECT_TRUE(f.field.timeline.empty()) << args.dump();
    EXPECT_EQ(f.field.clipboard.writes, 0);
  }
  // A field action without a desktop.
  ToolFixture f;
  f.context->desktop.reset();
  EXPECT_EQ(error_of(f.call({{"action", "read_all"}})), "No desktop to deliver text to");
}

TEST(TextFieldTool, ReadActionsReportTheField) {
  struct Case {
    std::string text;
    size_t start, end;
    json args;
    std::string title, output, preview;
  };
  const std::string cjk = "\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x90\x97";
  const Case cases[] = {
      {"hello world",
       0,
       5,
       {{"action", "read_selection"}, {"text", "ignored"}},
       "text_field: read_selection",
       "Selected text (5 chars, app: Unknown, method: ClipboardFallback):\nhello",
       "5 chars selected"},
      {"hello",
       5,
       5,
       {{"action", "read_selection"}},
       "text_field: read_selection",
       "No text selected (app: Unknown, method: ClipboardFallback)",
       "0 chars selected"},
      {"a " + cjk,
       2,
       11,
       {{"action", "read_all"}},
       "text_field: read_all",
       "Full text (3 chars, app: Unknown, editable: true, method: ClipboardFallback (selection: 3 chars)):\n" + cjk,
       "3 chars total"},
      {"two\nlines",
       1,
       1,
       {{"action", "read_all"}},
       "text_field: read_all",
       "Full text (9 chars, app: Unknown, editable: true, method: ClipboardFallback):\ntwo\nlines",
       "9 chars total"},
      {"",
       0,
       0,
       {{"action", "read_all"}},
       "text_field: read_all",
       "Text field is empty (app: Unknown, method: ClipboardFallback)",
       "0 chars total"},
      {"x",
       0,
       1,
       {{"action", "get_info"}},
       "text_field: get_info",
       "App: Unknown\nEditable: true\nMethod: ClipboardFallback",
       "Unknown (editable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump() + " on " + c.text);
    ToolFixture f(c.text, c.start, c.end);
    auto r = f.call(c.args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->title, c.title);
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->preview, c.preview);
    EXPECT_FALSE(r->extra);
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(f.field.clipboard_text(), "earlier");
  }
  // get_info touches neither the clipboard nor the keyboard.
  ToolFixture f("x", 0, 1);
  ASSERT_TRUE(f.call({{"action", "get_info"}}).ok());
  EXPECT_TRUE(f.field.timeline.empty());
}

TEST(TextFieldTool, WritesReportCountsTheCheckAndAShortPreview) {
  const std::string unverifiable =
      " (write not verifiable: passive read-back unavailable: Passive text field read is only supported on macOS)";
  const std::string s30(30, 'x');
  const std::string cjk = "\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x90\x97";
  struct Case {
    std::string action, text, title, output, preview, after;
  };
  const Case cases[] = {
      {"insert_at_cursor", "", "text_field: insert_at_cursor",
       "Inserted 0 chars at cursor (write not verifiable: whitespace-only text)", "Inserted: ", "ab"},
      {"insert_at_cursor", s30, "text_field: insert_at_cursor", "Inserted 30 chars at cursor" + unverifiable,
       "Inserted: " + s30, "a" + s30 + "b"},
      {"replace_selection", s30 + "y", "text_field: replace_selection",
       "Replaced selection with 31 chars" + unverifiable, "Replaced: " + s30 + "...", "a" + s30 + "y" + "b"},
      {"replace_all", cjk, "text_field: replace_all", "Replaced all text with 3 chars" + unverifiable,
       "Replaced all: " + cjk, cjk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.text);
    ToolFixture f("ab", 1, 1);
    auto r = f.call({{"action", c.action}, {"text", c.text}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->title, c.title);
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->preview, c.preview);
    EXPECT_EQ(f.field.text, c.after);
    // The read-back check waits 80 ms after every write of a visible text.
    if (!c.text.empty()) {
      EXPECT_EQ(f.field.timeline.back(), "80ms");
    }
  }
  // A failed write is the call's error, unchanged.
  ToolFixture f("ab", 1, 1);
  f.field.keyboard.accept_limit = 0;
  EXPECT_EQ(error_of(f.call({{"action", "replace_all"}, {"text", "x"}})),
            "Failed to simulate Ctrl+A: Key combo input was blocked");
}

TEST(TextFieldTool, DefinitionAsTheModelSeesIt) {
  register_system_tools();
  auto d = make_catalogue_tool("text_field")->definition();
  EXPECT_EQ(d.name, "text_field");
  EXPECT_TRUE(d.description.starts_with("Read or modify text in the focused input field of the active application."));
  EXPECT_TRUE(d.description.ends_with("Use read_all when you need full context of what the user is typing."));
  EXPECT_EQ(d.parameters["required"], json::array({"action"}));
  EXPECT_EQ(
      d.parameters["properties"]["action"]["enum"],
      json::array({"read_selection", "read_all", "replace_selection", "replace_all", "insert_at_cursor", "get_info"}));
  EXPECT_EQ(d.parameters["properties"]["text"]["description"],
            "Required for replace_selection, replace_all, insert_at_cursor. Ignored for read actions.");
  EXPECT_NE(std::find(voice_agent_tool_names().begin(), voice_agent_tool_names().end(), "text_field"),
            voice_agent_tool_names().end());
  EXPECT_NE(build_voice_agent_registry()->find("text_field"), nullptr);
}

}  // namespace
}  // namespace dovize::agent
