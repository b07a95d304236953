/*
 * Saves, loads and deletes chat session files in a temporary folder and checks the session, the
 * file bytes, the folder listing and the log. A test puts bytes or a saved session in place, loads
 * through the same folder and clock, and compares what comes back. The clock reads 1766100000000
 * ms, so creation times and the names of files moved aside can be written as literals. Failures of
 * the file system are matched by the start of their message, which leaves the tail open.
 */
#include "chat/session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::chat {
namespace {

namespace fs = std::filesystem;

// With the variable unset the path is relative to the working directory, so the tests must then
// run from the source root. EXPECT is used because ASSERT cannot return from a function with a
// value; a missing fixture is recorded as a failure and the test goes on with an empty string.
std::string fixture(const char* name) {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  auto text = read_file(fs::path(root ? root : ".") / "tests/fixtures/chat" / name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : std::string();
}

using dovize::testing::write_file_text;

// Directory order is unspecified, so the names are sorted before they are compared with a literal
// list. Through the error code a folder that cannot be opened gives an empty list instead of an
// exception.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// GoogleTest builds a new fixture object for each test, so no session file carries over from one
// test to the next.
struct ChatStore : ::testing::Test {
  testing::TempDir dir;
  FakeClock clock{std::chrono::system_clock::time_point{std::chrono::milliseconds(1766100000000)}};
  fs::path file() const { return chat_session_path(dir.path()); }
};

TEST_F(ChatStore, GoldenFileSurvivesLoadAndSaveByteForByte) {
  const std::string golden = fixture("session.golden.json");
  write_file_text(file(), golden);
  const ChatSession session = load_chat_session_file(dir.path(), clock);
  // Fatal on a wrong count, because the following lines index into the vector.
  ASSERT_EQ(session.messages.size(), 4u);
  // An exact comparison of doubles: the number read from the file must be the same double as the
  // literal, with no rounding on the way.
  EXPECT_EQ(session.messages[1].usage->cost, 0.00042);
  EXPECT_TRUE(std::holds_alternative<ToolUseBlock>(session.messages[1].content[1]));
  EXPECT_TRUE(std::get<ToolResultBlock>(session.messages[2].content[1]).content.is_null());

  ASSERT_TRUE(save_chat_session_file(dir.path(), session).ok());
  EXPECT_EQ(*read_file(file()), golden);
  // The word struct is required here, since stat is also the name of the function called below.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_chat_session_file(dir.path(), clock), session);
  // The page's form: the same keys in the same order, compact.
  EXPECT_EQ(json::to_text(session), nlohmann::ordered_json::parse(golden).dump());
}

TEST_F(ChatStore, NoFileGivesANewSessionAndWritesNothing) {
  const ChatSession a = load_chat_session_file(dir.path(), clock);
  const ChatSession b = load_chat_session_file(dir.path(), clock);
  EXPECT_EQ(a.session_id.size(), 36u);
  // Nothing is stored by the first load, so the second makes a session of its own with another id.
  EXPECT_NE(a.session_id, b.session_id);
  EXPECT_EQ(a.created_at, 1766100000000);
  EXPECT_EQ(a.updated_at, a.created_at);
  EXPECT_TRUE(a.messages.empty());
  // Loading must not create even the folder; that is left to a save.
  EXPECT_FALSE(fs::exists(dir / "chat_sessions"));
}

TEST_F(ChatStore, UnreadableSessionsAreLoggedAndMovedAside) {
  // Used by the "wrong type" case, where the message is well formed so that the string in
  // created_at is the sole cause of the error.
  const std::string valid_message = R"({"id":"m","role":"user","content":[{"text":"hi","type":"text"}],"timestamp":1})";
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;
  };
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"blank", " \n\t", "EOF"},
      {"no timestamp",
       R"({"session_id":"s","created_at":1,"updated_at":1,"messages":[{"id":"m","role":"user","content":[]}]})",
       "missing field `timestamp`"},
      {"unknown block",
       R"({"session_id":"s","created_at":1,"updated_at":1,"messages":[{"id":"m","role":"user","content":[{"type":"video"}],"timestamp":1}]})",
       "unknown variant `video`"},
      {"role",
       R"({"session_id":"s","created_at":1,"updated_at":1,"messages":[{"id":"m","role":"system","content":[],"timestamp":1}]})",
       "unknown variant `system`"},
      {"duplicate", R"({"session_id":"s","session_id":"t","created_at":1,"updated_at":1,"messages":[]})",
       "duplicate field `session_id`"},
      {"trailing", R"({"session_id":"s","created_at":1,"updated_at":1,"messages":[]} x)", "trailing characters"},
      {"not utf-8", "{\"session_id\":\"\xff\",\"created_at\":1,\"updated_at\":1,\"messages\":[]}",
       "stream did not contain valid UTF-8"},
      {"wrong type", R"({"session_id":"s","created_at":"1","updated_at":1,"messages":[)" + valid_message + "]}",
       "invalid type"},
  };
  for (const Case& c : cases) {
    // The clock gives the same name for the moved file in all cases, so leftovers of the previous
    // case would satisfy or spoil the listing check.
    fs::remove_all(dir / "chat_sessions");
    write_file_text(file(), c.text);
    // Opened anew for each case, so a line logged for an earlier case cannot satisfy the checks
    // below.
    log::ScopedCapture capture;
    const ChatSession session = load_chat_session_file(dir.path(), clock);
    EXPECT_TRUE(session.messages.empty()) << c.name;
    EXPECT_TRUE(capture.contains("[Chat] Failed to parse current.json; falling back to empty session: ")) << c.name;
    EXPECT_TRUE(capture.contains(c.error_part)) << c.name << ": " << capture.joined();
    EXPECT_TRUE(capture.contains("(path: " + file().string() + ")")) << c.name;
    // The bad file is kept under its own name; a later save cannot replace it.
    EXPECT_EQ(files_in(dir / "chat_sessions"), std::vector<fs::path>{"current.broken-1766100000000.json"}) << c.name;
    EXPECT_EQ(*read_file(dir / "chat_sessions/current.broken-1766100000000.json"), c.text) << c.name;
    // Saving the fallback session writes current.json again; the bytes moved aside must survive
    // that.
    ASSERT_TRUE(save_chat_session_file(dir.path(), session).ok());
    EXPECT_EQ(*read_file(dir / "chat_sessions/current.broken-1766100000000.json"), c.text) << c.name;
  }
}

// Unknown keys are skipped at the top level, inside a block and inside usage, and "type" may
// follow the other keys of a block. A null provider or cost reads as absent.
TEST_F(ChatStore, ReadingRulesForOptionalAndUnknownKeys) {
  write_file_text(file(), R"({"extra":{"deep":[1]},"messages":[{"content":[{"text":"a","type":"text","x":1},
      {"source":{"data":"AA","type":"base64","media_type":"image/png"},"type":"image"}],
      "id":"m","provider":null,"role":"assistant","timestamp":5,"usage":{"input":1,"output":2,"cost":null,"more":true}}],
      "updated_at":2,"created_at":1,"session_id":"s"})");
  const ChatSession session = load_chat_session_file(dir.path(), clock);
  ASSERT_EQ(session.messages.size(), 1u);
  EXPECT_FALSE(session.messages[0].provider.has_value());
  EXPECT_FALSE(session.messages[0].usage->cost.has_value());
  // Output has a fixed key order whatever the input order was, and absent values are left out, not
  // written as null.
  EXPECT_EQ(
      json::to_text(session),
      R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"assistant","content":)"
      R"([{"type":"text","text":"a"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}],)"
      R"("timestamp":5,"usage":{"input":1,"output":2}}]})");
}

// The fields are checked one by one, because NaN is not equal to itself and a comparison of whole
// sessions could not succeed.
TEST_F(ChatStore, NonFiniteCostIsWrittenAsNullAndReadsBackAbsent) {
  ChatSession session = new_chat_session(clock);
  ChatMessage m{"m",
                ChatRole::assistant,
                {TextBlock{"x"}},
                "p",
                "m1",
                3,
                TokenUsage{1, 2, std::nullopt, std::nullopt, std::nan(""), INFINITY, 9},
                std::nullopt};
  session.messages.push_back(m);
  ASSERT_TRUE(save_chat_session_file(dir.path(), session).ok());
  // The pattern holds the space and line break of the indented file form, unlike the compact text
  // from to_text.
  EXPECT_NE(read_file(file())->find("\"cost\": null,\n"), std::string::npos);
  const ChatSession back = load_chat_session_file(dir.path(), clock);
  EXPECT_FALSE(back.messages[0].usage->cost.has_value());
  EXPECT_FALSE(back.messages[0].usage->credits.has_value());
  EXPECT_EQ(back.messages[0].usage->elapsed_ms, 9u);
}

TEST_F(ChatStore, SaveRecreatesTheFolderAndReportsWriteFailures) {
  const ChatSession session = new_chat_session(clock);
  ASSERT_TRUE(save_chat_session_file(dir.path(), session).ok());
  fs::remove_all(dir / "chat_sessions");
  ASSERT_TRUE(save_chat_session_file(dir.path(), session).ok());
  EXPECT_EQ(load_chat_session_file(dir.path(), clock), session);
  // An exact listing also shows that no temporary file stays behind after a successful save.
  EXPECT_EQ(files_in(dir / "chat_sessions"), std::vector<fs::path>{"current.json"});

  // A folder where the file should be: the write fails and leaves no temporary file.
  fs::remove(file());
  fs::create_directory(file());
  auto failed = save_chat_session_file(dir.path(), session);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 looks at the start alone, so 0 means "begins with this text"; the reason
  // after the colon may differ by system.
  EXPECT_EQ(failed.error().rfind("写入 current.json 失败: ", 0), 0u) << failed.error();
  // The name listed here is the directory made above, still in place.
  EXPECT_EQ(files_in(dir / "chat_sessions"), std::vector<fs::path>{"current.json"});
  fs::remove(file());

  // chat_sessions is a file: the folder cannot be made.
  fs::remove_all(dir / "chat_sessions");
  write_file_text(dir / "chat_sessions", "x");
  auto no_folder = save_chat_session_file(dir.path(), session);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().rfind("创建 chat_sessions 目录失败: ", 0), 0u) << no_folder.error();
}

TEST_F(ChatStore, DeleteRemovesOnlyTheFile) {
  // Deleting when there is no file counts as success.
  EXPECT_TRUE(delete_chat_session_file(dir.path()).ok());
  ASSERT_TRUE(save_chat_session_file(dir.path(), new_chat_session(clock)).ok());
  EXPECT_TRUE(delete_chat_session_file(dir.path()).ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::is_directory(dir / "chat_sessions"));
  // Something that cannot be removed as a file.
  fs::create_directories(file() / "inner");
  // The inner folder matters: std::filesystem::remove would delete an empty directory, but not one
  // with something in it.
  auto failed = delete_chat_session_file(dir.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("删除 current.json 失败: ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace dovize::chat
