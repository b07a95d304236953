/*
 * Checks how stored chat messages become request messages, how new user and tool blocks are built,
 * and how tool calls are titled and failures shortened. A stored message is a list of blocks, and
 * one message may expand to several request messages or to none. Images kept as paths are read
 * from the data folder given with the message; the other cases pass an empty folder, as they read
 * no file. The files needed are made in a temporary folder, so the tests share no state.
 */
#include "chat/context.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace dovize::chat {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ChatMessage msg(ChatRole role, std::vector<ContentBlock> content) {
  ChatMessage m;
  m.id = "m";
  m.role = role;
  m.content = std::move(content);
  return m;
}

TEST(RequestMessages, AssistantMessages) {
  // Arguments travel as a string of JSON, in their stored key order, so the bare string "s"
  // becomes "\"s\"" with its quotes. For the second call the thought signature appears twice:
  // inside provider_metadata as stored, and again in extra_content.
  const ContentBlock c1 = ToolUseBlock{"c1", "read_file", ordered_json::parse(R"({"path":"a","n":1})"), std::nullopt};
  const ContentBlock c2 = ToolUseBlock{"c2", "plan", ordered_json("s"),
                                       ordered_json::parse(R"({"gemini":{"id":"c2","thoughtSignature":"sig"}})")};
  EXPECT_EQ(chat_message_to_request_messages(msg(ChatRole::assistant, {TextBlock{"x"}, c1, c2}), {}),
            json::parse(R"([{"role":"assistant","content":"x","tool_calls":[
              {"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\",\"n\":1}"}},
              {"id":"c2","type":"function","function":{"name":"plan","arguments":"\"s\""},
               "provider_metadata":{"gemini":{"id":"c2","thoughtSignature":"sig"}},
               "extra_content":{"thought_signature":"sig"}}]}])"));
  // Without a text block the content is null, whereas an empty text block gives "". Several texts
  // are joined with nothing between them.
  EXPECT_EQ(chat_message_to_request_messages(msg(ChatRole::assistant, {c1}), {})[0]["content"], nullptr);
  EXPECT_EQ(chat_message_to_request_messages(msg(ChatRole::assistant, {TextBlock{"a"}, TextBlock{"b"}}), {})[0],
            json::parse(R"({"role":"assistant","content":"ab"})"));
  EXPECT_EQ(chat_message_to_request_messages(msg(ChatRole::assistant, {TextBlock{""}}), {})[0]["content"], "");
}

// The text comes first in the blocks but last in the request, since chat APIs of this form want
// tool results straight after the assistant's calls. A failed result is marked by the "[Error] "
// prefix, and an object is sent as JSON text with its keys in stored order.
TEST(RequestMessages, UserMessagesPutToolResultsFirst) {
  const ContentBlock err_result = ToolResultBlock{"c1", ordered_json("boom"), true};
  const ContentBlock obj_result = ToolResultBlock{"c2", ordered_json::parse(R"({"b":1,"a":2})"), std::nullopt};
  EXPECT_EQ(chat_message_to_request_messages(msg(ChatRole::user, {TextBlock{"see"}, err_result, obj_result}), {}),
            json::parse(R"([{"role":"tool","tool_call_id":"c1","content":"[Error] boom"},
                            {"role":"tool","tool_call_id":"c2","content":"{\"b\":1,\"a\":2}"},
                            {"role":"user","content":"see"}])"));
  // Results alone do not bring an empty user message with them.
  EXPECT_EQ(chat_message_to_request_messages(msg(ChatRole::user, {err_result}), {}).size(), 1u);
  EXPECT_EQ(chat_message_to_request_messages(msg(ChatRole::user, {}), {}), json::array());
  // One image is enough to switch the content from a plain string to a list of parts.
  EXPECT_EQ(chat_message_to_request_messages(
                msg(ChatRole::user, {TextBlock{"t"}, ImageBlock{Base64Image{"image/png", "AA=="}}}), {}),
            json::parse(R"([{"role":"user","content":[{"type":"text","text":"t"},
                            {"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}]}])"));
}

TEST(RequestMessages, StoredImagesOnlyFromInsideTheDataFolder) {
  testing::TempDir root;
  const auto data = root / "data";
  std::filesystem::create_directories(data / "screenshots");
  std::ofstream(data / "screenshots/a.jpg", std::ios::binary) << std::string("\xFF\xD8\xFF\xE0", 4);
  std::ofstream(data / "notes.txt") << "not a picture";
  std::ofstream(root / "outside.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  // The link lies inside the data folder but its target does not, so comparing the path text alone
  // would let it through.
  std::filesystem::create_symlink(root / "outside.png", data / "link.png");
  const std::string outside = (root / "outside.png").string();
  // Refused in turn: a climb out of the folder, an absolute path outside it, the link, a file that
  // is no picture despite its declared type, and a missing file. The image was the only block, so
  // the whole message disappears.
  for (const std::string& path : {std::string("../outside.png"), outside, std::string("link.png"),
                                  std::string("notes.txt"), std::string("missing.jpg")}) {
    EXPECT_EQ(chat_message_to_request_messages(msg(ChatRole::user, {ImageBlock{PathImage{"image/png", path}}}), data),
              json::array())
        << path;
  }
  const std::string inside_abs = (data / "screenshots/a.jpg").string();
  // A relative path is resolved against the data folder, and an absolute one is accepted when it
  // lies inside.
  for (const std::string& path : {std::string("screenshots/a.jpg"), inside_abs})
    EXPECT_EQ(
        chat_message_to_request_messages(msg(ChatRole::user, {ImageBlock{PathImage{"image/jpeg", path}}}), data),
        json::parse(
            R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/4A=="}}]}])"))
        << path;
}

TEST(NewMessageBlocks, TextAttachmentsAndToolResults) {
  const std::vector<agent::Attachment> one = {{"image/png", "AA"}};
  EXPECT_EQ(build_user_message_blocks("", one),
            (std::vector<ContentBlock>{ImageBlock{Base64Image{"image/png", "AA"}}}));
  EXPECT_EQ(build_user_message_blocks("   ", one).size(), 1u);
  // With neither text nor attachments a single space is stored, so the message still has a block.
  // Blank text beside an attachment is dropped, while other text keeps its outer spaces.
  EXPECT_EQ(build_user_message_blocks("", {}), (std::vector<ContentBlock>{TextBlock{" "}}));
  EXPECT_EQ(build_user_message_blocks(" hi ", one)[0], ContentBlock(TextBlock{" hi "}));

  agent::ToolResult out;
  out.output = "shot";
  // Only a missing mime falls back to image/jpeg; an empty one is kept. The entry whose data is a
  // number and the one that is no object are skipped without an error.
  out.extra =
      json::parse(R"({"images":[{"image_base64":"AA"},{"image_base64":"BB","mime":""},{"image_base64":5},"x"]})");
  EXPECT_EQ(
      build_tool_result_blocks("c", out, std::nullopt),
      (std::vector<ContentBlock>{ToolResultBlock{"c", ordered_json("shot"), std::nullopt},
                                 ImageBlock{Base64Image{"image/jpeg", "AA"}}, ImageBlock{Base64Image{"", "BB"}}}));
}

TEST(ToolTexts, TitlesAndFailureSummaries) {
  struct Case {
    const char* name;
    const char* args;
    std::string want;
  };
  // One character over the limit of 60, so the title shows 60 and then "...".
  const std::string long_command(61, 'c');
  // A command that is not a string counts as missing and shows "...", but a path that is present
  // and empty stays empty. Some tools have defaults instead, such as "." for list_files and GET
  // for http_request. Names are case-sensitive: "Shell" is unknown and is shown as its own title.
  const Case cases[] = {
      {"shell", nullptr, "$ " + long_command.substr(0, 60) + "..."},
      {"shell", R"({"command":5})", "$ ..."},
      {"respond", "{}", "mode: paste_at_cursor"},
      {"keyboard", R"({"action":"enter"})", "enter"},
      {"read_file", R"({"path":""})", ""},
      {"write_file", "{}", "..."},
      {"list_files", "{}", "ls ."},
      {"http_request", R"({"url":"https://example.com/x"})", "GET https://example.com/x"},
      {"Shell", R"({"command":"ls"})", "Shell"},
  };
  for (const Case& c : cases) {
    // A case without args stands for the long command, which is built at run time.
    const json args = c.args ? json::parse(c.args) : json{{"command", long_command}};
    EXPECT_EQ(tool_activity_title(c.name, args), c.want) << c.name;
  }
  // Each of these characters takes three bytes in UTF-8, so the text has 200 characters but 600
  // bytes. It passes uncut, which shows that the limit counts characters; one more is replaced by
  // the ellipsis.
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "错";
  EXPECT_EQ(tool_failure_summary(two_hundred), two_hundred);
  EXPECT_EQ(tool_failure_summary(two_hundred + "x"), two_hundred + "…");
}

}  // namespace
}  // namespace dovize::chat
