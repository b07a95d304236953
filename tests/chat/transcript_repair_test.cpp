/*
 * Runs repair_transcript on small message lists and compares the whole result with plain equality.
 * Each test goes through `repaired`, which works against a temporary directory and a fixed clock,
 * keeps the captured log and repeats the repair to show that its result is stable. The cases cover
 * tool calls without results, results without calls, stored images whose file is gone and a
 * session that needs no change. `log_text` holds the log of the latest `repaired` call, so a test
 * reads it before the next one.
 */
#include "chat/transcript_repair.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace dovize::chat {
namespace {

using nlohmann::ordered_json;

// The timestamp is fixed at 1, so an input message can be told from one the repair created, which
// carries the 777 of the fixture's clock.
ChatMessage msg(std::string id, ChatRole role, std::vector<ContentBlock> content) {
  ChatMessage m;
  m.id = std::move(id);
  m.role = role;
  m.content = std::move(content);
  m.timestamp = 1;
  return m;
}
ContentBlock call(const char* id) { return ToolUseBlock{id, "read_file", ordered_json::object(), std::nullopt}; }
ContentBlock result(const char* id) { return ToolResultBlock{id, ordered_json("ok"), std::nullopt}; }
// Only the id and the wording are spelled out here; whatever else the block holds comes from
// placeholder_result itself.
ContentBlock lost(const char* id) { return placeholder_result(id, "[Tool result lost due to app restart]"); }
ContentBlock text(const char* t) { return TextBlock{t}; }
ContentBlock stored_image(const std::string& path) { return ImageBlock{PathImage{"image/png", path}}; }

const auto U = ChatRole::user;
const auto A = ChatRole::assistant;

struct Repair : ::testing::Test {
  testing::TempDir dir;
  FakeClock clock{std::chrono::system_clock::time_point{std::chrono::milliseconds(777)}};
  std::string log_text;
  // Takes the list by value because repair_transcript edits its argument in place; the caller's
  // list stays usable as the expected value.
  std::vector<ChatMessage> repaired(std::vector<ChatMessage> messages) {
    log::ScopedCapture capture;
    repair_transcript(messages, dir.path(), clock);
    // Taken before the second capture begins, so the text covers the first run alone.
    log_text = capture.joined();
    // A second run on its own output changes nothing and logs nothing.
    log::ScopedCapture again;
    auto copy = messages;
    repair_transcript(copy, dir.path(), clock);
    EXPECT_EQ(copy, messages);
    EXPECT_TRUE(again.lines().empty()) << again.joined();
    return messages;
  }
};

TEST_F(Repair, MissingResultsGetPlaceholders) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> in;
    std::vector<ChatMessage> want;  // a new message is compared without its id
    const char* log;
  };
  // In the first case a1 calls c1 and c2 and u1 answers only c1, so the placeholder for c2 goes to
  // the end of u1, after its text. Where no user message follows the call, a new one is inserted
  // right behind it. Two calls that share an id count as two missing results. A result standing
  // before its call is no orphan.
  const Case cases[] = {
      {"appended after the existing blocks",
       {msg("a1", A, {call("c1"), call("c2")}), msg("u1", U, {result("c1"), text("t")})},
       {msg("a1", A, {call("c1"), call("c2")}), msg("u1", U, {result("c1"), text("t"), lost("c2")})},
       "[Chat:repair] assistant message a1 is missing 1 tool_result entries; synthesizing placeholders"},
      {"last message",
       {msg("u0", U, {text("q")}), msg("a1", A, {call("c1")})},
       {msg("u0", U, {text("q")}), msg("a1", A, {call("c1")}), msg("", U, {lost("c1")})},
       "[Chat:repair] assistant message a1 is missing 1 tool_result entries"},
      {"between two assistant messages",
       {msg("a1", A, {call("c1"), call("c1")}), msg("a2", A, {text("x")})},
       {msg("a1", A, {call("c1"), call("c1")}), msg("", U, {lost("c1"), lost("c1")}), msg("a2", A, {text("x")})},
       "[Chat:repair] assistant message a1 is missing 2 tool_result entries"},
      {"orphan dropped, empty message removed",
       {msg("u1", U, {result("nobody")}), msg("a1", A, {text("x")}), msg("a2", A, {})},
       {msg("a1", A, {text("x")})},
       "[Chat:repair] Dropped orphan tool_result tool_use_id=nobody"},
      {"a result answered by a later call is kept",
       {msg("u1", U, {result("later")}), msg("a1", A, {call("later")}), msg("u2", U, {result("later")})},
       {msg("u1", U, {result("later")}), msg("a1", A, {call("later")}), msg("u2", U, {result("later")})},
       ""},
  };
  for (const Case& c : cases) {
    auto got = repaired(c.in);
    // Stops the test on a mismatch, since the loop below indexes `want` with positions of `got`.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ChatMessage want = c.want[i];
      // An empty id marks a message the repair has to create. Its id can't be known beforehand, so
      // only its length and the clock's time are checked; the id is then copied over to let the
      // full comparison below cover role and content.
      if (want.id.empty()) {
        EXPECT_EQ(got[i].id.size(), 36u) << c.name;
        EXPECT_EQ(got[i].timestamp, 777) << c.name;
        want.id = got[i].id;
        want.timestamp = 777;
      }
      EXPECT_EQ(got[i], want) << c.name << " message " << i;
    }
    EXPECT_NE(log_text.find(c.log), std::string::npos) << c.name << ": " << log_text;
  }
}

TEST_F(Repair, StoredImagesWhoseFileIsGone) {
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // repair looks for it.
  std::ofstream(dir / "present.png") << "x";
  // Relative and absolute paths are both tried; the placeholder repeats the path as it was stored,
  // not a resolved form.
  const std::string absent_abs = (dir / "gone.png").string();
  auto got = repaired(
      {msg("a1", A, {stored_image("screenshots/gone.jpg"), text("t")}),
       msg("u1", U,
           {stored_image("present.png"), stored_image(absent_abs), ImageBlock{Base64Image{"image/png", "AA"}}})});
  EXPECT_EQ(got[0].content[0], text("[Image attachment missing: screenshots/gone.jpg]"));
  EXPECT_EQ(got[1].content[0], stored_image("present.png"));
  EXPECT_EQ(got[1].content[1], ContentBlock(TextBlock{"[Image attachment missing: " + absent_abs + "]"}));
  // Inline image data names no file, so there is nothing that could be gone.
  EXPECT_TRUE(std::holds_alternative<ImageBlock>(got[1].content[2]));
  EXPECT_NE(log_text.find("[Chat:repair] Attachment file missing; replacing with placeholder: screenshots/gone.jpg"),
            std::string::npos);
  // One total for the whole transcript: one image in a1 and one in u1, while the present file and
  // the inline image don't count.
  EXPECT_NE(log_text.find("[Chat:repair] Repaired 2 missing attachments"), std::string::npos) << log_text;
}

TEST_F(Repair, ACleanSessionIsLeftAlone) {
  const std::vector<ChatMessage> clean = {msg("u1", U, {text("hi")}), msg("a1", A, {call("c")}),
                                          msg("u2", U, {result("c")}), msg("a2", A, {text("done")})};
  EXPECT_EQ(repaired(clean), clean);
  EXPECT_EQ(log_text, "");
}

}  // namespace
}  // namespace dovize::chat
