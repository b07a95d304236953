// The chat session commands through dovize-headless on a temporary data
// folder.
#include <gtest/gtest.h>

#include "memory/headless_support.hpp"

namespace dovize::chat {
namespace {

using memory::testing::Headless;
using memory::testing::put;
using memory::testing::read_text;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(ChatCommands, LoadClearStopAndScreenshot) {
  Headless h;
  const std::string stored =
      R"({"session_id":"s-1","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"user",)"
      R"("content":[{"text":"hi","type":"text"}],"timestamp":3,"unknown":true}]})";
  put(h.data() / "chat_sessions/current.json", stored);
  const auto run = h.run({{"load_chat_session", json::object()},
                          {"stop_chat_message", json::object()},
                          {"clear_chat_session", json::object()},
                          {"clear_chat_session", json::object()},
                          {"load_chat_session", json::object()},
                          {"load_chat_session", json::object()},
                          {"capture_screenshot_for_chat", json::object()}});
  // The stored session in the records' key order.
  EXPECT_EQ(run.answer(1)["ok"].dump(),
            R"({"session_id":"s-1","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"user",)"
            R"("content":[{"type":"text","text":"hi"}],"timestamp":3}]})")
      << run.answer(1).dump();
  EXPECT_TRUE(run.answer(2)["ok"].is_null()) << run.answer(2).dump();
  EXPECT_TRUE(run.answer(3)["ok"].is_null()) << run.answer(3).dump();
  EXPECT_TRUE(run.answer(4)["ok"].is_null()) << run.answer(4).dump();
  EXPECT_FALSE(fs::exists(h.data() / "chat_sessions/current.json"));
  // Nothing saved in between: two fresh sessions with their own ids.
  const auto a = run.answer(5)["ok"], b = run.answer(6)["ok"];
  EXPECT_EQ(a["messages"], ordered_json::array());
  EXPECT_EQ(a["session_id"].get<std::string>().size(), 36u);
  EXPECT_NE(a["session_id"], b["session_id"]);
  EXPECT_EQ(a["created_at"], a["updated_at"]);
  EXPECT_FALSE(fs::exists(h.data() / "chat_sessions/current.json"));
  EXPECT_EQ(run.answer(7)["err"], "Screenshot failed: screen capture is not available in this build")
      << run.answer(7).dump();
}

TEST(ChatCommands, ACorruptSessionIsLoggedAndKeptAside) {
  Headless h;
  put(h.data() / "chat_sessions/current.json", "{broken");
  const auto run = h.run({{"load_chat_session", json::object()}});
  EXPECT_EQ(run.answer(1)["ok"]["messages"], ordered_json::array()) << run.answer(1).dump();
  EXPECT_TRUE(run.logged("[Chat] Failed to parse current.json; falling back to empty session: ")) << run.logs;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(h.data() / "chat_sessions")) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("current.broken-")) << names[0];
  EXPECT_EQ(read_text(h.data() / "chat_sessions" / names[0]), "{broken");
}

}  // namespace
}  // namespace dovize::chat
