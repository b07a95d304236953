// The activity context over a fixture data folder: stored episodes, their
// events in the day logs and small screenshot files. The segment choice
// (recency window, target match), the usable images (files, one per frame,
// ranking), pages and cursors, the probe, the event summary and FocusInfo's
// JSON form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <fstream>

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "core/base64.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/activity_tools.hpp"
#include "veziz_avovaz/activity_context.hpp"
#include "veziz_avovaz/episodes/episode_store.hpp"
#include "veziz_avovaz/event_log.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace fs = std::filesystem;
using T = VezizAvovazTrigger;

// Builds small data folders on disk and checks what the segment functions and the agents' tools
// read back from them. A test that needs stored data makes a Store, queues events, writes them
// with flush() and ties them together by id with episode(). The ActivityContext tests call the
// functions directly, with kRef as the reference time; the ActivityTools tests go through
// run_tool(), which runs a tool's coroutine and parses its JSON output. Queued events exist only
// in memory until flush(), so it has to come before the first read.
constexpr int64_t kRef = 1'750'000'000'000;  // the session start of every case

// One data folder for the length of a test. Events wait in a queue so that a test can change
// fields through the reference event() returns before flush() stores them; episodes and summaries
// are written at once.
class Store {
 public:
  Store() {
    // Nothing of an older layout to take over.
    const fs::path marker = episodes_dir(data()) / ".legacy-migrated.json";
    // ofstream does not create folders, so the marker's folder has to exist first.
    fs::create_directories(marker.parent_path());
    std::ofstream(marker) << "{\"version\":1}\n";
  }
  const fs::path& data() const { return dir_.path(); }

  // Stores a closed episode whose activity key is the app's name unless one is given. The ids are
  // stored as passed, with no check here that such events exist. A failed ASSERT in this helper
  // returns from the helper only; the calling test is marked as failed but goes on.
  void episode(const std::string& id, const std::string& app, int64_t start, int64_t end, std::vector<std::string> ids,
               std::string activity_key = "") {
    StoredEpisode e;
    e.id = id;
    e.activity_key = activity_key.empty() ? app : activity_key;
    e.app = app;
    e.start_ms = start;
    e.end_ms = end;
    e.event_ids = std::move(ids);
    e.status = "closed";
    ASSERT_TRUE(upsert_episode(data(), e).ok());
  }
  // For episodes with fields that the short form has no parameter for, such as summary_uri.
  void episode(const StoredEpisode& e) { ASSERT_TRUE(upsert_episode(data(), e).ok()); }
  // Writes the summary file alone. The episode's record is not touched, so a test that wants the
  // two linked also sets the episode's summary_uri.
  void summary(const std::string& file_id, std::string_view text) {
    const fs::path p = data() / "memory/.veziz-avovaz/agent/summaries" / (file_id + ".md");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Queues an event and returns the queued copy, for the caller to adjust until flush() clears the
  // queue. With with_file false the event still names its screenshot, but no such file exists, as
  // after a deletion.
  VezizAvovazEvent& event(const std::string& id, int64_t ts, T trigger = T::click, const std::string& app = "WeChat",
                          bool with_file = true) {
    VezizAvovazEvent e;
    e.id = id;
    e.timestamp_ms = ts;
    e.trigger = trigger;
    e.app = app;
    e.screenshot_path = "memory/.veziz-avovaz/assets/" + id + ".jpg";
    e.thumb_path = "memory/.veziz-avovaz/thumbs/" + id + ".jpg";
    e.width = 8;
    e.height = 8;
    e.capture_role = "chat";
    pending_.push_back(e);
    // The file is named after the id, before the caller can edit the event: a screenshot_path
    // changed afterwards needs its own write_shot() if it is to lead to a file.
    if (with_file) write_shot(id);
    return pending_.back();
  }
  void write_shot(const std::string& id) {
    const fs::path p = data() / "memory/.veziz-avovaz/assets" / (id + ".jpg");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << shot_bytes(id);
  }
  // The id is part of the content, so files of different events differ and a test can tell whose
  // bytes came back.
  static std::string shot_bytes(const std::string& id) { return "\xFF\xD8\xFF\xE0" + id + "\xFF\xD9"; }
  // Appends the events made so far to the day logs.
  void flush() {
    for (const auto& e : pending_) ASSERT_TRUE(append_event(data(), e).ok());
    // Without this a second flush() would append the same events again. It also ends the life of
    // the references that event() handed out.
    pending_.clear();
  }

 private:
  testing::TempDir dir_;
  // A deque, as push_back leaves references to its elements valid; in a vector, adding an event
  // could move the earlier ones away from under a caller's reference.
  std::deque<VezizAvovazEvent> pending_;
};

// Sets the name alone and leaves the other fields at their defaults, so the result serves both as
// a search target and as the expected value of a parse.
FocusInfo target(std::string app) {
  FocusInfo f;
  f.app_name = std::move(app);
  return f;
}

// Keeps the order of the images, so comparing the result checks their order as well as the choice.
std::vector<std::string> ids_of(const std::vector<SegmentImage>& images) {
  std::vector<std::string> out;
  for (const auto& i : images) out.push_back(i.event_id);
  return out;
}

// An empty folder is not an error: the outer result is ok and the optional inside it is empty. The
// same two-step check, first the result and then its value, recurs in the tests below.
TEST(ActivityContext, NoEpisodesGivesNothing) {
  Store s;
  auto probe = probe_session_segment(s.data(), kRef, std::nullopt);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_FALSE(*probe);
  auto ctx = load_segment_context(s.data(), kRef, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(*ctx);
}

// Both ends of the window belong to it: an episode ending exactly kRecencyWindowMs before the
// reference is chosen and one ending 1 ms earlier is not, while an end at the reference itself
// still counts.
TEST(ActivityContext, RecencyWindowBounds) {
  struct Case {
    int64_t end;
    bool chosen;
  };
  const std::vector<Case> cases = {
      {kRef - kRecencyWindowMs, true}, {kRef - kRecencyWindowMs - 1, false}, {kRef, true}, {kRef - 1, true}};
  for (const auto& c : cases) {
    // A new folder for each case, so that an episode of an earlier case cannot be the one found.
    Store s;
    // The end time decides, not the start: in the first case the start lies 10 ms outside the
    // window and the episode is still chosen.
    s.episode("ep", "WeChat", c.end - 10, c.end, {});
    auto found = find_latest_segment(s.data(), kRef, std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value(), c.chosen) << c.end - kRef;
  }
  // A segment ending after the reference is passed over for an older one.
  Store s;
  // Starts 5 ms before the reference and ends 1 ms after it, so merely overlapping the reference
  // is not enough.
  s.episode("future", "WeChat", kRef - 5, kRef + 1, {});
  s.episode("past", "WeChat", kRef - 500, kRef - 400, {});
  auto found = find_latest_segment(s.data(), kRef, std::nullopt);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "past");
}

// Two episodes, the newer of Slack and the older of Chat, searched with different targets. Without
// a target the newest wins; with one, an episode that does not match is passed over even when it
// is newer.
TEST(ActivityContext, TargetMatchTable) {
  Store s;
  s.event("a1", kRef - 3000, T::click, "Slack");
  auto& keyed = s.event("b1", kRef - 60000, T::click, "Chat");
  // Set before flush(), as only then does the key reach the day log.
  keyed.conversation_key = "WeChat:Family";
  s.flush();
  s.episode("newer", "Slack", kRef - 3000, kRef - 3000, {"a1"});
  // The app and the activity key are both Chat, so a match on WeChat can come only from the event
  // listed here.
  s.episode("older", "Chat", kRef - 60000, kRef - 60000, {"b1"}, "Chat");
  struct Case {
    std::optional<FocusInfo> target;
    std::optional<std::string> chosen;
  };
  // An empty name with a bundle id: the bundle id alone is enough to match the episode's app.
  FocusInfo by_bundle = target("");
  by_bundle.app_bundle_id = "Slack";
  const std::vector<Case> cases = {
      {std::nullopt, "newer"},          {target("WeChat"), "older"},  // only through the older one's conversation key
      {target("WeChat "), "older"},                                   // trimmed
      {target("wechat"), std::nullopt},                               // case matters
      {target("Slack"), "newer"},       {by_bundle, "newer"},
      {target("  "), std::nullopt},  // empty name and bundle match nothing
  };
  for (const auto& c : cases) {
    auto found = find_latest_segment(s.data(), kRef, c.target);
    ASSERT_TRUE(found) << found.error();
    if (c.chosen) {
      ASSERT_TRUE(*found) << (c.target ? c.target->app_name : "none");
      EXPECT_EQ((*found)->id, *c.chosen);
    } else {
      // A row that expects no episode must have a target, because the failure message reads the
      // target's name.
      EXPECT_FALSE(*found) << c.target->app_name;
    }
  }
}

// Six events leave two images. h1 gives way to h2 with the same frame hash, p1 to p2 with the same
// file, gone has no file, and out has a path that leads out of the data folder.
TEST(ActivityContext, OneImagePerFrameAndMissingFilesUnusable) {
  Store s;
  s.event("h1", kRef - 5000).frame_hash = 42;
  s.event("h2", kRef - 4000).frame_hash = 42;  // same frame, newer: kept
  s.event("p1", kRef - 3000).screenshot_path = "memory/.veziz-avovaz/assets/shared.jpg";
  s.event("p2", kRef - 2000).screenshot_path = "memory/.veziz-avovaz/assets/shared.jpg";
  // event() wrote p1.jpg and p2.jpg, but both events now name shared.jpg, which has to exist for
  // p2 to be usable.
  s.write_shot("shared");
  s.event("gone", kRef - 1500, T::click, "WeChat", false);
  // The out.jpg that event() wrote does not help, since the event no longer points to it.
  s.event("out", kRef - 1200).screenshot_path = "../outside.jpg";
  s.flush();
  s.episode("ep", "WeChat", kRef - 5000, kRef - 1000, {"h1", "h2", "p1", "p2", "gone", "out"});
  auto seg = find_latest_segment(s.data(), kRef, std::nullopt);
  ASSERT_TRUE(seg && *seg);
  auto usable = collect_segment_images(s.data(), (*seg)->events);
  std::vector<std::string> ids;
  for (const auto& e : usable) ids.push_back(e.id);
  // Newest first here, whereas the images of a loaded context come in time order.
  EXPECT_EQ(ids, (std::vector<std::string>{"p2", "h2"}));
}

// The two functions answer differently when a segment has events but no usable image: the probe
// gives nothing, as if there were no segment, while loading gives a context with the status
// no_images and the event count.
TEST(ActivityContext, AllScreenshotsDeleted) {
  Store s;
  s.event("x1", kRef - 2000, T::click, "WeChat", false);
  s.flush();
  s.episode("ep", "WeChat", kRef - 2000, kRef - 2000, {"x1"});
  auto probe = probe_session_segment(s.data(), kRef, std::nullopt);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(*probe);
  auto ctx = load_segment_context(s.data(), kRef, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ctx && *ctx);
  EXPECT_EQ((*ctx)->status, "no_images");
  EXPECT_EQ((*ctx)->event_count, 1u);
  EXPECT_FALSE((*ctx)->has_more);
}

// Eight usable click images, one second apart, ending 1 s before the reference.
Store& eight(Store& s) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    const std::string id = "e" + std::to_string(i);
    // Times run from kRef - 8000 for e0 to kRef - 1000 for e7. The hashes 100 to 107 all differ,
    // so none of the images is dropped as a repeated frame.
    s.event(id, kRef - 8000 + i * 1000).frame_hash = 100 + i;
    ids.push_back(id);
  }
  s.flush();
  s.episode("ep8", "WeChat", kRef - 8000, kRef - 1000, ids);
  return s;
}

// The cursor is the number of images already passed. With eight images and the default of six a
// page, the first page ends with next cursor 6, and a call with cursor 6 returns the remaining two
// and no further cursor.
TEST(ActivityContext, PagesAndCursor) {
  Store s;
  eight(s);
  struct Case {
    // The first two are the arguments of the call; the fields after them are what the page should
    // report.
    std::optional<uint64_t> max, cursor;
    size_t images;
    bool more;
    std::optional<uint64_t> next;
    std::string status;
  };
  // The edges: a cursor at the end (8 of 8) gives an empty page with the status no_images, not an
  // error; a maximum of 0 is raised to 1, which gives one image and next cursor 1; a maximum of 50
  // returns all eight.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 6, true, 6, "loaded"},     {std::nullopt, 6, 2, false, std::nullopt, "loaded"},
      {std::nullopt, 8, 0, false, std::nullopt, "no_images"}, {0, std::nullopt, 1, true, 1, "loaded"},
      {50, std::nullopt, 8, false, std::nullopt, "loaded"},
  };
  for (const auto& c : cases) {
    auto ctx = load_segment_context(s.data(), kRef, target("WeChat"), c.max, c.cursor);
    ASSERT_TRUE(ctx && *ctx);
    const auto& f = **ctx;
    EXPECT_EQ(f.images.size(), c.images);
    EXPECT_EQ(f.images_returned, c.images);
    EXPECT_EQ(f.has_more, c.more);
    EXPECT_EQ(f.next_cursor, c.next);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.segment_id, "ep8");
    // The count covers the whole segment whatever the page holds, even at cursor 8 where no image
    // is returned.
    EXPECT_EQ(f.event_count, 8u);
  }
  // The first page is the six newest, in time order, numbered from 1.
  auto first = load_segment_context(s.data(), kRef, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(ids_of((*first)->images), (std::vector<std::string>{"e2", "e3", "e4", "e5", "e6", "e7"}));
  // Pages go backwards in time, while the images inside a page go forwards: the second page holds
  // the two oldest, e0 before e1.
  auto second = load_segment_context(s.data(), kRef, std::nullopt, std::nullopt, 6);
  EXPECT_EQ(ids_of((*second)->images), (std::vector<std::string>{"e0", "e1"}));
  // Numbering starts again at 1 on each page, so image_index is a place in the page and not in the
  // segment.
  EXPECT_EQ((*second)->images[0].image_index, 1u);
}

// Seven images for a page of six. By time alone the first page would be c1 to c5 and idle; as the
// idle image ranks below the clicks, c0 takes its place although it is the oldest.
TEST(ActivityContext, IdleImageRanksLast) {
  Store s;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    s.event("c" + std::to_string(i), kRef - 10000 + i * 1000).frame_hash = i;
    ids.push_back("c" + std::to_string(i));
  }
  s.event("idle", kRef - 1000, T::idle).frame_hash = 99;
  ids.push_back("idle");
  s.flush();
  s.episode("ep", "WeChat", kRef - 10000, kRef - 1000, ids);
  auto first = load_segment_context(s.data(), kRef, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(ids_of((*first)->images), (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "c5"}));
  EXPECT_TRUE((*first)->has_more);
  // Passes back the cursor the first page gave, as a caller of the tool would, and reaches the one
  // image left over.
  auto second = load_segment_context(s.data(), kRef, std::nullopt, std::nullopt, (*first)->next_cursor);
  EXPECT_EQ(ids_of((*second)->images), (std::vector<std::string>{"idle"}));
}

// Two events with different triggers, so that each field can be seen both filled and empty.
TEST(ActivityContext, ImageFieldsAndSecondsBefore) {
  Store s;
  auto& a = s.event("a", kRef - 2500, T::typing_pause);
  a.window = "Family";
  a.conversation_key = "WeChat:Family";
  a.frame_hash = 1;
  auto& b = s.event("b", kRef - 999, T::enter_send);
  // An empty role stays in the description as role= with nothing after it.
  b.capture_role = "";
  // Differs from the first event's hash; with equal hashes only one of the two images would be
  // left.
  b.frame_hash = 2;
  s.flush();
  s.episode("ep", "WeChat", kRef - 3000, kRef - 999, {"a", "b"});
  auto ctx = load_segment_context(s.data(), kRef, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ctx && *ctx);
  const auto& imgs = (*ctx)->images;
  ASSERT_EQ(imgs.size(), 2u);
  // Whole seconds, rounded down: 2500 ms before the reference gives 2, and 999 ms gives 0.
  EXPECT_EQ(imgs[0].seconds_before_trigger, 2);
  EXPECT_EQ(imgs[1].seconds_before_trigger, 0);
  EXPECT_EQ(imgs[0].trigger, "TypingPause");
  // The wording follows the trigger: an image from a typing pause is said to possibly hold a
  // draft, one from sending to show the result.
  EXPECT_EQ(imgs[0].description,
            "输入停顿时的画面，可能包含草稿；time_ms=" + std::to_string(kRef - 2500) + "；role=chat");
  EXPECT_EQ(imgs[1].description, "发送后的结果画面；time_ms=" + std::to_string(kRef - 999) + "；role=");
  // The content is read from the file on disk and encoded, so it must equal the bytes that
  // write_shot() stored for this id.
  EXPECT_EQ(imgs[0].image_base64, base64_encode(Store::shot_bytes("a")));
  EXPECT_EQ(imgs[0].window, "Family");
  EXPECT_EQ(imgs[0].conversation_key, "WeChat:Family");
  EXPECT_EQ(imgs[1].window, std::nullopt);
  // Taken from the episode, not from its first event, which comes 500 ms later.
  EXPECT_EQ((*ctx)->start_ms, kRef - 3000);
}

TEST(ActivityContext, ProbeCountsEventsAndImages) {
  Store s;
  s.event("a", kRef - 3000).frame_hash = 7;
  s.event("b", kRef - 2000).frame_hash = 7;
  s.event("c", kRef - 1000, T::click, "WeChat", false);
  s.flush();
  s.episode("ep", "WeChat", kRef - 3000, kRef - 1000, {"a", "b", "c", "not-in-log"});
  auto probe = probe_session_segment(s.data(), kRef, target("WeChat"));
  ASSERT_TRUE(probe && *probe);
  // Of the four ids listed, not-in-log has no event, which leaves 3 events. a and b share a frame
  // and c has no file, which leaves 1 image.
  EXPECT_EQ(**probe, (SegmentSummary{"ep", 3, 1}));
}

TEST(ActivityContext, EventSummaryJson) {
  VezizAvovazEvent e;
  e.id = "ev";
  e.timestamp_ms = 5;
  e.trigger = T::scroll_stop;
  e.app = "WeChat";
  e.screenshot_path = "memory/.veziz-avovaz/assets/ev.jpg";
  e.thumb_path = "memory/.veziz-avovaz/thumbs/ev.jpg";
  e.draft_related = true;
  // The text is compared whole, so it also fixes the set of keys. An unset window or conversation
  // key is written as null, an empty capture role as an empty string. The keys are in alphabetical
  // order, as nlohmann::json sorts them.
  EXPECT_EQ(
      event_summary_json(e).dump(),
      R"({"app":"WeChat","capture_role":"","conversation_key":null,"draft_related":true,"event_id":"ev",)"
      R"("screenshot_path":"memory/.veziz-avovaz/assets/ev.jpg","thumb_path":"memory/.veziz-avovaz/thumbs/ev.jpg",)"
      R"("timestamp_ms":5,"trigger":"ScrollStop","window":null})");
}

TEST(ActivityContext, FocusInfoJsonForms) {
  // Unset fields are left out, not written as null.
  EXPECT_EQ(focus_info_compact_json(target("WeChat")), R"({"app_name":"WeChat"})");
  FocusInfo full = target("WeChat");
  full.app_pid = 12;
  full.window_title = "Family";
  EXPECT_EQ(focus_info_compact_json(full), R"({"app_name":"WeChat","app_pid":12,"window_title":"Family"})");
  EXPECT_EQ(focus_info_pretty_json(full),
            "{\n  \"app_name\": \"WeChat\",\n  \"app_pid\": 12,\n  \"window_title\": \"Family\"\n}");

  // Reading is more lenient than writing: a null counts as unset, an unknown key is skipped and
  // the order of the keys does not matter.
  auto read = focus_info_from_text(R"({"app_pid":null,"extra":[1,2],"app_name":"WeChat"})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, target("WeChat"));
  auto back = focus_info_from_text(focus_info_compact_json(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  // names is a piece of text the error has to contain; where it is empty, being refused is enough.
  struct Bad {
    std::string text, names;
  };
  // In order: the required name missing, the name given twice, a name of the wrong type, a
  // negative process id and a fractional one.
  const std::vector<Bad> bad = {
      {R"({"window_id":3})", "app_name"},
      {R"({"app_name":"a","app_name":"b"})", "app_name"},
      {R"({"app_name":5})", ""},
      {R"({"app_name":"a","app_pid":-1})", ""},
      {R"({"app_name":"a","app_pid":1.5})", ""},
  };
  for (const auto& b : bad) {
    auto r = focus_info_from_text(b.text);
    ASSERT_FALSE(r) << b.text;
    if (!b.names.empty()) {
      EXPECT_NE(r.error().find(b.names), std::string::npos) << r.error();
    }
  }
}

// ---- the agents' tools over the same fixtures ------------------------------------------

// Unix ms of a local wall-clock time in Asia/Shanghai (UTC+8, no summer time).
int64_t shanghai_ms(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so June 2025 is stored as 125 and 5.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // timegm reads the fields as UTC whatever TZ says, so the eight hours are taken off by hand:
  // 10:00 in Shanghai becomes 02:00 UTC. The result is then turned from seconds into milliseconds.
  return (static_cast<int64_t>(timegm(&tm)) - 8 * 3600) * 1000;
}

// Runs one tool call to its end and returns its output as JSON, or a JSON null when it failed,
// which is why callers check is_object(). Only the name veziz_avovaz_context selects that tool;
// any other name selects the recent-segment tool. The error and result arguments are written only
// on their own outcome, so a variable used for several calls may still hold an earlier value.
nlohmann::json run_tool(const std::string& name, const fs::path& data, nlohmann::json args,
                        std::optional<agent::VezizAvovazAnchor> anchor = std::nullopt, std::string* error = nullptr,
                        agent::ToolResult* result = nullptr) {
  auto tool = name == "veziz_avovaz_context" ? veziz_avovaz::make_veziz_avovaz_context_tool()
                                             : veziz_avovaz::make_recent_segment_context_tool();
  auto ctx = std::make_shared<agent::ToolContext>();
  ctx->data_dir = data;
  ctx->veziz_avovaz_anchor = anchor;
  auto handle = testing::sync_runtime().spawn(tool->execute(std::move(args), ctx));
  auto r = handle.join(std::chrono::seconds(30));
  // No end within 30 seconds, or a task that failed as a whole: null, and the caller's error stays
  // as it was.
  if (!r || !r->ok()) return nullptr;
  // The task ended, but the tool itself answered with an error; its text goes to the caller.
  if (!**r) {
    if (error) *error = (**r).error();
    return nullptr;
  }
  if (result) *result = ***r;
  return nlohmann::json::parse((***r).output);
}

// The document must be a search answer that has an episodes list, as reading through a const
// reference does not add a missing key. The order of the list is kept.
std::vector<std::string> episode_ids(const nlohmann::json& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc["episodes"]) out.push_back(e["episode_id"]);
  return out;
}

// 25 episodes a minute apart on 2025-06-15 local, the newest first in the store's order.
void many_episodes(Store& s) {
  for (int i = 0; i < 25; ++i) {
    // m0 is at 10:00 and m24 at 10:24, so the last one stored is the newest.
    const int64_t t = shanghai_ms(2025, 6, 15, 10, i);
    s.episode("m" + std::to_string(i), "Notes", t, t, {});
  }
}

// Sets the process's time zone to the one shanghai_ms() uses, because the date filter goes by
// local days.
TEST(ActivityTools, SearchLimitsAndFilters) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  Store s;
  many_episodes(s);
  struct Case {
    nlohmann::json args;
    size_t count;
  };
  // Without a limit 20 of the 25 are returned; 0 is raised to 1, and 1000 gives all there are. The
  // mode is trimmed. A date without its leading zero matches nothing and is not reported as an
  // error.
  const std::vector<Case> cases = {
      {{{"mode", "search"}}, 20},
      {{{"mode", " search "}, {"limit", 0}}, 1},
      {{{"mode", "search"}, {"limit", 1000}}, 25},
      {{{"mode", "search"}, {"date", "2025-06-15"}, {"limit", 50}}, 25},
      {{{"mode", "search"}, {"date", "2025-6-15"}}, 0},
      {{{"mode", "search"}, {"date", "2025-06-14"}}, 0},
  };
  for (const auto& c : cases) {
    auto doc = run_tool("veziz_avovaz_context", s.data(), c.args);
    ASSERT_TRUE(doc.is_object()) << c.args.dump();
    EXPECT_EQ(doc["count"], c.count) << c.args.dump();
    EXPECT_EQ(doc["episodes"].size(), c.count);
  }
  auto doc = run_tool("veziz_avovaz_context", s.data(),
                      {{"mode", "search"}, {"date", "  "}, {"app", ""}, {"query", " \t"}, {"limit", 2}});
  // Blank filters, whether empty or only spaces and tabs, count as not given and are shown as
  // null, so the limit alone decides and the two newest come back.
  EXPECT_EQ(doc["filters"].dump(), R"({"app":null,"date":null,"query":null})");
  EXPECT_EQ(episode_ids(doc), (std::vector<std::string>{"m24", "m23"}));
  EXPECT_EQ(doc.dump().substr(0, 22), R"({"count":2,"episodes":)");

  // The mode is trimmed but not folded in case, so Search is refused just like an unknown word,
  // and the message repeats it as given.
  for (const char* mode : {"Search", "list"}) {
    std::string error;
    run_tool("veziz_avovaz_context", s.data(), {{"mode", mode}}, std::nullopt, &error);
    EXPECT_EQ(error, std::string("Unsupported veziz_avovaz_context mode: ") + mode);
  }
  std::string error;
  // A number in quotes is not converted; the call fails with a message that names the expected
  // type.
  run_tool("veziz_avovaz_context", s.data(), {{"mode", "search"}, {"limit", "20"}}, std::nullopt, &error);
  EXPECT_NE(error.find("u64"), std::string::npos) << error;
  run_tool("veziz_avovaz_context", s.data(), nlohmann::json::object(), std::nullopt, &error);
  EXPECT_NE(error.find("mode"), std::string::npos) << error;
}

// One episode runs from 23:50 on the 15th to 00:10 on the 17th, the other is found through its
// event's window title. Together they show which days and which texts a search looks at.
TEST(ActivityTools, SearchAcrossMidnightAppAndQuery) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  Store s;
  auto& titled = s.event("w1", shanghai_ms(2025, 6, 10, 9, 0), T::click, "Chat");
  // The word budget occurs in this title only, not in the episode's record, so finding it means
  // that the events of the episode are searched too.
  titled.window = "Quarterly Budget";
  s.flush();
  // Filled in by hand because it needs a summary address.
  StoredEpisode night;
  night.id = "night";
  night.activity_key = "WeChat";
  night.app = "WeChat";
  night.start_ms = shanghai_ms(2025, 6, 15, 23, 50);
  night.end_ms = shanghai_ms(2025, 6, 17, 0, 10);
  night.status = "closed";
  night.summary_uri = "recall://summary/night.md";
  s.episode(night);
  s.summary("night", "---\nepisode_id: \"night\"\n---\n\nTalked about the Lighthouse trip\n");
  s.episode("titled", "Chat", shanghai_ms(2025, 6, 10, 9, 0), shanghai_ms(2025, 6, 10, 9, 0), {"w1"});
  struct Case {
    nlohmann::json args;
    std::vector<std::string> ids;
  };
  // An episode is listed under the local days of its start and its end, but not under the 16th,
  // the day in between. In UTC it would end at 16:10 on the 16th, so the rows also show that local
  // time is used. App and query ignore case here, unlike the target match of a segment.
  const std::vector<Case> cases = {
      {{{"mode", "search"}, {"date", "2025-06-15"}}, {"night"}},
      {{{"mode", "search"}, {"date", "2025-06-17"}}, {"night"}},
      {{{"mode", "search"}, {"date", "2025-06-16"}}, {}},
      {{{"mode", "search"}, {"app", "wechat"}}, {"night"}},
      {{{"mode", "search"}, {"query", "LIGHTHOUSE"}}, {"night"}},
      {{{"mode", "search"}, {"query", "budget"}}, {"titled"}},
      {{{"mode", "search"}, {"query", "assets/w1"}}, {}},  // screenshot paths are not searched
  };
  for (const auto& c : cases)
    EXPECT_EQ(episode_ids(run_tool("veziz_avovaz_context", s.data(), c.args)), c.ids) << c.args.dump();
  auto doc = run_tool("veziz_avovaz_context", s.data(), {{"mode", "search"}, {"app", "WeChat"}});
  // The block between the --- lines and the blank space around the text are not part of the
  // excerpt.
  EXPECT_EQ(doc["episodes"][0]["summary_excerpt"], "Talked about the Lighthouse trip");
  EXPECT_EQ(doc["episodes"][0]["summary_uri"], "recall://summary/night.md");
  EXPECT_EQ(doc["episodes"][0]["run_id"], nullptr);
}

TEST(ActivityTools, SummaryExcerptAndAddresses) {
  Store s;
  // 359 letters and one Chinese character: 360 characters but 362 bytes in UTF-8. It comes back
  // whole, so the limit of 360 counts characters; the longer text has 361 and is cut to 360 with
  // an ellipsis added.
  const std::string exact = std::string(359, 'a') + "中";
  const std::string longer = exact + "b";
  for (const auto& [id, text] :
       std::vector<std::pair<std::string, std::string>>{{"exact", exact}, {"longer", longer}}) {
    StoredEpisode e;
    e.id = id;
    e.app = e.activity_key = "Notes";
    e.status = "closed";
    // The later end puts exact first in the answer, which the checks by position below rely on.
    e.end_ms = id == "exact" ? 2 : 1;
    e.summary_uri = "recall://summary/" + id;
    s.episode(e);
    s.summary(id, text);
  }
  auto doc = run_tool("veziz_avovaz_context", s.data(), {{"mode", "search"}});
  EXPECT_EQ(doc["episodes"][0]["summary_excerpt"], exact);
  EXPECT_EQ(doc["episodes"][1]["summary_excerpt"], exact + "…");

  s.summary("x", "outside");
  // The .md ending may be left out. An address with a folder part, without a name or with another
  // scheme gives an empty value, just as a missing file does, and not an error.
  const std::vector<std::pair<std::string, std::optional<std::string>>> uris = {
      {"recall://summary/exact", exact},          {"recall://summary/exact.md", exact},
      {"recall://summary/../x.md", std::nullopt}, {"recall://summary/a/b.md", std::nullopt},
      {"recall://summary/.md", std::nullopt},     {"memory://exact.md", std::nullopt},
      {"recall://summary/missing", std::nullopt},
  };
  for (const auto& [uri, want] : uris) {
    auto got = veziz_avovaz::read_episode_summary(s.data(), uri);
    ASSERT_TRUE(got) << uri;
    EXPECT_EQ(*got, want) << uri;
  }
  // An opening --- without a closing one is ordinary text, so nothing is cut off except the blank
  // space at the end.
  s.summary("open", "---\nno closing marker\n  ");
  EXPECT_EQ(*veziz_avovaz::read_episode_summary(s.data(), std::string("recall://summary/open")),
            "---\nno closing marker");
}

// Forty events, of which three have a screenshot file, read first with the defaults and then with
// the limits at their edges.
TEST(ActivityTools, ReadDefaultsCapsAndImages) {
  Store s;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    // Padded to two digits, r00 to r39, so the ids sort in the order of time.
    const std::string id = "r" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    // Only the 2nd and 7th events (and the 35th, beyond the first 30) keep a screenshot.
    s.event(id, 1000 + i, T::window_focus, "WeChat", i == 1 || i == 6 || i == 34);
    ids.push_back(id);
  }
  s.flush();
  s.episode("abc", "WeChat", 1000, 2000, ids);
  agent::ToolResult result;
  // The spaces around the id are trimmed before the lookup. No limits are given, so 30 of the 40
  // events come back, and no images, as those have to be asked for.
  auto doc = run_tool("veziz_avovaz_context", s.data(), {{"mode", "read"}, {"episode_id", "  abc  "}}, std::nullopt,
                      nullptr, &result);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["events"].size(), 30u);
  EXPECT_EQ(doc["events_truncated"], true);
  EXPECT_EQ(doc["image_evidence"].size(), 0u);
  EXPECT_EQ(doc["images_returned"], 0);
  EXPECT_EQ(doc["summary"], nullptr);
  EXPECT_EQ(doc["episode"]["event_count"], 40);
  // Built anew with the values event() sets. The paths are expected although r00 has no file,
  // since the event's summary repeats what the log says.
  EXPECT_EQ(doc["events"][0].dump(), event_summary_json([&] {
                                       VezizAvovazEvent e;
                                       e.id = "r00";
                                       e.timestamp_ms = 1000;
                                       e.trigger = T::window_focus;
                                       e.app = "WeChat";
                                       e.screenshot_path = "memory/.veziz-avovaz/assets/r00.jpg";
                                       e.thumb_path = "memory/.veziz-avovaz/thumbs/r00.jpg";
                                       e.capture_role = "chat";
                                       return e;
                                     }())
                                         .dump());
  // The extra part is present only when there are images to carry.
  EXPECT_FALSE(result.extra);
  EXPECT_EQ(result.preview, "40 events, 0 images");
  EXPECT_EQ(result.title, "Veziz Avovaz上下文");

  doc = run_tool("veziz_avovaz_context", s.data(),
                 {{"mode", "read"}, {"episode_id", "abc"}, {"include_events", false}, {"include_images", true}},
                 std::nullopt, nullptr, &result);
  EXPECT_EQ(doc["events"].size(), 0u);
  // A list left out on request is not a shortened one, so the flag stays false.
  EXPECT_EQ(doc["events_truncated"], false);
  // r01 and r06 only: images are sought among the first 30 events even when the events themselves
  // are left out, and r34 lies beyond them.
  ASSERT_EQ(doc["image_evidence"].size(), 2u);
  EXPECT_EQ(doc["image_evidence"][0]["event_id"], "r01");
  EXPECT_EQ(doc["image_evidence"][1]["image_index"], 2);
  EXPECT_EQ(doc["image_evidence"][1]["trigger"], "WindowFocus");
  ASSERT_TRUE(result.extra);
  EXPECT_EQ((*result.extra)["episode_id"], "abc");
  EXPECT_EQ((*result.extra)["images"][0]["image_base64"], base64_encode(Store::shot_bytes("r01")));
  EXPECT_EQ((*result.extra)["images"][0]["description"], "Veziz Avovaz screenshot for event r01");
  // The preview counts the events of the episode, not the ones listed, so it says 40 beside an
  // empty list.
  EXPECT_EQ(result.preview, "40 events, 2 images");

  struct Cap {
    nlohmann::json extra;
    size_t events, images;
  };
  // A limit of 0 is raised to 1 for events and images alike. In the last row the higher event
  // limit brings r34 into reach, which makes three images.
  const std::vector<Cap> caps = {
      {{{"max_events", 0}}, 1, 0},
      {{{"max_events", 500}}, 40, 0},
      {{{"max_images", 0}, {"include_images", true}}, 30, 1},
      {{{"max_images", 20}, {"include_images", true}, {"max_events", 100}}, 40, 3},
  };
  for (const auto& c : caps) {
    nlohmann::json args = {{"mode", "read"}, {"episode_id", "abc"}};
    args.update(c.extra);
    doc = run_tool("veziz_avovaz_context", s.data(), args);
    EXPECT_EQ(doc["events"].size(), c.events) << args.dump();
    EXPECT_EQ(doc["images_returned"], c.images) << args.dump();
  }

  std::string error;
  // An id of spaces alone is treated like a missing one; the next call shows that the message for
  // an unknown episode names the trimmed id.
  run_tool("veziz_avovaz_context", s.data(), {{"mode", "read"}, {"episode_id", "   "}}, std::nullopt, &error);
  EXPECT_EQ(error, "episode_id is required when mode=read");
  run_tool("veziz_avovaz_context", s.data(), {{"mode", "read"}, {"episode_id", " nope "}}, std::nullopt, &error);
  EXPECT_EQ(error, "Veziz Avovaz episode not found: nope");
}

// The two answers without a segment. Each is a normal result with a status, not a tool error, so
// the text still parses as JSON.
TEST(ActivityTools, RecentSegmentOutcomes) {
  Store s;
  agent::ToolResult result;
  // No anchor: unavailable even with segments.
  s.event("n1", kRef - 1000);
  s.flush();
  s.episode("near", "WeChat", kRef - 1000, kRef - 1000, {"n1"});
  auto doc =
      run_tool("load_latest_veziz_avovaz_segment_context", s.data(), {{"reason", "x"}}, std::nullopt, nullptr, &result);
  // The reason is a fixed one here and not the x that was passed in.
  EXPECT_EQ(result.output,
            "{\n  \"reason\": \"no_available_segment_at_session_start\",\n  \"status\": \"unavailable\"\n}");
  EXPECT_EQ(result.preview, "unavailable");
  EXPECT_FALSE(result.extra);

  // A 16-minute-old episode is not used; the reason is echoed (null without one).
  Store old;
  old.event("o1", kRef - 16 * 60000);
  old.flush();
  old.episode("old", "WeChat", kRef - 16 * 60000, kRef - 16 * 60000, {"o1"});
  agent::VezizAvovazAnchor anchor{target("WeChat"), static_cast<uint64_t>(kRef)};
  doc = run_tool("load_latest_veziz_avovaz_segment_context", old.data(), {{"reason", "what did she send"}}, anchor,
                 nullptr, &result);
  EXPECT_EQ(doc.dump(), R"({"reason":"what did she send","status":"no_recent_segment"})");
  EXPECT_EQ(result.preview, "no_recent_segment");
  // A call without a reason is answered as well.
  doc = run_tool("load_latest_veziz_avovaz_segment_context", old.data(), nlohmann::json::object(), anchor);
  EXPECT_EQ(doc["reason"], nullptr);
}

// Ten events make nine images, as dup repeats the frame of p8 and is newer. The first page holds
// dup and p3 to p7, the second p0 to p2.
TEST(ActivityTools, RecentSegmentPagesOfNine) {
  Store s;
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    const std::string id = "p" + std::to_string(i);
    s.event(id, kRef - 20000 + i * 1000).frame_hash = 500 + i;
    ids.push_back(id);
  }
  s.event("dup", kRef - 5000).frame_hash = 508;  // the same frame as p8: one image
  ids.push_back("dup");
  s.flush();
  s.episode("seg9", "WeChat", kRef - 20000, kRef - 5000, ids);
  agent::VezizAvovazAnchor anchor{target("WeChat"), static_cast<uint64_t>(kRef)};
  agent::ToolResult result;
  auto first =
      run_tool("load_latest_veziz_avovaz_segment_context", s.data(), {{"reason", "r"}}, anchor, nullptr, &result);
  ASSERT_TRUE(first.is_object());
  // The document and its image entries in their declared order.
  EXPECT_TRUE(result.output.starts_with("{\n  \"status\": \"loaded\",\n  \"segment_id\": \"seg9\",\n  \"start_ms\": "))
      << result.output.substr(0, 80);
  // Checked on the raw text, because the parsed document sorts its keys and would no longer show
  // the order in which they were written.
  EXPECT_NE(result.output.find("\"has_more\": true,\n  \"next_cursor\": 6,\n  \"images\": [\n    {\n      "
                               "\"image_index\": 1,\n      \"event_id\": "),
            std::string::npos);
  EXPECT_EQ(first["images_returned"], 6);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["next_cursor"], 6);
  // Events are counted before repeated frames are dropped, hence 10 for nine images.
  EXPECT_EQ(first["event_count"], 10);
  EXPECT_EQ(result.preview, "6 images from seg9");
  ASSERT_TRUE(result.extra);
  EXPECT_EQ((*result.extra)["images"].size(), 6u);
  EXPECT_EQ((*result.extra)["images"][0]["mime"], "image/jpeg");
  EXPECT_EQ((*result.extra)["segment_id"], "seg9");
  // The image data travels in the result's extra part and is kept out of the text output.
  EXPECT_FALSE(first["images"][0].contains("image_base64"));
  EXPECT_EQ(first["images"][0]["image_index"], 1);

  auto second = run_tool("load_latest_veziz_avovaz_segment_context", s.data(), {{"reason", "r"}, {"cursor", 6}}, anchor,
                         nullptr, &result);
  EXPECT_EQ(second["images_returned"], 3);
  EXPECT_EQ(second["has_more"], false);
  EXPECT_EQ(second["next_cursor"], nullptr);
  EXPECT_EQ(second["images"][0]["image_index"], 1);
  std::vector<std::string> all;
  for (const auto* page : {&first, &second})
    for (const auto& img : (*page)["images"]) all.push_back(img["event_id"]);
  // Sorted because the pages joined together are not in time order. The list then shows that the
  // two pages cover each image once, with dup standing in for p8.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"dup", "p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"}));
}

TEST(ActivityTools, CatalogueEntriesAndDefinitions) {
  veziz_avovaz::register_activity_tools();
  auto chat = agent::make_catalogue_tool("veziz_avovaz_context");
  ASSERT_TRUE(chat);
  agent::ToolRegistry voice;
  agent::add_recent_context_tool(voice);
  ASSERT_TRUE(voice.find(agent::kRecentContextToolName));

  const auto recent = voice.find(agent::kRecentContextToolName)->definition();
  // The whole schema is compared as text, so a change to a description, a default or the required
  // list has to be made here too.
  EXPECT_EQ(
      recent.parameters.dump(),
      R"({"properties":{"cursor":{"description":"Pagination cursor returned by a previous call. Omit on first call.",)"
      R"("type":"integer"},"max_images":{"default":6,"description":"Maximum images to load from the latest relevant )"
      R"(Veziz Avovaz segment. Default 6, hard cap 12.","type":"integer"},"reason":{"description":"Why the current )"
      R"(screenshot is insufficient and what recent visual context is needed.","type":"string"}},)"
      R"("required":["reason"],"type":"object"})");
  const auto def = chat->definition();
  EXPECT_EQ(def.parameters["required"].dump(), R"(["mode"])");
  EXPECT_EQ(def.parameters["properties"]["mode"]["enum"].dump(), R"(["search","read"])");
  // These defaults have to agree with what the tool does when an argument is left out: the 20
  // episodes and 30 events seen in the tests above.
  EXPECT_EQ(def.parameters["properties"]["limit"]["default"], 20);
  EXPECT_EQ(def.parameters["properties"]["max_events"]["default"], 30);
  EXPECT_EQ(def.parameters["properties"]["max_images"]["default"], 4);
  EXPECT_EQ(def.parameters["properties"]["include_images"]["type"], "boolean");
  // A parameter added to the tool or taken away changes this count.
  EXPECT_EQ(def.parameters["properties"].size(), 11u);
}

}  // namespace
}  // namespace dovize::veziz_avovaz
