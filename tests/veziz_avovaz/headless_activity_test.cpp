// The activity commands through `dovize-headless --ipc-stdio` on a data
// folder with two days of captures: statistics, the timeline and its limit,
// stored pictures and the paths refused, deleting a segment and clearing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "memory/headless_support.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/event_log.hpp"

namespace dovize::veziz_avovaz {
namespace {

using memory::testing::Headless;
using memory::testing::write_file_text;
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
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int64_t long_ago = 1'600'000'000'000;
  const auto today = event("today", now, 300), old = event("old", long_ago, 200),
             older = event("older", long_ago - 1, 1);
  for (const auto& e : {today, old, older}) {
    ASSERT_TRUE(append_event(h.data(), e).ok());
    write_file_text(h.data() / e.screenshot_path, std::string("\xFF\xD8\xFF\xE0 jpeg", 8));
    write_file_text(h.data() / e.thumb_path, "thumb");
  }
  // A stored learning run: its tokens are the learning sums.
  write_file_text(
      h.data() / "memory/.veziz-avovaz/agent/runs/seg-1.json",
      R"({"run_id":"r1","status":"completed","usage":{"input_tokens":207,"output_tokens":23,"total_tokens":230}})");
  write_file_text(h.root() / "outside.jpg", "secret");
  fs::create_symlink(h.root() / "outside.jpg", h.data() / "memory/.veziz-avovaz/assets/link.jpg");

  auto r = h.run({{"get_veziz_avovaz_stats", json::object()},
                  {"list_veziz_avovaz_events", json::object()},
                  {"list_veziz_avovaz_events", {{"limit", 1}}},
                  {"get_veziz_avovaz_image", {{"path", today.screenshot_path}}},
                  {"get_veziz_avovaz_image", {{"path", "memory/.veziz-avovaz/../../outside.jpg"}}},
                  {"get_veziz_avovaz_image", {{"path", "memory/.veziz-avovaz/assets/link.jpg"}}},
                  {"delete_veziz_avovaz_segment", {{"segmentId", "WeChat:1"}, {"eventIds", {"old", "gone"}}}}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  EXPECT_EQ(r.answer(1)["ok"].dump(),
            R"({"total_events":3,"today_events":1,"total_bytes":501,"learning_input_tokens":207,)"
            R"("learning_output_tokens":23,"learning_total_tokens":230})");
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
  // The deletion runs as a task, answered by the time the process ends; what
  // it left is read afterwards.
  auto after = h.run({{"get_veziz_avovaz_stats", json::object()}});
  ASSERT_EQ(after.child.exit_code, 0) << after.child.err;
  EXPECT_EQ(after.answer(1)["ok"]["total_events"], 2);

  auto cleared = h.run({{"clear_veziz_avovaz_events", json::object()}});
  ASSERT_EQ(cleared.child.exit_code, 0) << cleared.child.err;
  EXPECT_TRUE(cleared.answer(1)["ok"].is_null());
  auto empty = h.run({{"get_veziz_avovaz_stats", json::object()},
                      {"list_veziz_avovaz_events", json::object()},
                      {"clear_veziz_avovaz_events", json::object()}});
  ASSERT_EQ(empty.child.exit_code, 0) << empty.child.err;
  EXPECT_EQ(empty.answer(1)["ok"]["total_events"], 0);
  EXPECT_EQ(empty.answer(2)["ok"], json::array());
  EXPECT_TRUE(empty.answer(3)["ok"].is_null());
  EXPECT_FALSE(fs::exists(h.data() / "memory/.veziz-avovaz"));
  EXPECT_TRUE(fs::exists(h.root() / "outside.jpg"));
}

// Pictures are answered as byte lists, which cost many times a file's size,
// so one above 16 MiB is refused before it is read; a FIFO in a picture's
// place is refused without waiting for a writer.
TEST(HeadlessActivity, LargePicturesAndFifosAreRefused) {
  Headless h;
  const fs::path assets = h.data() / "memory/.veziz-avovaz/assets";
  fs::create_directories(assets);
  for (const auto& [name, size] : {std::pair{"over.jpg", (uint64_t{16} << 20) + 1}, {"huge.jpg", uint64_t{48} << 20}}) {
    write_file_text(assets / name, "\xFF\xD8");
    fs::resize_file(assets / name, size);  // sparse: no real bytes on disk
  }
  ASSERT_EQ(::mkfifo((assets / "pipe.jpg").c_str(), 0600), 0);
  auto r = h.run({{"get_veziz_avovaz_image", {{"path", "memory/.veziz-avovaz/assets/over.jpg"}}},
                  {"get_veziz_avovaz_image", {{"path", "memory/.veziz-avovaz/assets/huge.jpg"}}},
                  {"get_veziz_avovaz_image", {{"path", "memory/.veziz-avovaz/assets/pipe.jpg"}}}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  EXPECT_EQ(r.answer(1)["err"], "Veziz Avovaz file is too large");
  EXPECT_EQ(r.answer(2)["err"], "Veziz Avovaz file is too large");
  EXPECT_EQ(r.answer(3)["err"], "Veziz Avovaz file is not a regular file");
}

// A day file torn inside a character costs its last line only, in the
// listings and the statistics; a day file that cannot be read at all makes
// the statistics answer the error, never zero.
TEST(HeadlessActivity, ATornDayFileCostsOneLineAndAnUnreadableOneIsSaid) {
  Headless h;
  const int64_t long_ago = 1'600'000'000'000, day = 86'400'000;
  for (const auto& e : {event("e1", long_ago, 1), event("e2", long_ago + 1, 2), event("e3", long_ago + day, 4)})
    ASSERT_TRUE(append_event(h.data(), e).ok());
  const fs::path last = day_events_path(h.data(), long_ago + day);
  {
    std::ofstream out(last, std::ios::binary | std::ios::app);
    out << R"({"id":"e4","window":"\xE4\xBD)";
  }
  auto r = h.run({{"get_veziz_avovaz_stats", json::object()}, {"list_veziz_avovaz_events", json::object()}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  EXPECT_EQ(r.answer(1)["ok"]["total_events"], 3) << r.answer(1).dump();
  EXPECT_EQ(r.answer(1)["ok"]["total_bytes"], 7);
  ASSERT_EQ(r.answer(2)["ok"].size(), 3u) << r.answer(2).dump();

  fs::remove(last);
  fs::create_directory(last);  // a day file that cannot be read
  auto broken = h.run({{"get_veziz_avovaz_stats", json::object()}});
  ASSERT_EQ(broken.child.exit_code, 0) << broken.child.err;
  EXPECT_TRUE(broken.answer(1)["err"].is_string()) << broken.answer(1).dump();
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
  EXPECT_EQ(fs::status(h.data() / "screenshots").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(r.logged("Opening Veziz Avovaz directory: " + (h.data() / "memory/.veziz-avovaz").string()));
  EXPECT_TRUE(r.logged("Opening screenshots directory: " + (h.data() / "screenshots").string()));
}

// The catalogue and icon commands over a fixture XDG data folder: one shown
// entry, one hidden from menus, an icon of a fixture theme, picture files in
// the theme's pixmaps folder and one outside it, which is not read.
TEST(HeadlessActivity, InstalledAppsAndTheirIcons) {
  Headless h;
  const fs::path data = h.root() / "xdg";
  write_file_text(data / "applications" / "org.example.Notes.desktop",
                  "[Desktop Entry]\nType=Application\nName=Example Notes\nExec=true %F\nIcon=example-notes\n");
  write_file_text(data / "applications" / "menu-less.desktop",
                  "[Desktop Entry]\nType=Application\nName=Menu Less\nExec=true\nNoDisplay=true\n");
  write_file_text(data / "icons/hicolor/index.theme",
                  "[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps\n\n[32x32/apps]\nSize=32\nType=Fixed\n");
  // A 1x1 PNG stands in the theme (scaled to 32 px there) and as a file.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
      "\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\x30\x4e\x9b\xf9\x1f\x00\x04"
      "\x34\x02\x32\x5b\x2d\x0a\xe0\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      70);
  write_file_text(data / "icons/hicolor/32x32/apps/example-notes.png", png);
  write_file_text(data / "pixmaps" / "raw.png", png);
  write_file_text(data / "pixmaps" / "fake.png", "not a picture");
  write_file_text(h.root() / "pictures" / "raw.png", png);
  fs::create_directories(data);
  if (fs::exists("/usr/share/mime")) fs::create_directory_symlink("/usr/share/mime", data / "mime");
  dovize::testing::ScopedEnv dirs("XDG_DATA_DIRS", data.string());
  dovize::testing::ScopedEnv home_data("XDG_DATA_HOME", (h.root() / "home-data").string());

  auto r = h.run({{"list_veziz_avovaz_installed_apps", json::object()},
                  {"get_veziz_avovaz_app_icon_data_url", {{"bundlePath", (data / "pixmaps/raw.png").string()}}},
                  {"get_veziz_avovaz_app_icon_data_url", {{"bundlePath", (data / "pixmaps/fake.png").string()}}},
                  {"get_veziz_avovaz_app_icon_data_url", {{"bundlePath", "  "}}},
                  {"get_veziz_avovaz_app_icon_data_url_from_sources",
                   {{"iconSources", {(data / "pixmaps/fake.png").string(), "example-notes"}}}},
                  {"get_veziz_avovaz_app_icon_data_url_from_sources", {{"iconSources", json::array()}}},
                  {"get_veziz_avovaz_app_icon_data_url", {{"bundlePath", (h.root() / "pictures/raw.png").string()}}}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  const json apps = r.answer(1)["ok"];
  ASSERT_EQ(apps.size(), 1u) << apps.dump();
  EXPECT_EQ(apps[0]["label"], "Example Notes");
  EXPECT_EQ(apps[0]["platform"], "linux");
  EXPECT_EQ(apps[0]["source"], "desktop_entry");
  EXPECT_EQ(apps[0]["icon_sources"][0], (data / "applications" / "org.example.Notes.desktop").string());
  EXPECT_EQ(
      r.answer(2)["ok"],
      "data:image/"
      "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGMwTpv5HwAENAIyWy0K4AAAAABJRU5ErkJggg==");
  EXPECT_EQ(r.answer(3)["err"], "Failed to decode Windows app icon file: not a PNG file");
  EXPECT_TRUE(r.answer(4)["ok"].is_null());
  EXPECT_TRUE(r.answer(5)["ok"].get<std::string>().starts_with("data:image/png;base64,iVBOR"));
  EXPECT_TRUE(r.answer(6)["ok"].is_null());
  EXPECT_TRUE(r.answer(7)["ok"].is_null()) << r.answer(7).dump();
}

}  // namespace
}  // namespace dovize::veziz_avovaz
