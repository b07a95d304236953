// The activity data layer: trigger and reason names, the event line codec,
// the day files of the event log (reading, listing, ranges, deletion,
// paths), conversation and activity keys, segments and frame comparison.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/frame_compare.hpp"
#include "veziz_avovaz/keys.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace fs = std::filesystem;

// Runs the test in a fixed time zone and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Vocabulary, WireNamesRoundTripAndNothingElseReads) {
  for (int i = 0; i < kTriggerCount; ++i) {
    auto t = static_cast<VezizAvovazTrigger>(i);
    EXPECT_EQ(trigger_from_wire(wire_name(t)), t);
  }
  for (int i = 0; i < kSkipReasonCount; ++i) {
    auto r = static_cast<CaptureSkipReason>(i);
    EXPECT_EQ(skip_reason_from_wire(wire_name(r)), r);
  }
  EXPECT_EQ(trigger_from_wire("window_focus"), VezizAvovazTrigger::window_focus);
  EXPECT_EQ(log_form(VezizAvovazTrigger::voice_assistant_paste), "VoiceAssistantPaste");
  for (const char* bad : {"WindowFocus", "window-focus", "Window_focus", ""}) EXPECT_FALSE(trigger_from_wire(bad));
  EXPECT_FALSE(skip_reason_from_wire(" low_diff "));
  EXPECT_EQ(min_frame_difference(VezizAvovazTrigger::enter_send), 0.001);
  EXPECT_EQ(min_frame_difference(VezizAvovazTrigger::window_focus), std::nullopt);
}

VezizAvovazEvent full_event() {
  VezizAvovazEvent e;
  e.id = "ev1";
  e.timestamp_ms = 1700000000123;
  e.trigger = VezizAvovazTrigger::click;
  e.app = "WeChat";
  e.window = "Ann";
  e.conversation_key = "WeChat:Ann";
  e.screenshot_path = "memory/.veziz-avovaz/assets/2023-11-15/ev1.jpg";
  e.thumb_path = "memory/.veziz-avovaz/thumbs/2023-11-15/ev1.jpg";
  e.width = 1920;
  e.height = 1080;
  e.file_size = 12345;
  e.diff_score = 0.25;
  e.frame_hash = 18446744073709551615ull;
  e.capture_role = "anchor";
  e.draft_related = true;
  e.skip_reason = "low_diff";
  return e;
}

TEST(EventCodec, LineFormKeyOrderAndOmissions) {
  EXPECT_EQ(veziz_avovaz_event_to_json(full_event()),
            R"({"id":"ev1","timestamp_ms":1700000000123,"trigger":"click","app":"WeChat","window":"Ann",)"
            R"("conversation_key":"WeChat:Ann","screenshot_path":"memory/.veziz-avovaz/assets/2023-11-15/ev1.jpg",)"
            R"("thumb_path":"memory/.veziz-avovaz/thumbs/2023-11-15/ev1.jpg","width":1920,"height":1080,)"
            R"("file_size":12345,"diff_score":0.25,"frame_hash":18446744073709551615,"capture_role":"anchor",)"
            R"("draft_related":true,"skip_reason":"low_diff"})");
  VezizAvovazEvent bare = full_event();
  bare.window.reset();
  bare.conversation_key.reset();
  bare.diff_score.reset();
  bare.frame_hash.reset();
  bare.capture_role.clear();
  bare.skip_reason.reset();
  EXPECT_EQ(veziz_avovaz_event_to_json(bare),
            R"({"id":"ev1","timestamp_ms":1700000000123,"trigger":"click","app":"WeChat",)"
            R"("screenshot_path":"memory/.veziz-avovaz/assets/2023-11-15/ev1.jpg",)"
            R"("thumb_path":"memory/.veziz-avovaz/thumbs/2023-11-15/ev1.jpg","width":1920,"height":1080,)"
            R"("file_size":12345,"draft_related":true})");
  VezizAvovazEvent nan = bare;
  nan.diff_score = std::nan("");
  EXPECT_NE(veziz_avovaz_event_to_json(nan).find(R"("diff_score":null)"), std::string::npos);

  auto back = veziz_avovaz_event_from_json(veziz_avovaz_event_to_json(full_event()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, full_event());
}

TEST(EventCodec, WhatReadsAsAnEvent) {
  const std::string base =
      R"("id":"a","timestamp_ms":5,"trigger":"idle","app":"x","screenshot_path":"s","thumb_path":"t",)"
      R"("width":1,"height":2,"file_size":3,"draft_related":false)";
  struct Case {
    std::string line;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"extra":[1,{"y":2}]})", true},
      {"{" + base + R"(,"window":null,"frame_hash":null})", true},
      {"{" + base + "}   ", true},
      {R"(["a",5,"idle","x",null,null,"s","t",1,2,3,null,null,"",false,null])", true},
      {"{" + base.substr(0, base.find(R"(,"draft_related")")) + "}", false},  // required key missing
      {"{" + base + R"(,"id":"b"})", false},                                  // duplicate
      {"{" + base + R"(,"capture_role":null})", false},
      {"{" + std::string(base).replace(base.find(R"("width":1)"), 9, R"("width":-1)") + "}", false},
      {"{" + std::string(base).replace(base.find("idle"), 4, "Idle") + "}", false},
      {"{" + base + "} x", false},
      {"{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(veziz_avovaz_event_from_json(c.line).ok(), c.reads);
  }
}

class EventLog : public ::testing::Test {
 protected:
  VezizAvovazEvent event(std::string id, int64_t ts, VezizAvovazTrigger trigger = VezizAvovazTrigger::click) {
    VezizAvovazEvent e;
    e.id = id;
    e.timestamp_ms = ts;
    e.trigger = trigger;
    e.app = "WeChat";
    const std::string day = day_key_for_timestamp(ts);
    e.screenshot_path = "memory/.veziz-avovaz/assets/" + day + "/" + id + ".jpg";
    e.thumb_path = "memory/.veziz-avovaz/thumbs/" + day + "/" + id + ".jpg";
    return e;
  }
  void put_pictures(const VezizAvovazEvent& e) {
    for (const auto& rel : {e.screenshot_path, e.thumb_path}) {
      fs::create_directories((data_ / rel).parent_path());
      ASSERT_TRUE(write_file_atomic(data_ / rel, "jpg").ok());
    }
  }
  std::vector<std::string> ids(const std::vector<VezizAvovazEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  }
  fs::path events_dir() const { return data_ / "memory/.veziz-avovaz/events"; }

  ZoneScope zone_{"Asia/Shanghai"};
  testing::TempDir data_;
};

TEST_F(EventLog, DayFilesFollowTheLocalDateOfEachEvent) {
  // 2023-11-14 23:59:59.999 and 2023-11-15 00:00:00 in Shanghai (UTC+8).
  const int64_t before = 1699977599999, midnight = 1699977600000;
  ASSERT_TRUE(append_event(data_.path(), event("late", before)).ok());
  ASSERT_TRUE(append_event(data_.path(), event("early", midnight)).ok());
  EXPECT_EQ(day_events_path(data_.path(), before), events_dir() / "2023-11-14.jsonl");
  auto late = read_event_file(events_dir() / "2023-11-14.jsonl");
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(ids(*late), std::vector<std::string>{"late"});
  auto text = read_file(events_dir() / "2023-11-15.jsonl");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, veziz_avovaz_event_to_json(event("early", midnight)) + "\n");
  // The folders the first append made and the day files are the user's only.
  for (const fs::path& p : {events_dir().parent_path(), events_dir(), events_dir() / "2023-11-15.jsonl"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << p;
  }
}

TEST_F(EventLog, ReadingSkipsWhatIsNotAnEvent) {
  fs::create_directories(events_dir());
  const std::string a = veziz_avovaz_event_to_json(event("a", 1));
  const std::string b = veziz_avovaz_event_to_json(event("b", 2));
  const std::string c = veziz_avovaz_event_to_json(event("c", 3));
  ASSERT_TRUE(write_file_atomic(events_dir() / "x.jsonl", a + "\n\n{}\n" + b + "\r\nnot json\n" + c).ok());
  auto events = read_event_file(events_dir() / "x.jsonl");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(ids(*events), (std::vector<std::string>{"a", "b", "c"}));
}

// What a full disk or a power cut leaves: the last line cut inside a
// multi-byte character. It costs that line only, in this day and the others,
// and the next appended event starts on a line of its own.
TEST_F(EventLog, ATornLastLineCostsThatLineOnly) {
  const int64_t day = 86'400'000, t0 = 1700000000000;
  ASSERT_TRUE(append_event(data_.path(), event("yesterday", t0)).ok());
  ASSERT_TRUE(append_event(data_.path(), event("a", t0 + day)).ok());
  auto torn_event = event("torn", t0 + day + 1);
  torn_event.window = "\xE4\xBD\xA0\xE5\xA5\xBD";  // 你好
  const std::string whole = veziz_avovaz_event_to_json(torn_event);
  const size_t cut = whole.find("\xA5");  // inside the second character
  ASSERT_NE(cut, std::string::npos);
  const fs::path today = day_events_path(data_.path(), t0 + day);
  {
    std::ofstream out(today, std::ios::binary | std::ios::app);
    out << whole.substr(0, cut);
  }
  auto read = read_event_file(today);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(ids(*read), std::vector<std::string>{"a"});
  auto all = list_recent_events(data_.path(), 0, kUnlimitedRead);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"a", "yesterday"}));

  ASSERT_TRUE(append_event(data_.path(), event("b", t0 + day + 2)).ok());
  auto text = read_file(today);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, veziz_avovaz_event_to_json(event("a", t0 + day)) + "\n" + whole.substr(0, cut) + "\n" +
                       veziz_avovaz_event_to_json(event("b", t0 + day + 2)) + "\n");
  auto after = list_events_in_range(data_.path(), t0 + day, t0 + day + 2, 0, kUnlimitedRead);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(ids(*after), (std::vector<std::string>{"b", "a"}));
  // Deleting from that day keeps the torn line as it was and drops the event.
  auto removed = delete_events_by_ids(data_.path(), {"a"}, "");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(*read_file(today),
            whole.substr(0, cut) + "\n" + veziz_avovaz_event_to_json(event("b", t0 + day + 2)) + "\n");
}

TEST_F(EventLog, ListingsNewestFirstWithLimitsRangesAndForeignFiles) {
  const int64_t day = 86'400'000, t0 = 1700000000000;
  for (auto [id, ts] : std::vector<std::pair<std::string, int64_t>>{
           {"d1", t0}, {"d2a", t0 + day}, {"d2b", t0 + day}, {"d3", t0 + 3 * day}})
    ASSERT_TRUE(append_event(data_.path(), event(id, ts)).ok());
  ASSERT_TRUE(write_file_atomic(events_dir() / "old.JSONL", veziz_avovaz_event_to_json(event("caps", t0)) + "\n").ok());
  ASSERT_TRUE(write_file_atomic(events_dir() / "notes.txt", veziz_avovaz_event_to_json(event("txt", t0)) + "\n").ok());

  auto all = list_recent_events(data_.path(), 0, kUnlimitedRead);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"d3", "d2a", "d2b", "d1"}));
  auto two = list_recent_events(data_.path(), 2, kUnlimitedRead);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(ids(*two), (std::vector<std::string>{"d3", "d2a"}));

  auto range = list_events_in_range(data_.path(), t0 + day, t0 + 3 * day, 0, kUnlimitedRead);
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(ids(*range), (std::vector<std::string>{"d3", "d2a", "d2b"}));                 // both ends included
  auto decades = list_events_in_range(data_.path(), 0, t0 + 3 * day, 0, kUnlimitedRead);  // from 1970
  ASSERT_TRUE(decades.ok());
  EXPECT_EQ(ids(*decades), (std::vector<std::string>{"d3", "d2a", "d2b", "d1"}));
  EXPECT_TRUE(list_events_in_range(data_.path(), t0 + 1, t0, 0, kUnlimitedRead)->empty());
  EXPECT_TRUE(list_events_in_range(data_.path(), t0 + 10 * day, t0 + 20 * day, 0, kUnlimitedRead)->empty());
  testing::TempDir empty;
  EXPECT_TRUE(list_recent_events(empty.path(), 0, kUnlimitedRead)->empty());
}

// The kept day logs: the list and the totals follow every change of a file
// (appends, a file rewritten in place with its times put back, a file gone),
// and the answer texts are the forms a value tree writes of the events,
// numbers included.
TEST_F(EventLog, KeptLogsFollowTheFilesAndAnswerInTheTreeForm) {
  const int64_t t0 = 1700000000000;
  const double scores[] = {0.00005, 0.5, 1e-7, 0.123456789012345678, 0.0};
  int n = 0;
  for (double score : scores) {
    auto e = event("s" + std::to_string(n), t0 + n * 1000);
    e.diff_score = score;
    ++n;
    ASSERT_TRUE(append_event(data_.path(), e).ok());
  }
  auto tree_form = [&](size_t limit) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    auto listed = list_recent_events(data_.path(), limit, kUnlimitedRead);
    for (const auto& e : *listed) out.push_back(nlohmann::ordered_json::parse(veziz_avovaz_event_to_json(e)));
    return out.dump();
  };
  for (size_t limit : {0, 2, 5, 9})
    EXPECT_EQ(*recent_events_answer_text(data_.path(), limit, kUnlimitedRead), tree_form(limit));
  EXPECT_NE(recent_events_answer_text(data_.path(), 0, kUnlimitedRead)->find("\"diff_score\":5e-05,"),
            std::string::npos);

  const std::string today = day_key_for_timestamp(t0);
  auto totals = count_events(data_.path(), today, kUnlimitedRead);
  ASSERT_TRUE(totals.ok());
  EXPECT_EQ(totals->events, 5u);
  EXPECT_EQ(totals->on_day, 5u);
  ASSERT_TRUE(append_event(data_.path(), event("later", t0 + 10'000)).ok());
  EXPECT_EQ(ids(*list_recent_events(data_.path(), 1, kUnlimitedRead)), std::vector<std::string>{"later"});
  EXPECT_EQ(count_events(data_.path(), today, kUnlimitedRead)->events, 6u);

  // The same bytes with another event, times put back: still seen.
  const fs::path file = day_events_path(data_.path(), t0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string text = *read_file(file);
  const std::string from = "\"id\":\"later\"", to = "\"id\":\"swapd\"";
  text.replace(text.find(from), from.size(), to);
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(ids(*list_recent_events(data_.path(), 1, kUnlimitedRead)), std::vector<std::string>{"swapd"});

  fs::remove(file);
  EXPECT_TRUE(list_recent_events(data_.path(), 0, kUnlimitedRead)->empty());
  EXPECT_EQ(count_events(data_.path(), today, kUnlimitedRead)->events, 0u);
}

TEST(EventLogZones, RangesWalkDaysOf23And25Hours) {
  ZoneScope zone("America/New_York");
  testing::TempDir data;
  // Noon on 2023-03-11, 03-12 (23 hours long), 03-13, and 2023-11-05 (25).
  const std::vector<std::pair<std::string, int64_t>> events = {
      {"a", 1678554000000}, {"b", 1678636800000}, {"c", 1678723200000}, {"d", 1699203600000}};
  for (const auto& [id, ts] : events) {
    VezizAvovazEvent e;
    e.id = id;
    e.timestamp_ms = ts;
    e.app = "x";
    ASSERT_TRUE(append_event(data.path(), e).ok());
  }
  auto march = list_events_in_range(data.path(), 1678554000000, 1678723200000, 0, kUnlimitedRead);
  ASSERT_TRUE(march.ok());
  ASSERT_EQ(march->size(), 3u);
  EXPECT_EQ(day_key_for_timestamp(1678636800000), "2023-03-12");
  auto year =
      list_events_in_range(data.path(), 1678554000000 - 86'400'000, 1699203600000 + 86'400'000, 0, kUnlimitedRead);
  ASSERT_TRUE(year.ok());
  EXPECT_EQ(year->size(), 4u);
}

TEST_F(EventLog, DeletionRemovesPicturesAndRewritesOnlyTheFilesThatHeldThem) {
  const int64_t day = 86'400'000, t0 = 1700000000000;
  auto a = event("a", t0), b = event("b", t0 + 1), c = event("c", t0 + day);
  for (const auto& e : {a, b, c}) {
    ASSERT_TRUE(append_event(data_.path(), e).ok());
    put_pictures(e);
  }
  // A foreign line in each file: the untouched file keeps it byte for byte.
  const fs::path first = day_events_path(data_.path(), t0), second = day_events_path(data_.path(), t0 + day);
  for (const auto& f : {first, second}) {
    std::ofstream(f, std::ios::app) << "kept line\n";
  }
  const std::string second_before = read_file(second).value();
  fs::remove(data_ / b.screenshot_path);  // already gone: still counts

  auto removed = delete_events_by_ids(data_.path(), {"b", "zzz"}, "WeChat:1");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(data_ / b.thumb_path));
  EXPECT_TRUE(fs::exists(data_ / a.screenshot_path));
  EXPECT_EQ(read_file(first).value(), veziz_avovaz_event_to_json(a) + "\nkept line\n");
  EXPECT_EQ(read_file(second).value(), second_before);

  auto none = delete_events_by_ids(data_.path(), {}, "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(read_file(second).value(), second_before);

  ASSERT_TRUE(clear_veziz_avovaz_dir(data_.path()).ok());
  EXPECT_FALSE(fs::exists(data_ / "memory/.veziz-avovaz"));
  EXPECT_TRUE(clear_veziz_avovaz_dir(data_.path()).ok());  // nothing to clear
}

// A bad stored path or a picture that cannot be deleted does not stop the
// deletion half-way: everything else goes, the answer names what did not.
TEST_F(EventLog, DeletionGoesOnPastWhatCannotBeDeletedAndSaysWhat) {
  const int64_t t0 = 1700000000000;
  auto bad = event("bad", t0), good = event("good", t0 + 1), stuck = event("stuck", t0 + 2),
       later = event("later", t0 + 3);
  bad.screenshot_path = "memory/.veziz-avovaz/../../outside.jpg";
  for (const auto& e : {bad, good, stuck, later}) {
    ASSERT_TRUE(append_event(data_.path(), e).ok());
    put_pictures(e);
  }
  ASSERT_TRUE(write_file_atomic(data_ / "outside.jpg", "mine").ok());
  // A folder with a file in it where the picture should be: removing it fails.
  fs::remove(data_ / stuck.screenshot_path);
  fs::create_directories(data_ / stuck.screenshot_path);
  ASSERT_TRUE(write_file_atomic(data_ / stuck.screenshot_path / "x", "x").ok());

  auto removed = delete_events_by_ids(data_.path(), {"bad", "good", "stuck", "later"}, "WeChat:1");
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(
      removed.error().starts_with("Removed 3 activity event(s); could not delete "
                                  "memory/.veziz-avovaz/../../outside.jpg (Invalid Veziz Avovaz path), " +
                                  stuck.screenshot_path + " ("))
      << removed.error();
  // The file outside is never touched; every other picture is gone, and only
  // the event whose picture stayed is kept, for a later deletion.
  EXPECT_EQ(read_file(data_ / "outside.jpg").value(), "mine");
  for (const auto* path : {&bad.thumb_path, &good.screenshot_path, &good.thumb_path, &stuck.thumb_path,
                           &later.screenshot_path, &later.thumb_path})
    EXPECT_FALSE(fs::exists(data_ / *path)) << *path;
  auto left = list_recent_events(data_.path(), 0, kUnlimitedRead);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(ids(*left), std::vector<std::string>{"stuck"});

  fs::remove_all(data_ / stuck.screenshot_path);
  auto again = delete_events_by_ids(data_.path(), {"stuck"}, "WeChat:1");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, 1u);
  EXPECT_TRUE(list_recent_events(data_.path(), 0, kUnlimitedRead)->empty());
}

TEST_F(EventLog, StoredPathsStayInsideTheActivityFolder) {
  const fs::path root = data_ / "memory/.veziz-avovaz";
  fs::create_directories(root / "assets");
  ASSERT_TRUE(write_file_atomic(root / "assets/x.jpg", "x").ok());
  EXPECT_EQ(resolve_veziz_avovaz_path(data_.path(), "memory/.veziz-avovaz/assets/x.jpg").value(),
            root / "assets/x.jpg");
  EXPECT_EQ(resolve_veziz_avovaz_path(data_.path(), "///memory/.veziz-avovaz/assets/x.jpg").value(),
            root / "assets/x.jpg");
  EXPECT_TRUE(veziz_avovaz_file_exists(data_.path(), "/memory/.veziz-avovaz/assets/x.jpg"));
  EXPECT_FALSE(veziz_avovaz_file_exists(data_.path(), "memory/.veziz-avovaz/assets"));

  fs::create_directories(data_ / "outside");
  ASSERT_TRUE(write_file_atomic(data_ / "outside/secret.jpg", "s").ok());
  fs::create_symlink(data_ / "outside", root / "link");
  for (const char* bad : {"", "memory/.veziz-avovaz", "memory/.veziz-avovaz/../x.jpg", "memory/other/x.jpg",
                          "memory/.veziz-avovaz/assets/../../config.json", "memory/.veziz-avovaz/link/secret.jpg",
                          "outside/secret.jpg"}) {
    SCOPED_TRACE(bad);
    auto r = resolve_veziz_avovaz_path(data_.path(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Invalid Veziz Avovaz path");
  }
  EXPECT_FALSE(remove_veziz_avovaz_file(data_.path(), "memory/.veziz-avovaz/link/secret.jpg").ok());
  EXPECT_TRUE(fs::exists(data_ / "outside/secret.jpg"));
  EXPECT_TRUE(remove_veziz_avovaz_file(data_.path(), "memory/.veziz-avovaz/assets/missing.jpg").ok());
}

// Reading a stored file: the whole file through the same path rule, and
// nothing over 64 MiB (a sparse file, so the test writes almost nothing).
TEST_F(EventLog, StoredFilesAreReadWholeWithinTheLimit) {
  const fs::path root = data_ / "memory/.veziz-avovaz";
  fs::create_directories(root / "assets");
  ASSERT_TRUE(write_file_atomic(root / "assets/x.jpg", std::string("\xFF\xD8\0z", 4)).ok());
  EXPECT_EQ(read_veziz_avovaz_file(data_.path(), "/memory/.veziz-avovaz/assets/x.jpg").value(),
            std::string("\xFF\xD8\0z", 4));
  auto outside = read_veziz_avovaz_file(data_.path(), "memory/.veziz-avovaz/../x.jpg");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "Invalid Veziz Avovaz path");
  EXPECT_FALSE(read_veziz_avovaz_file(data_.path(), "memory/.veziz-avovaz/assets/missing.jpg").ok());

  for (uint64_t size : {kMaxActivityFileBytes, kMaxActivityFileBytes + 1}) {
    { std::ofstream(root / "assets/big.jpg", std::ios::binary); }
    fs::resize_file(root / "assets/big.jpg", size);
    auto big = read_veziz_avovaz_file(data_.path(), "memory/.veziz-avovaz/assets/big.jpg");
    if (size == kMaxActivityFileBytes) {
      ASSERT_TRUE(big.ok()) << big.error();
      EXPECT_EQ(big->size(), size);
    } else {
      ASSERT_FALSE(big.ok());
      EXPECT_EQ(big.error(), "Veziz Avovaz file is too large");
    }
  }
}

// The folders the capture writes into, made by one helper.
TEST_F(EventLog, TheCaptureFoldersAreMadeByOneHelper) {
  auto root = ensure_veziz_avovaz_dirs(data_.path());
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(*root, data_ / "memory/.veziz-avovaz");
  for (const char* sub : {"", "assets", "thumbs", "events"}) {
    struct stat st {};
    ASSERT_EQ(::stat((*root / sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;  // private to the user
  }
  ASSERT_TRUE(write_file_atomic(data_ / "blocked", "x").ok());
  auto blocked = ensure_veziz_avovaz_dirs(data_ / "blocked");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("Failed to create Veziz Avovaz directory: ", 0), 0u) << blocked.error();
}

TEST(ActivityKeys, ConversationAndActivityKeys) {
  FocusInfo f;
  f.app_name = "WeChat";
  f.window_title = "Ann";
  EXPECT_EQ(chat_app_conversation_key(f), "WeChat:Ann");
  f.window_title = "   ";
  EXPECT_EQ(chat_app_conversation_key(f), "WeChat:wechat-window");
  f.window_title.reset();
  f.app_bundle_id = "com.tencent.xin";
  EXPECT_EQ(chat_app_conversation_key(f), "com.tencent.xin:wechat-window");

  struct Case {
    std::string app;
    std::optional<std::string> conversation;
    std::string key;
  };
  for (const auto& c : std::vector<Case>{{"   ", std::nullopt, "unknown-app"},
                                         {" WeChat ", std::nullopt, "WeChat"},
                                         {"x", "WeChat:Ann: two", "WeChat"},
                                         {"x", "  Slack  ", "Slack"},
                                         {"Mail", "  :chat", "Mail"},
                                         {"Mail", "   ", "Mail"}}) {
    VezizAvovazEvent e;
    e.app = c.app;
    e.conversation_key = c.conversation;
    EXPECT_EQ(activity_key_of_event(e), c.key) << c.app;
  }
}

TEST(ActivityKeys, SegmentsSplitOnApplicationAndGaps) {
  auto ev = [](std::string id, std::string app, int64_t ts, VezizAvovazTrigger t = VezizAvovazTrigger::click) {
    VezizAvovazEvent e;
    e.id = std::move(id);
    e.app = std::move(app);
    e.timestamp_ms = ts;
    e.trigger = t;
    return e;
  };
  using T = VezizAvovazTrigger;
  // Handed over out of order; equal times keep their order. 180,000 ms
  // joins, 180,001 does not; a focus change needs less than 30,000 ms.
  auto segments = episode_activity_segments(
      {ev("c", "A", 180'000), ev("a", "A", 0), ev("d", "A", 360'001), ev("e", "B", 360'002), ev("f", "A", 360'003),
       ev("g", "A", 390'003, T::window_focus), ev("h", "A", 420'003, T::window_focus), ev("i", "A", 450'003, T::click),
       ev("b", "A", 0)});
  std::vector<std::vector<std::string>> got;
  for (const auto& s : segments) {
    std::vector<std::string> ids;
    for (const auto& e : s.events) ids.push_back(e.id);
    got.push_back(ids);
  }
  const std::vector<std::vector<std::string>> want = {{"h", "i"}, {"g"}, {"f"}, {"e"}, {"d"}, {"a", "b", "c"}};
  EXPECT_EQ(got, want);
  ASSERT_EQ(segments.size(), 6u);
  EXPECT_EQ(segments.back().id, "A:0");
  EXPECT_EQ(segments.back().end_ms, 180'000);
  EXPECT_TRUE(episode_activity_segments({}).empty());
  auto joined = episode_activity_segments({ev("x", "A", 0), ev("y", "A", 29'999, T::window_focus)});
  EXPECT_EQ(joined.size(), 1u);
}

platform::RgbaImage frame(uint32_t w, uint32_t h, uint8_t v) {
  return platform::RgbaImage{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, v)};
}

TEST(FrameComparison, ScoresAndHashes) {
  FrameComparer c;
  auto first = frame_changed(c, frame(8, 8, 0), 0.99);
  EXPECT_EQ(first.score, 1.0);
  EXPECT_TRUE(first.changed);
  auto same = frame_changed(c, frame(8, 8, 0), 0.0);
  EXPECT_EQ(same.score, 0.0);
  EXPECT_FALSE(same.changed);
  // Every byte (alpha too) moves by 51 of 255: a score of exactly 0.2.
  auto brighter = frame_changed(c, frame(8, 8, 51), 0.2);
  EXPECT_DOUBLE_EQ(brighter.score, 0.2);
  EXPECT_FALSE(brighter.changed);  // equal to the threshold is no change
  auto resized = frame_changed(c, frame(12, 8, 51), 1.0);
  EXPECT_EQ(resized.score, 1.0);
  EXPECT_TRUE(resized.changed);
  EXPECT_EQ(c.last_width, 3u);

  // 3 x 3 becomes 1 x 1; the hash is SipHash-1-3 (zero key) over LE64(4)
  // and the four bytes (values from an independent implementation).
  platform::RgbaImage tiny{3, 3, {}};
  for (int i = 0; i < 9; ++i) tiny.pixels.insert(tiny.pixels.end(), {1, 2, 3, 4});
  FrameComparer d;
  EXPECT_EQ(frame_changed(d, tiny, 0.0).hash, 8226327026237989679ull);
  EXPECT_EQ(d.last_width, 1u);
  EXPECT_EQ(d.last_height, 1u);
  const std::vector<uint8_t> four = {10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255};
  EXPECT_EQ(frame_hash_of(four), 12512486249940538941ull);
}

TEST(FrameComparison, StoreKeysAndEviction) {
  FrameComparerStore store;
  EXPECT_TRUE(store.get("  ", frame(4, 4, 1), 0.5).changed);
  EXPECT_FALSE(store.get("__unknown__", frame(4, 4, 1), 0.5).changed);  // the same comparer
  for (int i = 0; i < 255; ++i) store.get("k" + std::to_string(i), frame(4, 4, 1), 0.5);
  EXPECT_EQ(store.size(), 256u);
  store.get("__unknown__", frame(4, 4, 1), 0.5);  // now the most recent
  store.get("new", frame(4, 4, 1), 0.5);          // evicts k0, the least recent
  EXPECT_EQ(store.size(), 256u);
  EXPECT_FALSE(store.contains("k0"));
  EXPECT_TRUE(store.contains(""));
  EXPECT_TRUE(store.contains("k1"));
  store.clear();
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.get("k1", frame(4, 4, 1), 0.5).score, 1.0);
}

}  // namespace
}  // namespace dovize::veziz_avovaz
