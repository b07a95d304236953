// The activity commands through `dovize-headless --ipc-stdio` on a data
// folder with two days of captures: statistics, the timeline and its limit,
// stored pictures and the paths refused, deleting a segment and clearing.
#include <gtest/gtest.h>

#include <chrono>

#include "memory/headless_support.hpp"
#include "veziz_avovaz/event_log.hpp"

namespace dovize::veziz_avovaz {
namespace {

using memory::testing::Headless;
using memory::testing::put;
using nlohmann::json;
namespace fs = std::filesystem;

VezizAvovazEvent event(std::string id, int64_t ts, uint64_t size) {
  VezizAvovazEvent e;
  e.id = id;
  e.timestamp_ms = ts;
  e.trigger = VezizAvovazTrigger::click;
  e.app = "WeChat";
  e.conversation_key = "WeChat:Ann";
  const std::string day = day_key_for_timestamp(ts);
  e.screenshot_path = "memory/.veziz-avovaz/assets/" + day + "/" + id + ".jpg";
  e.thumb_path = "memory/.veziz-avovaz/thumbs/" + day + "/" + id + ".jpg";
  e.width = 800;
  e.height = 600;
  e.file_size = size;
  e.draft_related = false;
  return e;
}

TEST(HeadlessActivity, StatisticsTimelinePicturesDeletionAndClearing) {
  Headless h;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t long_ago = 1'600'000'000'000;
  const auto today = event("today", now, 300), old = event("old", long_ago, 200), older = event("older", long_ago - 1, 1);
  for (const auto& e : {today, old, older}) {
    ASSERT_TRUE(append_event(h.data(), e).ok());
    put(h.data() / e.screenshot_path, std::string("\xFF\xD8\xFF\xE0 jpeg", 8));
    put(h.data() / e.thumb_path, "thumb");
  }
  put(h.root() / "outside.jpg", "secret");
  fs::create_symlink(h.root() / "outside.jpg", h.data() / "memory/.veziz-avovaz/assets/link.jpg");

  auto r = h.run({{"get_veziz_avovaz_stats", json::object()},
                  {"list_veziz_avovaz_events", json::object()},
                  {"list_veziz_avovaz_events", {{"limit", 1}}},
                  {"get_veziz_avovaz_image", {{"path", today.screenshot_path}}},
                  {"get_veziz_avovaz_image", {{"path", "memory/.veziz-avovaz/../../outside.jpg"}}},
                  {"get_veziz_avovaz_image", {{"path", "memory/.veziz-avovaz/assets/link.jpg"}}},
                  {"delete_veziz_avovaz_segment", {{"segmentId", "WeChat:1"}, {"eventIds", {"old", "gone"}}}},
                  {"get_veziz_avovaz_stats", json::object()}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  EXPECT_EQ(r.answer(1)["ok"].dump(),
            R"({"total_events":3,"today_events":1,"total_bytes":501,"learning_input_tokens":0,)"
            R"("learning_output_tokens":0,"learning_total_tokens":0})");
  ASSERT_EQ(r.answer(2)["ok"].size(), 3u);
  EXPECT_EQ(r.answer(2)["ok"][0].dump(), veziz_avovaz_event_to_json(today));
  EXPECT_EQ(r.answer(2)["ok"][2]["id"], "older");
  ASSERT_EQ(r.answer(3)["ok"].size(), 1u);
  EXPECT_EQ(r.answer(4)["ok"][0], 255);
  EXPECT_EQ(r.answer(4)["ok"][1], 216);
  EXPECT_EQ(r.answer(5)["err"], "Invalid Veziz Avovaz path");
  EXPECT_EQ(r.answer(6)["err"], "Invalid Veziz Avovaz path");
  EXPECT_EQ(r.answer(7)["ok"], 1);
  EXPECT_FALSE(fs::exists(h.data() / old.screenshot_path));
  EXPECT_TRUE(fs::exists(h.data() / older.screenshot_path));
  EXPECT_EQ(r.answer(8)["ok"]["total_events"], 2);

  auto cleared = h.run({{"clear_veziz_avovaz_events", json::object()},
                        {"get_veziz_avovaz_stats", json::object()},
                        {"list_veziz_avovaz_events", json::object()},
                        {"clear_veziz_avovaz_events", json::object()}});
  ASSERT_EQ(cleared.child.exit_code, 0) << cleared.child.err;
  EXPECT_TRUE(cleared.answer(1)["ok"].is_null());
  EXPECT_EQ(cleared.answer(2)["ok"]["total_events"], 0);
  EXPECT_EQ(cleared.answer(3)["ok"], json::array());
  EXPECT_TRUE(cleared.answer(4)["ok"].is_null());
  EXPECT_FALSE(fs::exists(h.data() / "memory/.veziz-avovaz"));
  EXPECT_TRUE(fs::exists(h.root() / "outside.jpg"));
}

TEST(HeadlessActivity, FoldersOpenedForThePage) {
  Headless h;
  auto r = h.run({{"open_memory_dir", {{"target", " Knowledge "}}},
                  {"open_memory_dir", {{"target", " knowledge "}}},
                  {"open_memory_dir", json::object()},
                  {"open_veziz_avovaz_dir", json::object()},
                  {"open_screenshots_dir", json::object()}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  EXPECT_EQ(r.answer(1)["err"], "Unknown memory directory target: Knowledge");
  for (int id : {2, 3, 4, 5}) EXPECT_TRUE(r.answer(id)["ok"].is_null()) << r.answer(id).dump();
  EXPECT_TRUE(r.logged("Opening memory directory: " + (h.data() / "memory" / "knowledge").string()));
  EXPECT_TRUE(r.logged("Opening memory directory: " + (h.data() / "memory").string() + "\n") ||
              r.logged("Opening memory directory: " + (h.data() / "memory").string() + "\r"));
  for (const char* sub : {"assets", "thumbs", "events"})
    EXPECT_TRUE(fs::is_directory(h.data() / "memory/.veziz-avovaz" / sub)) << sub;
  EXPECT_TRUE(fs::is_directory(h.data() / "screenshots"));
  EXPECT_TRUE(r.logged("Opening Veziz Avovaz directory: " + (h.data() / "memory/.veziz-avovaz").string()));
  EXPECT_TRUE(r.logged("Opening screenshots directory: " + (h.data() / "screenshots").string()));
}

}  // namespace
}  // namespace dovize::veziz_avovaz
