// The chat session commands through dovize-headless on a temporary data
// folder.
#include <gtest/gtest.h>

#include "chat/session.hpp"

#include <csignal>
#include <cstdlib>
#include <random>
#include <set>

#include "app/background_child.hpp"
#include "core/json/record.hpp"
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

std::string tool_chunk(const std::string& id) {
  json call = {{"index", 0}, {"id", id}, {"function", {{"name", "no_such_tool"}, {"arguments", R"({"a":1})"}}}};
  return "data: " + json{{"choices", json::array({json{{"delta", {{"tool_calls", json::array({call})}}}}})}}.dump() +
         "\n\n";
}

// The program killed with SIGKILL at any moment of streamed tool turns:
// the stored session always reads, keeps every message an earlier run
// stored, and holds every reply whose "done" event or answer came out.
TEST(ChatCommands, AKilledTurnNeverTearsOrLosesTheSession) {
  Headless h;
  dovize::testing::ModelPeer peer{dovize::testing::ModelDialect::chat_completions};
  std::vector<std::string> text_frames;
  for (int i = 0; i < 12; ++i) text_frames.push_back(chunk("part " + std::to_string(i) + " "));
  auto text_reply = dovize::testing::ModelReply::stream(text_frames);
  text_reply.frame_gap = std::chrono::milliseconds(1);
  peer.set_default(text_reply);
  put(h.data() / "config.json",
      json{{"ai", {{"providers", {{"deepseek", {{"enabled", true}, {"api_key", "sk-test"}, {"endpoint", peer.url("/v1")}}}}}}}}
          .dump());
  const std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", (h.root() / "config").string()},
                                                                 {"HOME", (h.root() / "home").string()},
                                                                 {"XDG_RUNTIME_DIR", (h.root() / "runtime").string()},
                                                                 {"DOVIZE_LOG", "info"},
                                                                 {"NO_COLOR", "1"}};
  const fs::path stored_path = h.data() / "chat_sessions/current.json";
  std::mt19937 random(20261220);
  std::vector<std::string> kept;         // message ids of the last stored session
  std::set<std::string> acknowledged;  // ids whose "done" came out
  int killed_mid_turn = 0;
  // Each round starts the program (about a second in the sanitizer build);
  // DOVIZE_CHAT_KILL_ROUNDS asks for a longer run.
  const char* asked = std::getenv("DOVIZE_CHAT_KILL_ROUNDS");
  const int kRounds = asked ? std::max(1, std::atoi(asked)) : 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto tool_reply = dovize::testing::ModelReply::stream({tool_chunk("call-" + std::to_string(round))});
    peer.script({tool_reply});
    dovize::testing::BackgroundChild child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env);
    ASSERT_TRUE(child.started());
    const json send = {{"text", "round " + std::to_string(round)}, {"attachments", json::array()}, {"chatProvider", "deepseek"}};
    child.write_input(json{{"id", 1}, {"cmd", "send_chat_message"}, {"args", send}}.dump() + "\n");
    // Killed after a random number of events (the turn has about 17), with
    // a little jitter so the kill also lands between two of them.
    const std::size_t events = std::uniform_int_distribution<std::size_t>(0, 18)(random);
    const auto seen = [&](const std::string& out, const std::string&) {
      std::size_t n = 0;
      for (std::size_t at = out.find("\"chat-event\""); at != std::string::npos; at = out.find("\"chat-event\"", at + 1)) ++n;
      return n >= events || out.find("\"id\":1") != std::string::npos;
    };
    ASSERT_TRUE(child.wait_for(seen, std::chrono::seconds(60))) << child.err();
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
    ::kill(child.pid(), SIGKILL);
    EXPECT_FALSE(child.wait_exit(std::chrono::seconds(30)));  // died by the signal
    const std::string out = child.out();
    if (out.find("\"id\":1") == std::string::npos) ++killed_mid_turn;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;  // the last line may be cut by the kill
      if (j.value("event", "") == "chat-event" && j["payload"].value("type", "") == "done")
        acknowledged.insert(j["payload"]["message_id"].get<std::string>());
      if (j.contains("id")) EXPECT_TRUE(j.contains("ok") && j["ok"].is_null()) << line;
    }
    if (!fs::exists(stored_path)) {
      ASSERT_TRUE(kept.empty());
      continue;
    }
    auto session = dovize::json::from_text<ChatSession>(read_text(stored_path));
    ASSERT_TRUE(session.ok()) << session.error();
    std::vector<std::string> ids;
    for (const auto& m : session->messages) ids.push_back(m.id);
    ASSERT_GE(ids.size(), kept.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), ids.begin())) << "an earlier stored message went missing";
    const std::set<std::string> now(ids.begin(), ids.end());
    for (const auto& id : acknowledged) EXPECT_TRUE(now.count(id)) << "acknowledged reply " << id << " is missing";
    kept = std::move(ids);
  }
  // The kills fell inside turns, not only after them.
  EXPECT_GT(killed_mid_turn, kRounds / 4);
  EXPECT_FALSE(acknowledged.empty());
}

}  // namespace
}  // namespace dovize::chat
