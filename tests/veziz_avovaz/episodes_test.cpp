// Episodes: the boundary rule and the exact day-log lines and current.json it
// leaves, the update payloads, closing and learning states, the writers under
// concurrency; the queries: migration of older data, listing, views,
// deletion and the learning event objects. Run with TZ=Asia/Shanghai.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "core/atomic_file.hpp"
#include "core/cancel.hpp"
#include "core/json/record.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/episodes/episode_queries.hpp"
#include "veziz_avovaz/episodes/episode_store.hpp"
#include "veziz_avovaz/keys.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace fs = std::filesystem;
using Trigger = VezizAvovazTrigger;

constexpr int64_t T = 1772330400000;  // 2026-03-01 10:00 in Shanghai

VezizAvovazEvent ev(std::string id, int64_t ts, std::string app = "Lark", Trigger trigger = Trigger::click,
                    std::optional<std::string> conversation = std::nullopt) {
  VezizAvovazEvent e;
  e.id = std::move(id);
  e.timestamp_ms = ts;
  e.trigger = trigger;
  e.app = std::move(app);
  e.conversation_key = std::move(conversation);
  e.screenshot_path = "memory/.veziz-avovaz/assets/" + e.id + ".jpg";
  e.thumb_path = "memory/.veziz-avovaz/thumbs/" + e.id + ".jpg";
  e.width = 10;
  e.height = 10;
  e.file_size = 1;
  return e;
}

std::string slurp(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : "<missing>";
}

StoredEpisode stored(std::string id, int64_t start, std::vector<std::string> events, std::string status,
                     std::optional<std::string> reason = std::nullopt) {
  StoredEpisode e;
  e.id = std::move(id);
  e.activity_key = e.app = e.id.substr(0, e.id.find(':'));
  e.start_ms = e.end_ms = start;
  e.event_ids = std::move(events);
  e.status = std::move(status);
  e.closed_reason = std::move(reason);
  return e;
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(write_file_atomic(p, text));
}

class Episodes : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path(); }
  fs::path eps() const { return episodes_dir(data()); }
  fs::path current() const { return eps() / "current.json"; }
  RecordedEpisodeEvent record(const VezizAvovazEvent& e) {
    auto r = record_episode_event(data(), e);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : RecordedEpisodeEvent{};
  }
  std::vector<StoredEpisode> logs() {
    auto r = load_episode_logs(data());
    EXPECT_TRUE(r);
    return r ? *r : std::vector<StoredEpisode>{};
  }
  testing::TempDir dir_;
};

TEST_F(Episodes, FirstCaptureEverWritesTheDayLogAndCurrentExactly) {
  auto r = record(ev("e1", T));
  const std::string line = R"({"id":"Lark:1772330400000","activity_key":"Lark","app":"Lark","start_ms":1772330400000,)"
                           R"("end_ms":1772330400000,"event_ids":["e1"],"status":"open"})";
  EXPECT_EQ(slurp(eps() / "2026-03-01.jsonl"), line + "\n");
  EXPECT_EQ(slurp(current()), line);
  EXPECT_FALSE(r.closed_episode);
  EXPECT_EQ(r.episode.id, "Lark:1772330400000");
  EXPECT_EQ(episode_event_update_json(r),
            R"({"kind":"event","episode_id":"Lark:1772330400000","activity_key":"Lark","app":"Lark",)"
            R"("start_ms":1772330400000,"end_ms":1772330400000,"event_ids":["e1"],"status":"open","event":)" +
                veziz_avovaz_event_to_json(ev("e1", T)) + "}");
}

TEST_F(Episodes, BoundaryRule) {
  struct Case {
    const char* name;
    VezizAvovazEvent next;
    bool closes;
  } cases[] = {
      {"gap of exactly three minutes", ev("n", T + 180000), false},
      {"one millisecond more", ev("n", T + 180001), true},
      {"focus after 29999 ms", ev("n", T + 29999, "Lark", Trigger::window_focus), false},
      {"focus after 30000 ms", ev("n", T + 30000, "Lark", Trigger::window_focus), true},
      {"another application after 1 ms", ev("n", T + 1, "Code"), true},
      {"conversation key of the same app", ev("n", T + 1, " Lark ", Trigger::click, "Lark:Alice"), false},
      {"conversation key naming another activity", ev("n", T + 1, "Lark", Trigger::click, "Mail:Bob"), true},
      {"an older event", ev("n", T - 500000), false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ASSERT_TRUE(record_episode_event(dir.path(), ev("first", T)));
    auto r = record_episode_event(dir.path(), c.next);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->closed_episode.has_value(), c.closes) << c.name;
    if (c.closes) {
      EXPECT_EQ(*r->closed_episode, (ClosedEpisode{"Lark:1772330400000", "closed", "boundary", T})) << c.name;
      EXPECT_EQ(r->episode.id, activity_key_of_event(c.next) + ":" + std::to_string(c.next.timestamp_ms)) << c.name;
      EXPECT_EQ(r->episode.event_ids, std::vector<std::string>{"n"}) << c.name;
      auto stored = load_episode_logs(dir.path());
      ASSERT_TRUE(stored);
      ASSERT_EQ(stored->size(), 2u) << c.name;
    } else {
      EXPECT_EQ(r->episode.id, "Lark:1772330400000") << c.name;
      EXPECT_EQ(r->episode.event_ids, (std::vector<std::string>{"first", "n"})) << c.name;
      // The end follows the event, also backwards.
      EXPECT_EQ(r->episode.end_ms, c.next.timestamp_ms) << c.name;
    }
  }
}

TEST_F(Episodes, TheSameEventTwiceIsListedOnceAndSetsTheEndAgain) {
  record(ev("e1", T));
  record(ev("e2", T + 10));
  auto r = record(ev("e1", T + 20));
  EXPECT_EQ(r.episode.event_ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(r.episode.end_ms, T + 20);
}

TEST_F(Episodes, TheClosedEpisodeInTheUpdateAndTheLogs) {
  record(ev("e1", T));
  auto r = record(ev("e2", T + 1, "Code"));
  const std::string payload = episode_event_update_json(r);
  EXPECT_NE(payload.find(R"(,"closed_episode":{"id":"Lark:1772330400000","status":"closed",)"
                         R"("closed_reason":"boundary","end_ms":1772330400000}})"),
            std::string::npos)
      << payload;
  EXPECT_EQ(slurp(eps() / "2026-03-01.jsonl"),
            R"({"id":"Lark:1772330400000","activity_key":"Lark","app":"Lark","start_ms":1772330400000,)"
            R"("end_ms":1772330400000,"event_ids":["e1"],"status":"closed","closed_reason":"boundary"})"
            "\n"
            R"({"id":"Code:1772330400001","activity_key":"Code","app":"Code","start_ms":1772330400001,)"
            R"("end_ms":1772330400001,"event_ids":["e2"],"status":"open"})"
            "\n");
}

TEST_F(Episodes, CurrentFileDecidesOverTheLogs) {
  // A closed episode in current.json is still continued.
  put(eps() / "2026-03-01.jsonl", "");
  put(current(), R"({"id":"Lark:1","activity_key":"Lark","app":"Lark","start_ms":)" + std::to_string(T) +
                     R"(,"end_ms":)" + std::to_string(T) + R"(,"event_ids":["old"],"status":"closed"})");
  auto r = record(ev("e1", T + 5));
  EXPECT_EQ(r.episode.id, "Lark:1");
  EXPECT_EQ(r.episode.event_ids, (std::vector<std::string>{"old", "e1"}));
  EXPECT_FALSE(r.closed_episode);
}

TEST_F(Episodes, WithoutCurrentTheLaterOpenEpisodeOfEqualEndContinues) {
  put(eps() / "2026-03-01.jsonl",
      R"({"id":"Lark:a","activity_key":"Lark","app":"Lark","start_ms":1772330400000,"end_ms":1772330401000,"event_ids":["a"],"status":"open"})"
      "\n"
      R"({"id":"Lark:b","activity_key":"Lark","app":"Lark","start_ms":1772330400000,"end_ms":1772330401000,"event_ids":["b"],"status":"open"})"
      "\n");
  auto r = record(ev("e1", T + 2000));
  EXPECT_EQ(r.episode.id, "Lark:b");
  EXPECT_EQ(slurp(current()).find(R"("id":"Lark:b")"), 1u);
}

// Each line of a day log is read on its own: blank lines are nothing, and a
// line that holds no episode is skipped while every other episode is read
// and recording goes on. The day log that is rewritten next keeps the
// damaged one aside first.
TEST_F(Episodes, ABadLineCostsThatLineOnlyAndIsKeptAsideBeforeARewrite) {
  put(eps() / "2026-03-01.jsonl", "\n   \n\r\n");
  record(ev("e1", T));
  EXPECT_EQ(logs().size(), 1u);

  std::string random(512, '\0');
  uint32_t x = 7;
  for (auto& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  std::erase(random, '\n');
  const std::vector<std::pair<const char*, std::string>> damages = {
      {"cut short", "{\"id\":"},
      {"zeros", std::string(300, '\0')},
      {"random bytes", random},
      {"wrongly shaped", "{\"id\":5}"},
      {"an array of another shape", "[1,2,3]"},
      {"deeply nested", std::string(5000, '[') + std::string(5000, ']')},
      {"cut inside a character", "{\"id\":\"\xE4\xBD"},
      {"a long line", "{\"id\":\"" + std::string(8u << 20, 'a')},
      {"an episode past the longest line",
       json::to_text(stored("Long:3", T - 86'300'000, {std::string(17u << 20, 'l')}, "closed"))},
  };
  const std::string good_a = json::to_text(stored("A:1", T - 86'400'000, {"a"}, "closed"));
  const std::string good_b = json::to_text(stored("B:2", T - 86'000'000, {"b"}, "closed"));
  int n = 0;
  for (const auto& [name, bad] : damages) {
    SCOPED_TRACE(name);
    const std::string damaged = good_a + "\n" + bad + "\n" + good_b + "\n" + bad;
    put(eps() / "2026-02-28.jsonl", damaged);
    auto loaded = load_episode_logs(data());
    ASSERT_TRUE(loaded) << loaded.error();
    std::set<std::string> ids;
    for (const auto& e : *loaded) ids.insert(e.id);
    EXPECT_EQ(ids, (std::set<std::string>{"A:1", "B:2", "Lark:1772330400000"}));
    auto listed = list_episodes_answer_text(data(), 0, kUnlimitedRead);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_NE(listed->find("\"id\":\"B:2\""), std::string::npos);
    // Recording goes on beside the damaged log, and leaves it as it was.
    ++n;
    record(ev("e" + std::to_string(n), T + n));
    EXPECT_TRUE(slurp(eps() / "2026-02-28.jsonl") == damaged);
    // The damaged day's next change keeps what it held beside the store.
    ASSERT_TRUE(set_episode_learning_state(data(), "A:1", "learning", std::nullopt, std::nullopt));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(eps()))
      if (e.path().filename().string().starts_with("2026-02-28.jsonl.broken-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(slurp(aside[0]) == damaged);
    EXPECT_EQ(slurp(eps() / "2026-02-28.jsonl"),
              json::to_text(stored("A:1", T - 86'400'000, {"a"}, "learning")) + "\n" + good_b + "\n");
    fs::remove(aside[0]);
  }
}

TEST_F(Episodes, AnEpisodeCrossingMidnightStaysInItsStartDay) {
  const int64_t before = 1772380740000;  // 23:59:00
  record(ev("e1", before));
  record(ev("e2", before + 90000));  // 00:00:30 the next day
  EXPECT_FALSE(fs::exists(eps() / "2026-03-02.jsonl"));
  auto day = read_episode_log_file(eps() / "2026-03-01.jsonl");
  ASSERT_TRUE(day);
  ASSERT_EQ(day->size(), 1u);
  EXPECT_EQ((*day)[0].end_ms, before + 90000);
  EXPECT_EQ(local_day_of_ms(before + 90000), "2026-03-02");
}

TEST_F(Episodes, ClosingAndLearningStates) {
  record(ev("e1", T));
  const std::string id = "Lark:1772330400000";
  ASSERT_TRUE(close_episode(data(), id, "manual_learning"));
  EXPECT_FALSE(fs::exists(current()));
  ASSERT_TRUE(close_episode(data(), id, "closure"));  // already closed: only the reason changes
  ASSERT_TRUE(set_episode_learning_state(data(), id, "learning", std::string("run-1"), std::nullopt));
  ASSERT_TRUE(set_episode_learning_state(data(), id, "completed", std::nullopt, std::string("recall://summary/x.md")));
  auto all = logs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "completed");
  EXPECT_EQ(all[0].closed_reason, "closure");
  EXPECT_EQ(all[0].run_id, "run-1");
  EXPECT_EQ(all[0].summary_uri, "recall://summary/x.md");

  // Unknown ids write nothing.
  const std::string before = slurp(eps() / "2026-03-01.jsonl");
  ASSERT_TRUE(close_episode(data(), "nope", "closure"));
  ASSERT_TRUE(set_episode_learning_state(data(), "nope", "failed", std::nullopt, std::nullopt));
  EXPECT_EQ(slurp(eps() / "2026-03-01.jsonl"), before);

  // Back to open: current.json is derived again.
  ASSERT_TRUE(set_episode_learning_state(data(), id, "open", std::nullopt, std::nullopt));
  EXPECT_TRUE(fs::exists(current()));
}

// The listing's answer text is the array of the views' JSON, as the value
// tree of each view writes it, before and after the stores change.
TEST_F(Episodes, TheListAnswerIsTheViewsTreeForm) {
  auto check = [&](size_t limit) {
    auto views = list_episodes(data(), limit, kUnlimitedRead);
    ASSERT_TRUE(views) << views.error();
    nlohmann::ordered_json tree = nlohmann::ordered_json::array();
    for (const auto& v : *views) tree.push_back(nlohmann::ordered_json::parse(episode_view_json(v)));
    auto text = list_episodes_answer_text(data(), limit, kUnlimitedRead);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, tree.dump()) << limit;
  };
  auto score = [](VezizAvovazEvent e, double d) {
    e.diff_score = d;
    return e;
  };
  auto both = [&](const VezizAvovazEvent& e) {
    ASSERT_TRUE(append_event(data(), e));
    record(e);
  };
  both(score(ev("a1", T), 0.00005));
  both(ev("a2", T + 1000, "Lark", Trigger::click, std::string("c\"1\u0001")));
  both(score(ev("b1", T + 2000, "Code"), 1e-7));
  both(ev("b1", T + 3000, "Code"));  // the same id again
  for (size_t limit : {0, 1, 2, 500}) check(limit);
  both(ev("c1", T + 4000, "Code"));
  ASSERT_TRUE(close_episode(data(), "Code:" + std::to_string(T + 2000), "manual"));
  for (size_t limit : {0, 1, 2}) check(limit);
}

TEST(EpisodeWriters, ConcurrentWritersLoseNothing) {
  // Every write is flushed to disk; a memory-backed folder keeps the 800 of
  // them quick where there is one.
  std::optional<testing::ScopedEnv> in_memory;
  if (fs::is_directory("/dev/shm")) in_memory.emplace("TMPDIR", "/dev/shm");
  testing::TempDir dir;
  const fs::path data = dir.path();
  std::atomic<int64_t> clock{T};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const int64_t ts = clock.fetch_add(1);
        const std::string app = (i % 25 == 0) ? "App" + std::to_string(t) : "Shared";
        auto r = record_episode_event(data, ev("t" + std::to_string(t) + "-" + std::to_string(i), ts, app));
        ASSERT_TRUE(r) << r.error();
        if (i % 20 == 5) {
          ASSERT_TRUE(set_episode_learning_state(data, r->episode.id, "learning", std::nullopt, std::nullopt));
        } else if (i % 20 == 15) {
          ASSERT_TRUE(close_episode(data, r->episode.id, "closure"));
        }
      }
    });
  for (auto& th : threads) th.join();
  auto stored = load_episode_logs(data);
  ASSERT_TRUE(stored);
  std::multiset<std::string> seen;
  for (const auto& e : *stored) seen.insert(e.event_ids.begin(), e.event_ids.end());
  EXPECT_EQ(seen.size(), 800u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 800u);
}

// ---- queries ------------------------------------------------------------------------

class EpisodeQueries : public Episodes {
 protected:
  void copy_fixture(const char* name) {
    const fs::path src = fs::path(std::getenv("DOVIZE_SOURCE_DIR")) / "tests/fixtures/veziz_avovaz" / name;
    fs::copy(src, data(), fs::copy_options::recursive);
  }
  void add_events(const std::vector<VezizAvovazEvent>& events) {
    for (const auto& e : events) ASSERT_TRUE(append_event(data(), e));
  }
};

TEST_F(EpisodeQueries, LegacyDataIsMigratedOnce) {
  copy_fixture("legacy");
  auto loaded = load_episodes(data());
  ASSERT_TRUE(loaded) << loaded.error();
  const std::string expected =
      R"({"id":"Lark:1772330400000","activity_key":"Lark","app":"Lark","start_ms":1772330400000,)"
      R"("end_ms":1772330402000,"event_ids":["e1","e2","e3"],"status":"completed",)"
      R"("closed_reason":"legacy_learning_artifact","run_id":"run-1","summary_uri":"recall://summary/lark-1.md"})"
      "\n"
      R"({"id":"Lark:1772330403000","activity_key":"Lark","app":"Lark","start_ms":1772330403000,)"
      R"("end_ms":1772330404000,"event_ids":["e4","e5"],"status":"closed","closed_reason":"legacy_backfill"})"
      "\n"
      R"({"id":"Code:1772330405000","activity_key":"Code","app":"Code","start_ms":1772330405000,)"
      R"("end_ms":1772330405000,"event_ids":["e6"],"status":"closed","closed_reason":"legacy_backfill"})"
      "\n";
  EXPECT_EQ(slurp(eps() / "2026-03-01.jsonl"), expected);
  EXPECT_EQ(slurp(eps() / ".legacy-migrated.json"), "{\"version\":1}\n");
  EXPECT_FALSE(fs::exists(current()));
  ASSERT_EQ(loaded->size(), 3u);

  // Once: a second load changes nothing, even after the day log is emptied.
  auto again = load_episodes(data());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
  put(eps() / "2026-03-01.jsonl", "");
  auto after = load_episodes(data());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(EpisodeQueries, WithTheMarkerNothingIsMigrated) {
  copy_fixture("legacy");
  put(eps() / ".legacy-migrated.json", "{\"version\":1}\n");
  auto loaded = load_episodes(data());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(fs::exists(eps() / "2026-03-01.jsonl"));
}

TEST_F(EpisodeQueries, MigrationNeverClaimsStoredEventsAndTakesAllWithoutALimit) {
  copy_fixture("legacy");
  put(data() / "memory/.veziz-avovaz/agent/runs/lark-1.json", R"({"run_id":"r","input_stats":{"events_total":0}})");
  put(eps() / "2026-03-01.jsonl",
      R"({"id":"Lark:x","activity_key":"Lark","app":"Lark","start_ms":1772330400000,"end_ms":1772330400000,"event_ids":["e2"],"status":"closed"})"
      "\n");
  auto loaded = load_episodes(data());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].id, "Lark:x");
  EXPECT_EQ((*loaded)[1].event_ids, (std::vector<std::string>{"e1", "e3", "e4", "e5"}));
  EXPECT_EQ((*loaded)[1].status, "completed");
  EXPECT_EQ((*loaded)[1].run_id, "r");
}

TEST_F(EpisodeQueries, NothingAtAllWritesOnlyTheMarker) {
  auto loaded = load_episodes(data());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  EXPECT_TRUE(fs::exists(eps() / ".legacy-migrated.json"));
}

TEST_F(EpisodeQueries, ListingKeepsTheLatestEnds) {
  std::vector<StoredEpisode> all;
  for (int i = 0; i < 500; ++i) {
    StoredEpisode e;
    e.id = "A:" + std::to_string(i);
    e.activity_key = "A";
    e.app = "A";
    e.start_ms = T + i * 1000;
    e.end_ms = T + ((i * 7919) % 500) * 1000 + 500;  // ends in a shuffled order
    e.status = "closed";
    all.push_back(e);
  }
  ASSERT_TRUE(rewrite_episode_logs(data(), all));
  put(eps() / ".legacy-migrated.json", "{\"version\":1}\n");
  auto listed = list_episodes(data(), 200, kUnlimitedRead);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 200u);
  for (size_t i = 0; i < listed->size(); ++i) EXPECT_EQ((*listed)[i].end_ms, T + (499 - int64_t(i)) * 1000 + 500);
  auto every = list_episodes(data(), 0, kUnlimitedRead);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), 500u);
}

TEST_F(EpisodeQueries, ViewsResolveEventsAndWidenTheirTimes) {
  add_events({ev("b", T + 50), ev("a", T + 50), ev("c", T - 10)});
  StoredEpisode e{
      "Lark:1",    "Lark", "Lark", T, T + 20, {"b", "gone", "c", "a"}, "learning", std::nullopt, std::string("run-1"),
      std::nullopt};
  ASSERT_TRUE(upsert_episode(data(), e));
  auto found = find_recall_episode(data(), "Lark:1", kUnlimitedRead);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  const EpisodeView& v = **found;
  EXPECT_EQ(v.event_ids, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(v.start_ms, T - 10);
  EXPECT_EQ(v.end_ms, T + 50);
  EXPECT_EQ(
      episode_snapshot_update_json(v),
      R"({"kind":"snapshot","episode":{"id":"Lark:1","activity_key":"Lark","app":"Lark","start_ms":1772330399990,)"
      R"("end_ms":1772330400050,"event_ids":["c","a","b"],"events":[)" +
          veziz_avovaz_event_to_json(ev("c", T - 10)) + "," + veziz_avovaz_event_to_json(ev("a", T + 50)) + "," +
          veziz_avovaz_event_to_json(ev("b", T + 50)) + R"(],"status":"learning","run_id":"run-1"}})");

  // No event found: the stored ids and times stay.
  EpisodeView bare = episode_view(StoredEpisode{"x", "k", "a", 5, 6, {"gone"}, "closed"}, {});
  EXPECT_EQ(bare.event_ids, std::vector<std::string>{"gone"});
  EXPECT_EQ(bare.start_ms, 5);
  EXPECT_EQ(bare.end_ms, 6);
  auto missing = find_recall_episode(data(), "nope", kUnlimitedRead);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(EpisodeQueries, DeletingTheOpenEpisodeDerivesCurrentAgain) {
  record(ev("e1", T));
  record(ev("e2", T + 1, "Code"));  // closes Lark, opens Code
  ASSERT_TRUE(set_episode_learning_state(data(), "Lark:1772330400000", "open", std::nullopt, std::nullopt));
  auto removed = delete_episode(data(), "Code:1772330400001");
  ASSERT_TRUE(removed);
  ASSERT_TRUE(*removed);
  EXPECT_EQ((*removed)->id, "Code:1772330400001");
  EXPECT_EQ(slurp(current()).find(R"("id":"Lark:1772330400000")"), 1u);
  ASSERT_TRUE(delete_episode(data(), "Lark:1772330400000"));
  EXPECT_FALSE(fs::exists(current()));
  auto none = delete_episode(data(), "Lark:1772330400000");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Deleting an episode with its captures: its events leave the day log with
// their pictures, the learning files under its id go, the episode leaves its
// log, and current.json follows; other episodes and events stay as they were.
std::vector<std::string> g_removed_learning_files;
Status note_learning_files(const fs::path&, std::string_view id) {
  g_removed_learning_files.emplace_back(id);
  return {};
}

TEST_F(EpisodeQueries, DeletingAnEpisodeWithItsCaptures) {
  g_removed_learning_files.clear();
  set_segment_files_remover(&note_learning_files);
  const auto events = {ev("e1", T), ev("e2", T + 1000), ev("c1", T + 2000, "Code")};
  for (const auto& e : events) {
    ASSERT_TRUE(append_event(data(), e));
    put(data() / e.screenshot_path, "jpg");
    put(data() / e.thumb_path, "jpg");
    record(e);
  }
  const fs::path day = day_events_path(data(), T);
  const std::string code_line = veziz_avovaz_event_to_json(ev("c1", T + 2000, "Code")) + "\n";
  const std::string open_before = slurp(current());

  ASSERT_TRUE(delete_episode_with_events(data(), "Lark:1772330400000"));
  EXPECT_EQ(slurp(day), code_line);
  for (const char* gone : {"e1", "e2"}) {
    EXPECT_FALSE(fs::exists(data() / ev(gone, T).screenshot_path)) << gone;
    EXPECT_FALSE(fs::exists(data() / ev(gone, T).thumb_path)) << gone;
  }
  EXPECT_TRUE(fs::exists(data() / ev("c1", T).screenshot_path));
  EXPECT_EQ(g_removed_learning_files, std::vector<std::string>{"Lark:1772330400000"});
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].id, "Code:1772330402000");
  EXPECT_EQ(slurp(current()), open_before);  // the open episode was not the one deleted

  // An unknown id succeeds and writes nothing.
  const std::string episodes_before = slurp(eps() / "2026-03-01.jsonl");
  ASSERT_TRUE(delete_episode_with_events(data(), "Lark:1772330400000"));
  EXPECT_EQ(slurp(eps() / "2026-03-01.jsonl"), episodes_before);
  EXPECT_EQ(slurp(day), code_line);

  // The open episode: current.json goes with it.
  ASSERT_TRUE(delete_episode_with_events(data(), "Code:1772330402000"));
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(slurp(day), "");
  set_segment_files_remover(nullptr);
}

// An event whose picture cannot be removed stops the deletion: the error
// comes back and the episode stays listed.
TEST_F(EpisodeQueries, AFailedEventDeletionKeepsTheEpisode) {
  VezizAvovazEvent bad = ev("e1", T);
  bad.screenshot_path = "memory/.veziz-avovaz/../../outside.jpg";
  ASSERT_TRUE(append_event(data(), bad));
  record(bad);
  auto status = delete_episode_with_events(data(), "Lark:1772330400000");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "Removed 1 activity event(s); could not delete memory/.veziz-avovaz/../../outside.jpg "
            "(Invalid Veziz Avovaz path)");
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].id, "Lark:1772330400000");
  EXPECT_TRUE(fs::exists(current()));
}

// A deletion rewrites only the day log that changes; a day log that cannot
// be replaced fails the deletion before any capture is touched, with every
// episode and event as it was.
TEST_F(EpisodeQueries, ADeletionRewritesOnlyItsDayAndAFailedOneChangesNothing) {
  const int64_t day = 86'400'000;
  for (int d = 0; d < 3; ++d)
    for (int k = 0; k < 2; ++k) {
      const auto e = ev("d" + std::to_string(d) + "k" + std::to_string(k), T + d * day + k * 1000, k ? "Code" : "Lark");
      ASSERT_TRUE(append_event(data(), e));
      record(e);
    }
  auto files = [&] {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    for (const auto& e : fs::recursive_directory_iterator(data()))
      if (e.is_regular_file())  // current.json is written again as it stands
        out[fs::relative(e.path(), data()).string()] = {
            slurp(e.path()), e.path().filename() == "current.json" ? fs::file_time_type{} : e.last_write_time()};
    return out;
  };
  ASSERT_TRUE(load_episodes(data()));  // the marker written
  const auto before = files();

  // The day's replacement cannot be written: a folder holds its place.
  put(eps() / ".2026-03-02.jsonl.staged" / "x", "x");
  auto failed = delete_episode_with_events(data(), "Lark:1772416800000");
  ASSERT_FALSE(failed);
  auto after_failure = files();
  after_failure.erase("memory/.veziz-avovaz/episodes/.2026-03-02.jsonl.staged/x");
  EXPECT_EQ(after_failure, before);
  fs::remove_all(eps() / ".2026-03-02.jsonl.staged");

  ASSERT_TRUE(delete_episode_with_events(data(), "Lark:1772416800000"));
  const auto after = files();
  for (const auto& [path, kept] : before) {
    const bool of_the_day = path.ends_with("2026-03-02.jsonl") || path.find("d1k0") != std::string::npos;
    if (of_the_day) continue;
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path;
    EXPECT_EQ(it->second, kept) << path << " was rewritten";
  }
  EXPECT_EQ(slurp(eps() / "2026-03-02.jsonl"),
            json::to_text(stored("Code:1772416801000", T + day + 1000, {"d1k1"}, "closed", "boundary")) + "\n");
  EXPECT_EQ(logs().size(), 5u);
  for (const auto& e : fs::directory_iterator(eps()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".staged")) << e.path();
}

// The store's replacement of its logs: a day that loses its last episode
// loses its log only after the others are in place, a log of another name
// hands its episodes to their start days, and what a killed change left
// staged is cleared by the next one.
TEST_F(Episodes, RewritingMovesEpisodesToTheirDaysAndClearsWhatWasLeftStaged) {
  const StoredEpisode a = stored("A:1", T, {"a"}, "closed");
  const StoredEpisode b = stored("B:2", T + 86'400'000, {"b"}, "open");
  put(eps() / "old-name.jsonl", json::to_text(a) + "\n" + json::to_text(b) + "\n");
  put(eps() / ".2026-03-05.jsonl.staged", "left by a killed change");
  ASSERT_TRUE(rewrite_episode_logs(data(), {a, b}));
  EXPECT_FALSE(fs::exists(eps() / "old-name.jsonl"));
  EXPECT_FALSE(fs::exists(eps() / ".2026-03-05.jsonl.staged"));
  EXPECT_EQ(slurp(eps() / "2026-03-01.jsonl"), json::to_text(a) + "\n");
  EXPECT_EQ(slurp(eps() / "2026-03-02.jsonl"), json::to_text(b) + "\n");
  EXPECT_EQ(slurp(current()), json::to_text(b));
  ASSERT_TRUE(rewrite_episode_logs(data(), {a}));
  EXPECT_FALSE(fs::exists(eps() / "2026-03-02.jsonl"));
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_EQ(logs(), std::vector<StoredEpisode>{a});
}

// A rewrite stopped while it stages leaves what it staged, and the next one
// goes on from there: a staged log of the bytes it would write is put in
// place as it is (the very file), any other is written anew.
TEST_F(Episodes, ARewriteStoppedWhileStagingGoesOnFromWhatItStaged) {
  const StoredEpisode a = stored("A:1", T, {"a"}, "closed");
  const StoredEpisode b = stored("B:2", T + 86'400'000, {"b"}, "closed");
  CancelToken stop;
  stop.cancel();
  auto stopped = rewrite_episode_logs(data(), {a, b}, &stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kChangeStopped);
  EXPECT_TRUE(logs().empty());
  // What a stopped change staged: one day as this one writes it, one not.
  put(eps() / ".2026-03-01.jsonl.staged", json::to_text(a) + "\n");
  put(eps() / ".2026-03-02.jsonl.staged", "from another change\n");
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t staged = inode(eps() / ".2026-03-01.jsonl.staged");
  ASSERT_TRUE(rewrite_episode_logs(data(), {a, b}));
  EXPECT_EQ(inode(eps() / "2026-03-01.jsonl"), staged);
  EXPECT_EQ(slurp(eps() / "2026-03-01.jsonl"), json::to_text(a) + "\n");
  EXPECT_EQ(slurp(eps() / "2026-03-02.jsonl"), json::to_text(b) + "\n");
  auto kept = logs();  // in listing order
  std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  EXPECT_EQ(kept, (std::vector<StoredEpisode>{a, b}));
  for (const auto& e : fs::directory_iterator(eps()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".staged")) << e.path();
}

// A migration cut short once it had put some logs in place goes on from
// there: the episode of a learning summary stored already keeps its
// captures, and every other capture lands in one episode, as a whole
// migration puts them.
TEST_F(EpisodeQueries, AMigrationThatPutSomeLogsInPlaceFinishesAsAWholeOne) {
  copy_fixture("legacy");
  const auto whole = load_episodes(data());
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->size(), 3u);
  ASSERT_EQ((*whole)[0].closed_reason, "legacy_learning_artifact");
  const std::string day_log = slurp(eps() / "2026-03-01.jsonl");
  fs::remove_all(data() / "memory");
  forget_kept_event_logs();
  forget_kept_episode_logs();
  copy_fixture("legacy");
  put(eps() / "2026-03-01.jsonl", json::to_text((*whole)[0]) + "\n");
  const auto resumed = load_episodes(data());
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(*resumed, *whole);
  EXPECT_EQ(slurp(eps() / "2026-03-01.jsonl"), day_log);
}

// A listing with a limit reads only what it shows (the lines of the latest
// ends, the events of their days) and answers what the whole listing's first
// entries are, byte for byte, in the order of every stored episode sorted
// (stably) by end, latest first: ties of end across logs,
// a late end in an old log, a damaged line, an event logged on a day its
// episode does not span, and a log line in another form.
TEST_F(EpisodeQueries, AListingWithALimitAnswersTheWholeListingsFirstEntries) {
  const int64_t day = 86'400'000;
  std::map<std::string, std::string> logs;
  auto add = [&](const StoredEpisode& e) { logs[local_day_of_ms(e.start_ms)] += json::to_text(e) + "\n"; };
  int n = 0;
  for (int d = 0; d < 5; ++d)
    for (int k = 0; k < 6; ++k) {
      const int64_t at = T + d * day + k * 60'000;
      std::vector<std::string> ids;
      for (int i = 0; i < 2; ++i) {
        const auto e = ev("v" + std::to_string(n++), at + i * 1000, k % 2 ? "Code" : "Lark");
        ASSERT_TRUE(append_event(data(), e));
        ids.push_back(e.id);
      }
      StoredEpisode ep = stored((k % 2 ? "Code:" : "Lark:") + std::to_string(at), at, ids, "closed", "boundary");
      ep.end_ms = at + 1000;
      if (k == 5) ep.end_ms = T + 4 * day;  // equal ends on every day
      add(ep);
    }
  // A late end in the oldest log, naming an event logged two days later;
  // one naming an event logged before it began, and one no log holds.
  for (const auto& e : {ev("stray", T + 2 * day + 5), ev("early", T - 5 * day)}) ASSERT_TRUE(append_event(data(), e));
  StoredEpisode late = stored("Late:1", T - 3 * day, {"stray"}, "open");
  late.end_ms = T + 9 * day;
  add(late);
  StoredEpisode lost = stored("Lost:2", T + day, {"early", "gone"}, "closed");
  lost.end_ms = T + 4 * day - 1;
  add(lost);
  logs[local_day_of_ms(T)] += "{\"id\":\"cut\",\"end_ms\":99999999999999,\n";
  logs[local_day_of_ms(T + day)] += std::string("{\"id\":\"not UTF-8 \xFF\",") +
                                    R"("activity_key":"B","app":"B","start_ms":1,)" +
                                    R"("end_ms":99999999999998,"event_ids":[],"status":"closed"})" + "\n";
  for (const auto& [name, text] : logs) put(eps() / (name + ".jsonl"), text);
  put(eps() / ".legacy-migrated.json", "{\"version\":1}\n");

  auto compare = [&](size_t limit) {
    SCOPED_TRACE(limit);
    auto limited = list_episodes_answer_text(data(), limit, kUnlimitedRead);
    auto whole = list_episodes_answer_text(data(), 0, kUnlimitedRead);
    ASSERT_TRUE(limited && whole);
    auto a = nlohmann::ordered_json::parse(*limited), b = nlohmann::ordered_json::parse(*whole);
    ASSERT_EQ(a.size(), std::min(limit, b.size()));
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].dump(), b[i].dump()) << i;
    auto every = load_episodes(data());
    ASSERT_TRUE(every);
    std::stable_sort(every->begin(), every->end(), [](const auto& x, const auto& y) { return x.end_ms > y.end_ms; });
    ASSERT_EQ(b.size(), every->size());
    for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i]["id"], (*every)[i].id) << i;
    auto views = list_episodes(data(), limit, kUnlimitedRead);
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(episode_view_json((*views)[i]), a[i].dump()) << i;
  };
  for (size_t limit : {1u, 3u, 6u, 7u, 12u, 40u}) compare(limit);
  // A line in the array form: its end is the parser's to read.
  put(eps() / (local_day_of_ms(T + day) + ".jsonl"),
      logs[local_day_of_ms(T + day)] +
          R"(["Array:1","Array","Array",1772330400000,1799999999999,["v0"],"closed",null,null,null])" + "\n");
  for (size_t limit : {1u, 5u}) compare(limit);
  auto first = list_episodes_answer_text(data(), 1, kUnlimitedRead);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("\"id\":\"Array:1\""), 2u);
}

TEST(LearningEventValues, KeysInOrderAndNulls) {
  auto e = ev("e1", T, "Lark", Trigger::voice_assistant_paste);
  e.capture_role = "draft";
  e.draft_related = true;
  auto f = ev("e2", T + 1, "Mail", Trigger::window_focus, "Mail:Bob");
  f.window = "Inbox";
  EXPECT_EQ(learning_event_values({e, f}).dump(),
            R"([{"app":"Lark","capture_role":"draft","conversation_key":null,"draft_related":true,"id":"e1",)"
            R"("timestamp_ms":1772330400000,"trigger":"VoiceAssistantPaste","window":null},)"
            R"({"app":"Mail","capture_role":"","conversation_key":"Mail:Bob","draft_related":false,"id":"e2",)"
            R"("timestamp_ms":1772330400001,"trigger":"WindowFocus","window":"Inbox"}])");
}

TEST(StoredEpisodeCodec, SharedWithTheAgentRecords) {
  const std::string line =
      R"({"id":"k:1","activity_key":"k","app":"a","start_ms":1,"end_ms":2,"event_ids":["x"],"status":"open","run_id":"r"})";
  auto ours = json::from_text<StoredEpisode>(line);
  auto theirs = json::from_text<veziz_avovaz::StoredEpisode>(line);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*ours, *theirs);
  EXPECT_EQ(json::to_text(*ours), line);
  auto array = json::from_text<StoredEpisode>(R"(["k:1","k","a",1,2,["x"],"open",null,"r"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(json::to_text(*array), line);
}

}  // namespace
}  // namespace dovize::veziz_avovaz
