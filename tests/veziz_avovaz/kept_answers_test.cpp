// The answers of the event list, the statistics and the episode list, which
// come from kept day logs read newest first, against a reading of every day
// log whole: events across midnight and across time zones, ties inside a log
// and between logs, lines out of time order, damaged and torn lines, and
// day logs changed between calls (lines added, rewritten in place with their
// times put back, replaced, removed, added); and a launch's first answers
// through the day-log indexes, against the logs changed behind them and the
// indexes damaged; and what a read limited to what is at hand answers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/read_budget.hpp"
#include "core/atomic_file.hpp"
#include "core/local_date.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/activity_folder.hpp"
#include "veziz_avovaz/day_log_index.hpp"
#include "veziz_avovaz/episodes/episode_queries.hpp"
#include "veziz_avovaz/episodes/episode_store.hpp"
#include "veziz_avovaz/event_log.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace fs = std::filesystem;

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

// Every stored event in listing and line order, each day log read whole.
std::vector<VezizAvovazEvent> every_event(const fs::path& data) {
  std::vector<VezizAvovazEvent> all;
  const fs::path dir = data / "memory/.veziz-avovaz/events";
  if (!fs::exists(dir)) return all;
  const auto files = list_day_logs(dir);
  EXPECT_TRUE(files.ok());
  for (const auto& f : files.value()) {
    auto part = read_event_file(f);
    EXPECT_TRUE(part.ok()) << f << ": " << part.error();
    if (part) all.insert(all.end(), part->begin(), part->end());
  }
  return all;
}

std::string tree_text(const VezizAvovazEvent& e) {
  return nlohmann::ordered_json::parse(veziz_avovaz_event_to_json(e)).dump();
}

// The event list as a stable sort by time of every event, in tree form.
std::string whole_event_list(const fs::path& data, size_t limit) {
  auto all = every_event(data);
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_ms > b.timestamp_ms; });
  if (limit != 0 && limit < all.size()) all.resize(limit);
  std::string out = "[";
  for (size_t i = 0; i < all.size(); ++i) out += (i ? "," : "") + tree_text(all[i]);
  return out + "]";
}

// The episode list with an index of every event (of events sharing an id,
// the one the newest-first list gives last), in tree form.
std::string whole_episode_list(const fs::path& data, size_t limit) {
  auto episodes = load_episodes(data).value();
  std::stable_sort(episodes.begin(), episodes.end(), [](const auto& a, const auto& b) { return a.end_ms > b.end_ms; });
  if (limit != 0 && limit < episodes.size()) episodes.resize(limit);
  EventIndex index;
  for (const auto& e : every_event(data)) {
    auto [it, fresh] = index.try_emplace(e.id, e);
    if (!fresh && e.timestamp_ms <= it->second.timestamp_ms) it->second = e;
  }
  std::string out = "[";
  for (size_t i = 0; i < episodes.size(); ++i)
    out += (i ? "," : "") + episode_view_json(episode_view(episodes[i], index));
  return out + "]";
}

class KeptAnswers : public ::testing::Test {
 protected:
  VezizAvovazEvent event(std::string id, int64_t ts, std::optional<double> score = std::nullopt) {
    VezizAvovazEvent e;
    e.id = std::move(id);
    e.timestamp_ms = ts;
    e.app = ts % 2 ? "WeChat" : "Lark";
    e.screenshot_path = "memory/.veziz-avovaz/assets/" + e.id + ".jpg";
    e.thumb_path = "memory/.veziz-avovaz/thumbs/" + e.id + ".jpg";
    e.file_size = static_cast<uint64_t>(ts % 1000) + 1;
    e.diff_score = score;
    return e;
  }
  void append(const VezizAvovazEvent& e) { ASSERT_TRUE(append_event(data_.path(), e).ok()); }
  void append_raw(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << bytes;
  }
  fs::path events_dir() const { return data_.path() / "memory/.veziz-avovaz/events"; }

  // Every answer against the whole reading, at every limit that cuts
  // somewhere interesting, twice (the second from what was kept).
  void expect_same_answers(const std::string& when) {
    SCOPED_TRACE(when);
    for (int round = 0; round < 2; ++round)
      for (size_t limit : {0, 1, 2, 3, 4, 5, 6, 8, 11, 15, 200}) {
        auto listed = recent_events_answer_text(data_.path(), limit, kUnlimitedRead);
        ASSERT_TRUE(listed.ok()) << listed.error();
        EXPECT_EQ(*listed, whole_event_list(data_.path(), limit)) << "limit " << limit;
      }
    const auto all = every_event(data_.path());
    for (const std::string& day :
         std::vector<std::string>{today_, "2023-11-14", "2023-11-15", "2023-11-16", "2030-01-01"}) {
      auto totals = count_events(data_.path(), day, kUnlimitedRead);
      ASSERT_TRUE(totals.ok()) << totals.error();
      EventTotals want;
      for (const auto& e : all) {
        ++want.events;
        want.bytes += e.file_size;
        if (day_key_for_timestamp(e.timestamp_ms) == day) ++want.on_day;
      }
      EXPECT_EQ(totals->events, want.events) << day;
      EXPECT_EQ(totals->on_day, want.on_day) << day;
      EXPECT_EQ(totals->bytes, want.bytes) << day;
    }
    for (size_t limit : {0, 1, 2, 500}) {
      auto listed = list_episodes_answer_text(data_.path(), limit, kUnlimitedRead);
      ASSERT_TRUE(listed.ok()) << listed.error();
      EXPECT_EQ(*listed, whole_episode_list(data_.path(), limit)) << "episodes, limit " << limit;
    }
  }

  ZoneScope zone_{"Asia/Shanghai"};
  testing::TempDir data_;
  const std::string today_ = local_date_text(SystemClock::instance().unix_millis());
};

TEST_F(KeptAnswers, TheNewestFirstReadingAnswersAsTheWholeReadingDid) {
  // 2023-11-14 23:59:59.999 and 2023-11-15 00:00:00.000 in Shanghai.
  const int64_t midnight = 1699977600000, day = 86'400'000;
  append(event("before-midnight", midnight - 1, 0.00005));
  append(event("at-midnight", midnight, 0.5));
  // Ties inside a day log, and lines out of time order.
  for (const auto& [id, ts] : std::vector<std::pair<std::string, int64_t>>{{"t1", midnight + 5000},
                                                                           {"t2", midnight + 5000},
                                                                           {"late", midnight + 9000},
                                                                           {"early", midnight + 1000},
                                                                           {"t3", midnight + 5000},
                                                                           {"t4", midnight + 9000}})
    append(event(id, ts, 1e-7));
  // A day log torn in its last line, and one with a damaged line between
  // events.
  append(event("old-a", midnight - day - 1000));
  append_raw(events_dir() / "2023-11-13.jsonl", R"({"id":"cut","window":"\xE4\xBD)");
  append(event("n1", midnight + day + 100));
  append_raw(events_dir() / "2023-11-16.jsonl", "not an event\n{}\n\n");
  append(event("n2", midnight + day + 50));
  // Captured where it was still the day before, listed in Shanghai.
  {
    ZoneScope west("America/Los_Angeles");
    append(event("west", midnight + day + 75));
  }
  // A log that is not named by a date, with an event tied to one of a
  // dated log and an id seen elsewhere: the listing order decides.
  ASSERT_TRUE(write_file_atomic(events_dir() / "imported.jsonl",
                                veziz_avovaz_event_to_json(event("t1", midnight + 5000)) + "\n" +
                                    veziz_avovaz_event_to_json(event("x", midnight + 9000)) + "\n")
                  .ok());
  // The episodes of that data, migrated once, and one stored episode that
  // names an event twice, one that is not there and one of another day.
  StoredEpisode stored;
  stored.id = "WeChat:1";
  stored.activity_key = "WeChat";
  stored.app = "WeChat";
  stored.start_ms = midnight;
  stored.end_ms = midnight + 2 * day;
  stored.event_ids = {"t1", "missing", "n2", "t1"};
  stored.status = "closed";
  ASSERT_TRUE(load_episodes(data_.path()).ok());
  ASSERT_TRUE(upsert_episode(data_.path(), stored).ok());
  expect_same_answers("as written");

  // Lines added to a kept log, one of them with a time before its others.
  append(event("n3", midnight + day + 200));
  append(event("n0", midnight + day + 10));
  expect_same_answers("lines added to the newest log");
  append(event("old-b", midnight - day - 500));  // after the torn line, on a line of its own
  append(event("t5", midnight + 5000));
  expect_same_answers("lines added to older logs");

  // A log rewritten in place with the same size and its times put back.
  const fs::path file = events_dir() / "2023-11-15.jsonl";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string text = read_file(file).value();
  text.replace(text.find("\"id\":\"t2\""), 9, "\"id\":\"t9\"");
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  expect_same_answers("a log rewritten in place");

  // Grown after a change before the bytes read last time.
  text = read_file(file).value();
  text.replace(text.find("\"id\":\"t9\""), 9, "\"id\":\"t8\"");
  text += veziz_avovaz_event_to_json(event("t6", midnight + 9000)) + "\n";
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
  expect_same_answers("a log changed and grown");

  ASSERT_TRUE(delete_events_by_ids(data_.path(), {"late", "n3"}, "").ok());
  expect_same_answers("events deleted");
  fs::remove(events_dir() / "2023-11-16.jsonl");
  expect_same_answers("a log removed");
  append(event("future", midnight + 400 * day));
  append(event("now", SystemClock::instance().unix_millis()));
  expect_same_answers("logs added");
}

// A day log that cannot be read is the answer, whether or not it holds the
// newest events; the statistics say so too.
TEST_F(KeptAnswers, AnUnreadableLogIsTheAnswer) {
  const int64_t t0 = 1699977600000, day = 86'400'000;
  for (int i = 0; i < 5; ++i) append(event("e" + std::to_string(i), t0 + i * day));
  ASSERT_TRUE(recent_events_answer_text(data_.path(), 1, kUnlimitedRead).ok());
  for (const char* name : {"2023-11-10.jsonl", "2099-01-01.jsonl"}) {
    SCOPED_TRACE(name);
    fs::create_directory(events_dir() / name);
    auto listed = recent_events_answer_text(data_.path(), 1, kUnlimitedRead);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), read_file(events_dir() / name).error());
    EXPECT_FALSE(count_events(data_.path(), today_, kUnlimitedRead).ok());
    fs::remove(events_dir() / name);
    EXPECT_EQ(*recent_events_answer_text(data_.path(), 1, kUnlimitedRead), whole_event_list(data_.path(), 1));
  }
}

// What a change behind the indexes does to the files.
struct Behind {
  const char* what;
  void (*change)(const fs::path& events, const fs::path& episodes);
  // Whether the logs are as they were, so that a refresh writes the indexes
  // as they stood before the change.
  bool logs_kept = false;
};

void rewrite_same_size(const fs::path& file, const std::string& from, const std::string& to) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string text = read_file(file).value();
  ASSERT_NE(text.find(from), std::string::npos) << file;
  text.replace(text.find(from), from.size(), to);
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

void damage(const fs::path& file, size_t at_permille) {
  std::string text = read_file(file).value();
  text[text.size() * at_permille / 1000] ^= 0x20;
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
}

// One byte of each index changed, `at_permille` into the file (its last
// line, with the file's checksum, is at the end).
template <size_t at_permille>
void damage_both(const fs::path& events, const fs::path& episodes) {
  damage(events / kLineIndexName, at_permille);
  damage(episodes / kLineIndexName, at_permille);
}

const Behind kBehind[] = {
    {"nothing changed", [](const fs::path&, const fs::path&) {}},
    {"an event log rewritten in place, same size and times",
     [](const fs::path& events, const fs::path&) {
       rewrite_same_size(events / "2023-11-15.jsonl", "\"b2\"", "\"b7\"");
     }},
    {"lines added to an event log",
     [](const fs::path& events, const fs::path&) {
       std::ofstream(events / "2023-11-15.jsonl", std::ios::binary | std::ios::app)
           << R"({"id":"b8","timestamp_ms":1699977609000,"trigger":"click","app":"Lark","screenshot_path":"","thumb_path":"","width":0,"height":0,"file_size":9,"draft_related":false})"
           << "\n";
     }},
    {"an event log replaced by another of the same size",
     [](const fs::path& events, const fs::path&) {
       std::string text = read_file(events / "2023-11-14.jsonl").value();
       text.replace(text.find("\"a1\""), 4, "\"a9\"");
       ASSERT_TRUE(write_file_atomic(events / "2023-11-14.jsonl", text).ok());
     }},
    {"an episode log rewritten in place, same size and times",
     [](const fs::path&, const fs::path& episodes) {
       const auto files = list_day_logs(episodes).value();
       for (const auto& f : files)
         if (read_file(f).value().find("\"closed\"") != std::string::npos)
           rewrite_same_size(f, "\"closed\"", "\"clozed\"");
     }},
    {"both indexes, a byte changed in the first line", damage_both<0>, true},
    {"both indexes, a byte changed a third in", damage_both<333>, true},
    {"both indexes, a byte changed in the middle", damage_both<500>, true},
    {"both indexes, a byte changed near the end of the lines", damage_both<850>, true},
    {"both indexes, a byte changed in the checksum line", damage_both<985>, true},
    {"both indexes, a byte changed at the very end", damage_both<999>, true},
    {"the event index damaged in its lines",
     [](const fs::path& events, const fs::path&) { damage(events / kLineIndexName, 900); }},
    {"the event index damaged in its heads",
     [](const fs::path& events, const fs::path&) { damage(events / kLineIndexName, 20); }},
    {"the episode index damaged",
     [](const fs::path&, const fs::path& episodes) { damage(episodes / kLineIndexName, 700); }},
    {"both indexes cut short by a killed write",
     [](const fs::path& events, const fs::path& episodes) {
       for (const fs::path& dir : {events, episodes}) {
         std::string text = read_file(dir / kLineIndexName).value();
         { std::ofstream(dir / kLineIndexName, std::ios::binary | std::ios::trunc) << text.substr(0, text.size() / 2); }
         std::ofstream(dir / ".day-logs.AbC123.tmp", std::ios::binary) << text.substr(0, 100);
       }
     }},
    {"the event index replaced by a link",
     [](const fs::path& events, const fs::path&) {
       fs::rename(events / kLineIndexName, events / "elsewhere");
       fs::create_symlink("elsewhere", events / kLineIndexName);
     }},
    {"the episode index replaced by a named pipe no one writes",
     [](const fs::path&, const fs::path& episodes) {
       fs::remove(episodes / kLineIndexName);
       ASSERT_EQ(::mkfifo((episodes / kLineIndexName).c_str(), 0600), 0);
     }},
};

// A launch answers through the indexes only what they describe: whatever
// changed behind them, or whatever became of them, its first answers (and
// its later ones) are those of the whole reading.
TEST_F(KeptAnswers, ALaunchTakesFromTheIndexesOnlyWhatTheyDescribe) {
  const int64_t t0 = 1699977600000, day = 86'400'000;
  for (const auto& c : kBehind) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_.path() / "memory");
    forget_kept_event_logs();
    forget_kept_episode_logs();
    int n = 0;
    for (const char* id : {"a1", "a2", "a3"}) append(event(id, t0 - day + 1000 * ++n, 0.25));
    for (const char* id : {"b1", "b2", "b3", "b4"}) append(event(id, t0 + 1000 * ++n, 0.00005));
    append(event("b2", t0 + 500));  // an id stored twice, older the second time
    append(event("c1", t0 + day + 77));
    ASSERT_TRUE(load_episodes(data_.path()).ok());
    // The refresh leaves out what changed within the last moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(refresh_event_index(data_.path()).ok());
    ASSERT_TRUE(refresh_episode_index(data_.path()).ok());
    const fs::path episodes = episodes_dir(data_.path());
    for (const fs::path& dir : {events_dir(), episodes}) {
      ASSERT_TRUE(fs::is_regular_file(dir / kLineIndexName)) << dir;
      EXPECT_EQ(fs::status(dir / kLineIndexName).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    const std::string events_index = read_file(events_dir() / kLineIndexName).value();
    const std::string episodes_index = read_file(episodes / kLineIndexName).value();
    c.change(events_dir(), episodes);
    forget_kept_event_logs();
    forget_kept_episode_logs();
    // One episode as the page asks for it first, then every answer.
    auto stored = load_episodes(data_.path()).value();
    ASSERT_FALSE(stored.empty());
    forget_kept_episode_logs();
    EventIndex index;
    for (const auto& e : every_event(data_.path())) {
      auto [it, fresh] = index.try_emplace(e.id, e);
      if (!fresh && e.timestamp_ms <= it->second.timestamp_ms) it->second = e;
    }
    for (const auto& e : {stored.front(), stored.back()}) {
      auto found = find_recall_episode(data_.path(), e.id, kUnlimitedRead);
      ASSERT_TRUE(found.ok()) << found.error();
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ(episode_view_json(**found), episode_view_json(episode_view(e, index)));
    }
    EXPECT_FALSE(find_recall_episode(data_.path(), "no such episode", kUnlimitedRead).value().has_value());
    forget_kept_event_logs();
    forget_kept_episode_logs();
    expect_same_answers(c.what);
    if (c.logs_kept) {
      // A doubted index is written anew.
      ASSERT_TRUE(refresh_event_index(data_.path()).ok());
      ASSERT_TRUE(refresh_episode_index(data_.path()).ok());
      EXPECT_EQ(read_file(events_dir() / kLineIndexName).value(), events_index);
      EXPECT_EQ(read_file(episodes / kLineIndexName).value(), episodes_index);
    }
  }
}

// Each line of a log is a record: its id, and its place for a time.
void read_id_lines(const fs::path&, std::string_view text, size_t from,
                   const std::function<void(const LineFacts&)>& take) {
  for (size_t nl = text.find('\n', from); nl != std::string_view::npos; from = nl + 1, nl = text.find('\n', from)) {
    LineFacts f;
    f.id = text.substr(from, nl - from);
    f.time_ms = static_cast<int64_t>(from);
    f.size = 1;
    f.offset = from;
    f.length = nl - from;
    take(f);
  }
}

// The threads of a process share the version of an index they opened, and
// only while its file has the stamp it had then, settled.
TEST_F(KeptAnswers, AnOpenedIndexIsSharedWhileItsFileHasItsStamp) {
  const fs::path dir = data_.path() / "logs";
  fs::create_directories(dir);
  { std::ofstream(dir / "2023-11-14.jsonl", std::ios::binary) << "a1\na2\na3\n"; }
  const auto form = line_index_form("test.day-logs.index", "s1\n", read_id_lines);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(refresh_line_index(dir, form, read_id_lines).ok());
  // Just written: read again by each opener.
  const auto fresh = LineIndex::open(dir, form);
  ASSERT_TRUE(fresh);
  EXPECT_NE(LineIndex::open(dir, form), fresh);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto kept = LineIndex::open(dir, form);
  ASSERT_TRUE(kept);
  std::shared_ptr<const LineIndex> opened[4];
  {
    std::vector<std::jthread> threads;
    for (auto& o : opened) threads.emplace_back([&o, &dir, &form] { o = LineIndex::open(dir, form); });
  }
  for (const auto& o : opened) EXPECT_EQ(o, kept);
  // Another form is not served that version.
  EXPECT_FALSE(LineIndex::open(dir, line_index_form("other.day-logs.index", "s1\n", read_id_lines)));
  // A byte changed in place, size and times kept: the change time is
  // another, so the file is read again, and doubted.
  const auto again = LineIndex::open(dir, form);
  ASSERT_TRUE(again);
  EXPECT_EQ(LineIndex::open(dir, form), again);
  rewrite_same_size(dir / kLineIndexName, " a2\n", " a7\n");
  EXPECT_FALSE(LineIndex::open(dir, form));
  // What a holder has stays the version it opened.
  const IndexedLog* log = kept->find("2023-11-14.jsonl");
  ASSERT_TRUE(log);
  const IndexedLines* lines = kept->lines(*log);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->lines.size(), 3u);
  EXPECT_EQ(lines->lines[1].id, "a2");
}

// A log changed within the last moment is left to a later refresh, or,
// for the last refresh of a run, waited for until it settles and taken in;
// one that does not settle within that wait is left out all the same.
TEST_F(KeptAnswers, ALogJustChangedIsLeftForALaterRefreshOrWaitedFor) {
  const fs::path dir = data_.path() / "logs";
  fs::create_directories(dir);
  const fs::path log = dir / "2023-11-14.jsonl";
  const auto form = line_index_form("test.day-logs.index", "s1\n", read_id_lines);
  const struct {
    const char* what;
    bool changes_on;  // its time a minute ahead: it settles only then
    UnsettledLogs unsettled;
    bool indexed;
  } cases[] = {
      {"left for later", true, UnsettledLogs::left_for_later, false},
      {"waited for", false, UnsettledLogs::waited_for, true},
      {"waited for in vain", true, UnsettledLogs::waited_for, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(log, std::ios::binary | std::ios::trunc) << "a1\n" << c.what << "\n"; }
    if (c.changes_on) {
      struct timespec ahead[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), ahead, 0), 0);
    }
    ASSERT_TRUE(refresh_line_index(dir, form, read_id_lines, c.unsettled).ok());
    const auto index = LineIndex::open(dir, form);
    ASSERT_TRUE(index);
    const IndexedLog* entry = index->find(log.filename().string());
    ASSERT_EQ(entry != nullptr, c.indexed);
    if (entry) {
      EXPECT_EQ(index->lines(*entry)->lines.back().id, c.what);
    }
  }
}

// A read limited to what is at hand (the window's thread) answers what the
// whole reading answers or refuses, never anything else: with the indexes in
// place it refuses until a reading opened them (each is read and checked
// whole), and then answers a launch's first calls; without them it refuses
// until a reading kept the logs, and then answers, lines added since
// included.
TEST_F(KeptAnswers, WhatIsAtHandAnswersAsTheWholeReadingOrRefuses) {
  const int64_t t0 = 1699977600000, day = 86'400'000;
  int n = 0;
  for (int d = 0; d < 3; ++d)
    for (int k = 0; k < 4; ++k) append(event("e" + std::to_string(++n), t0 + d * day + 1000 * k, 0.25));
  ASSERT_TRUE(load_episodes(data_.path()).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(refresh_event_index(data_.path()).ok());
  ASSERT_TRUE(refresh_episode_index(data_.path()).ok());
  const auto stored = load_episodes(data_.path()).value();
  ASSERT_FALSE(stored.empty());
  EventIndex index;
  for (const auto& e : every_event(data_.path())) {
    auto [it, fresh] = index.try_emplace(e.id, e);
    if (!fresh && e.timestamp_ms <= it->second.timestamp_ms) it->second = e;
  }
  // Every answer at hand; false when the scope refused. An answer given is
  // the whole reading's (read outside the scope, where nothing is limited),
  // and a failure is the refusal.
  const auto at_hand = [&](const std::string& when) {
    SCOPED_TRACE(when);
    bool refused = false;
    Result<std::string> events = err(""), episodes = err("");
    Result<EventTotals> totals = err("");
    Result<std::optional<EpisodeView>> found = err("");
    {
      ReadBudget budget;
      events = recent_events_answer_text(data_.path(), 200, &budget);
      totals = count_events(data_.path(), today_, &budget);
      episodes = list_episodes_answer_text(data_.path(), 500, &budget);
      found = find_recall_episode(data_.path(), stored.back().id, &budget);
      refused = budget.refused();
    }
    const auto failure = [](const auto& r) { return r.ok() ? std::string() : r.error(); };
    for (const std::string& failed : {failure(events), failure(totals), failure(episodes), failure(found)})
      if (!failed.empty()) {
        EXPECT_TRUE(refused);
        EXPECT_EQ(failed, ReadBudget::kRefusal);
      }
    if (refused) return false;
    EXPECT_EQ(events.value(), whole_event_list(data_.path(), 200));
    EXPECT_EQ(totals->events, every_event(data_.path()).size());
    EXPECT_EQ(episodes.value(), whole_episode_list(data_.path(), 500));
    EXPECT_TRUE(found->has_value());
    if (found->has_value()) {
      EXPECT_EQ(episode_view_json(**found), episode_view_json(episode_view(stored.back(), index)));
    }
    return true;
  };
  forget_kept_event_logs();
  forget_kept_episode_logs();
  EXPECT_FALSE(at_hand("a launch with the indexes in place, none opened yet"));
  // An unknown episode opens both indexes and reads no log.
  ASSERT_FALSE(find_recall_episode(data_.path(), "no such episode", kUnlimitedRead).value().has_value());
  EXPECT_TRUE(at_hand("the indexes opened"));

  for (const fs::path& dir : {events_dir(), episodes_dir(data_.path())}) fs::remove(dir / kLineIndexName);
  forget_kept_event_logs();
  forget_kept_episode_logs();
  EXPECT_FALSE(at_hand("a launch without the indexes"));
  expect_same_answers("the whole readings that keep the logs");
  ASSERT_TRUE(find_recall_episode(data_.path(), stored.back().id, kUnlimitedRead).ok());
  EXPECT_TRUE(at_hand("the logs kept"));
  append(event("e-new", t0 + 2 * day + 9000, 0.5));
  EXPECT_TRUE(at_hand("a line added to a kept log"));
}

// A read at hand takes only a few lines where they lie (kFewPieces in all):
// a launch's first list or lookup that needs more refuses, and once a
// reading took them, answers as the whole reading does. A lookup by id in
// logs kept whole is at hand at once: each holds its lines by id.
TEST_F(KeptAnswers, WhatIsAtHandReadsOnlyAFewLines) {
  const int64_t t0 = 1699977600000;
  const size_t many = ReadBudget::kFewPieces + 44;
  // Every event its own episode: the application changes at each capture
  // (odd and even times).
  for (size_t k = 0; k < many; ++k) append(event("e" + std::to_string(k), t0 + 1001 * static_cast<int64_t>(k), 0.25));
  ASSERT_TRUE(load_episodes(data_.path()).ok());
  ASSERT_GT(load_episodes(data_.path()).value().size(), ReadBudget::kFewPieces);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(refresh_event_index(data_.path()).ok());
  ASSERT_TRUE(refresh_episode_index(data_.path()).ok());
  const auto stored = load_episodes(data_.path()).value();
  EventIndex index;
  for (const auto& e : every_event(data_.path())) index.try_emplace(e.id, e);
  // A launch whose indexes are opened, no log's lines read.
  const auto fresh_launch = [&] {
    forget_kept_event_logs();
    forget_kept_episode_logs();
    ASSERT_FALSE(find_recall_episode(data_.path(), "no such episode", kUnlimitedRead).value().has_value());
  };
  const auto lookup = [&](const StoredEpisode& e, ReadBudget* budget) -> Result<std::string> {
    DOVIZE_TRY_ASSIGN(auto found, find_recall_episode(data_.path(), e.id, budget));
    if (!found) return err("not found");
    return episode_view_json(*found);
  };
  struct Case {
    std::string what;
    std::function<Result<std::string>(ReadBudget*)> answer;
    std::function<std::string()> whole;
    bool first_at_hand;
    std::function<void()> before = [] {};
  };
  const std::vector<Case> cases = {
      {"the event list of a few", [&](ReadBudget* b) { return recent_events_answer_text(data_.path(), 200, b); },
       [&] { return whole_event_list(data_.path(), 200); }, true},
      {"the event list of many", [&](ReadBudget* b) { return recent_events_answer_text(data_.path(), many, b); },
       [&] { return whole_event_list(data_.path(), many); }, false},
      {"the episode list of many", [&](ReadBudget* b) { return list_episodes_answer_text(data_.path(), 500, b); },
       [&] { return whole_episode_list(data_.path(), 500); }, false},
      // Each kept log holds its lines by id from its reading on.
      {"an episode once every event is kept", [&](ReadBudget* b) { return lookup(stored.back(), b); },
       [&] { return episode_view_json(episode_view(stored.back(), index)); }, true,
       [&] { ASSERT_TRUE(recent_events_answer_text(data_.path(), 0, kUnlimitedRead).ok()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_launch();
    c.before();
    for (const bool first : {true, false}) {
      Result<std::string> answer = err("");
      bool refused = false;
      {
        ReadBudget budget;
        answer = c.answer(&budget);
        refused = budget.refused();
      }
      if (first && !c.first_at_hand) {
        EXPECT_TRUE(refused);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), ReadBudget::kRefusal);
        // Where it may wait, the same call reads them.
        auto read = c.answer(nullptr);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(*read, c.whole());
        continue;
      }
      EXPECT_FALSE(refused) << (first ? "first" : "again");
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(*answer, c.whole());
    }
  }
}

}  // namespace
}  // namespace dovize::veziz_avovaz
