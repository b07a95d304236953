// The chat session commands through dovize-headless on a temporary data
// folder.
#include <gtest/gtest.h>

#include "chat/session.hpp"

#include <set>

#include "memory/headless_support.hpp"
#include "peers/model_peer.hpp"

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
  // No display here: the capture's failure.
  EXPECT_TRUE(run.answer(7)["err"].get<std::string>().starts_with("Screenshot failed: ")) << run.answer(7).dump();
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

std::string chunk(const std::string& content) {
  return "data: " + json{{"choices", json::array({json{{"delta", {{"content", content}}}}})}}.dump() + "\n\n";
}

TEST(ChatCommands, SendRunsTurnsOneAfterTheOther) {
  Headless h;
  dovize::testing::ModelPeer peer{dovize::testing::ModelDialect::chat_completions};
  peer.script({dovize::testing::ModelReply::stream({chunk("first "), chunk("answer")}),
               dovize::testing::ModelReply::stream({chunk("second")})});
  put(h.data() / "config.json",
      json{{"ai", {{"providers", {{"deepseek", {{"enabled", true}, {"api_key", "sk-test"}, {"endpoint", peer.url("/v1")}}}}}}}}
          .dump());
  const json send = {{"text", "hi"}, {"attachments", json::array()}, {"chatProvider", "DeepSeek"}};
  const json again = {{"text", "more"}, {"attachments", json::array()}, {"chatProvider", "deepseek"}};
  const auto run = h.run({{"send_chat_message", send},
                          {"send_chat_message", again},
                          {"send_chat_message", {{"text", "x"}, {"attachments", json::array()}, {"chatModel", "m"}}}});
  EXPECT_TRUE(run.answer(1).contains("ok") && run.answer(1)["ok"].is_null()) << run.answer(1).dump();
  EXPECT_TRUE(run.answer(2).contains("ok") && run.answer(2)["ok"].is_null()) << run.answer(2).dump();
  EXPECT_EQ(run.answer(3)["err"], "Please select a chat model provider");
  std::vector<std::string> seen;
  for (const auto& e : run.events("chat-event")) seen.push_back(e["payload"]["type"].get<std::string>() + ":" +
                                                                (e["payload"].contains("text") ? e["payload"]["text"].get<std::string>() : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"assistant_delta:first ", "assistant_delta:first answer", "done:",
                                            "assistant_delta:second", "done:"}))
      << run.logs;
  // The two sends may start in either order; the second turn runs after the first.
  const ChatSession stored = load_chat_session_file(h.data());
  ASSERT_EQ(stored.messages.size(), 4u);
  EXPECT_EQ(stored.messages[1].content, (std::vector<ContentBlock>{TextBlock{"first answer"}}));
  EXPECT_EQ(stored.messages[3].content, (std::vector<ContentBlock>{TextBlock{"second"}}));
  std::set<std::string> asked;
  for (int i : {0, 2}) asked.insert(std::get<TextBlock>(stored.messages[i].content.at(0)).text);
  EXPECT_EQ(asked, (std::set<std::string>{"hi", "more"}));
  // The second turn saw the first turn's reply.
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[1].json()["messages"].size(), 4u);
}

}  // namespace
}  // namespace dovize::chat
