// The learning commands through `dovize-headless --ipc-stdio`: start-up
// repairs a run an earlier process left learning; an unknown episode is
// refused untouched; an episode is learned against a loopback
// OpenAI-compatible model that writes no summary, so the run fails with the
// page told "learning" then "failed"; a second call for the same episode
// while the first runs starts no second run.
#include <gtest/gtest.h>

#include "memory/headless_support.hpp"
#include "peers/model_peer.hpp"
#include "veziz_avovaz/episodes/episode_store.hpp"
#include "veziz_avovaz/event_log.hpp"

namespace dovize::veziz_avovaz {
namespace {

using memory::testing::Headless;
using memory::testing::put;
using nlohmann::json;
using testing::ModelDialect;
using testing::ModelPeer;
using testing::ModelReply;
namespace fs = std::filesystem;

constexpr int64_t T = 1772330400000;

VezizAvovazEvent capture(std::string id, int64_t ts) {
  VezizAvovazEvent e;
  e.id = id;
  e.timestamp_ms = ts;
  e.trigger = VezizAvovazTrigger::enter_send;
  e.app = "Lark";
  e.screenshot_path = "memory/.veziz-avovaz/assets/" + id + ".jpg";
  e.thumb_path = "memory/.veziz-avovaz/thumbs/" + id + ".jpg";
  e.width = e.height = 8;
  e.file_size = 4;
  return e;
}

TEST(HeadlessLearning, StartupRepairAndEpisodeLearning) {
  Headless h;
  h.settled();
  ModelPeer model(ModelDialect::chat_completions);
  ModelReply slow{200, {}, ModelPeer::chat_answer("Nothing worth keeping.")};
  slow.delay_before_head = std::chrono::milliseconds(3000);  // the second call comes while this one runs
  model.set_default(slow);
  put(h.data() / "config.json",
      json{{"ai",
            {{"input_assistant", {{"provider", "openai_compatible"}, {"model", "vision-1"}}},
             {"providers", {{"openai_compatible", {{"endpoint", model.url("/v1")}, {"api_key", "sk-test"}}}}}}}}
          .dump());
  for (const auto& e : {capture("e1", T), capture("e2", T + 1000)}) {
    ASSERT_TRUE(append_event(h.data(), e));
    put(h.data() / e.screenshot_path, std::string("\xFF\xD8\xFF\xE0", 4) + e.id);
    ASSERT_TRUE(record_episode_event(h.data(), e));
  }
  const fs::path runs = h.data() / "memory/.veziz-avovaz/agent/runs";
  put(runs / "stale.json", R"({"run_id":"learn_1","status":"learning","memory_writes":[],"steps":[]})");
  put(runs / "waiting.json", R"({"run_id":"learn_2","status":"pending","memory_writes":[],"steps":[]})");
  put(runs / "upper.JSON", R"({"run_id":"learn_3","status":"learning","memory_writes":[],"steps":[]})");
  const std::string episode = "Lark:" + std::to_string(T);
  const fs::path day_log = h.data() / "memory/.veziz-avovaz/episodes/2026-03-01.jsonl";
  const std::string before = memory::testing::read_text(day_log);

  auto r = h.run({{"run_veziz_avovaz_episode_learning", {{"episodeId", "Nope:1"}, {"retry", false}}},
                  {"run_veziz_avovaz_episode_learning", {{"episodeId", episode}, {"retry", false}}},
                  {"run_veziz_avovaz_episode_learning", {{"episodeId", episode}, {"retry", true}}}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;

  // Start-up: the cut-off run failed, the others untouched.
  EXPECT_TRUE(r.logged("[VezizAvovaz] Cleaned up 1 stale learning runs at startup")) << r.logs;
  const auto stale = json::parse(memory::testing::read_text(runs / "stale.json"));
  EXPECT_EQ(stale["status"], "failed");
  EXPECT_NE(stale.dump().find("The previous process did not exit cleanly. Trigger learning again."), std::string::npos);
  EXPECT_EQ(json::parse(memory::testing::read_text(runs / "waiting.json"))["status"], "pending");
  EXPECT_EQ(json::parse(memory::testing::read_text(runs / "upper.JSON"))["status"], "learning");

  EXPECT_EQ(r.answer(1)["err"], "Recall episode not found");

  // One run for the two calls: one answer is the run's failed detail, the
  // other the detail as it stood while the first ran.
  EXPECT_TRUE(r.logged("[VezizAvovaz] segment " + episode + " is already learning; skipping duplicate trigger"));
  const auto a2 = r.answer(2), a3 = r.answer(3);
  ASSERT_TRUE(a2.contains("ok")) << a2.dump();
  ASSERT_TRUE(a3.contains("ok")) << a3.dump();
  const auto& ran = a2["ok"]["status"] == "failed" ? a2 : a3;
  const auto& held = a2["ok"]["status"] == "failed" ? a3 : a2;
  EXPECT_EQ(ran["ok"]["status"], "failed");
  EXPECT_NE(held["ok"]["status"], "failed");
  EXPECT_FALSE(ran["ok"]["failure_reason"].is_null());
  ASSERT_FALSE(model.requests().empty());
  const auto body = json::parse(model.requests()[0].body);
  EXPECT_EQ(body["model"], "vision-1");
  EXPECT_EQ(model.requests()[0].target, "/v1/chat/completions");

  // The page saw the episode go learning, then failed.
  std::vector<std::string> statuses;
  for (const auto& e : r.events("veziz-avovaz-episode-updated")) {
    EXPECT_EQ(e["payload"]["kind"], "snapshot");
    statuses.push_back(e["payload"]["episode"]["status"]);
  }
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front(), "learning");
  EXPECT_EQ(statuses.back(), "failed");
  auto stored = read_episode_log_file(day_log);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].status, "failed");
  EXPECT_EQ((*stored)[0].closed_reason, "manual_learning");
  EXPECT_NE(before, memory::testing::read_text(day_log));
}

}  // namespace
}  // namespace dovize::veziz_avovaz
