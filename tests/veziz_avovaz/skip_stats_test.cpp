// Skip statistics: the summary line, when counts are flushed, the day file's
// merge, order and exact form, and counts kept in memory when a flush fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/skip_stats.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using T = VezizAvovazTrigger;
using R = CaptureSkipReason;

class SkipStats : public ::testing::Test {
 protected:
  SkipStats() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  std::string day() const { return day_key_for_timestamp(clock_.unix_millis()); }
  fs::path file() const { return data_ / "memory/.veziz-avovaz/skip-stats" / (day() + ".json"); }
  DataDirResolver resolver() {
    return [this]() -> Result<fs::path> { return data_.path(); };
  }

  FakeClock clock_;
  testing::TempDir data_;
  CaptureSkipCounters counters_;
};

TEST_F(SkipStats, FirstSkipLogsTheSummaryAndTheTwentyFifthFlushes) {
  {
    log::ScopedCapture logs;
    flush_skip_stats(counters_, T::click, R::low_diff, resolver(), clock_);
    EXPECT_TRUE(logs.contains("[VezizAvovaz] capture skip stats after Click: Click/low_diff=1"));
  }
  EXPECT_FALSE(fs::exists(file()));
  for (int i = 0; i < 23; ++i) flush_skip_stats(counters_, T::click, R::low_diff, resolver(), clock_);
  EXPECT_FALSE(fs::exists(file()));
  flush_skip_stats(counters_, T::enter_send, R::duplicate_frame, resolver(), clock_);  // the 25th
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(read_file(file()).value(), "{\n  \"date\": \"" + day() +
                                           "\",\n  \"entries\": [\n    {\n      \"trigger\": \"enter_send\",\n"
                                           "      \"reason\": \"duplicate_frame\",\n      \"count\": 1\n    },\n"
                                           "    {\n      \"trigger\": \"click\",\n      \"reason\": \"low_diff\",\n"
                                           "      \"count\": 24\n    }\n  ]\n}");
  EXPECT_TRUE(counters_.pending.empty());
  EXPECT_EQ(counters_.summary.at({T::click, R::low_diff}), 24u);
}

TEST_F(SkipStats, A60SecondPauseFlushesAtTheNextSkip) {
  for (int i = 0; i < 24; ++i) flush_skip_stats(counters_, T::scroll_stop, R::tiny_frame, resolver(), clock_);
  EXPECT_FALSE(fs::exists(file()));
  clock_.advance(59s);
  flush_skip_stats(counters_, T::scroll_stop, R::tiny_frame, resolver(), clock_);  // 25th: flush by count
  ASSERT_TRUE(fs::exists(file()));
  fs::remove(file());
  flush_skip_stats(counters_, T::scroll_stop, R::tiny_frame, resolver(), clock_);
  clock_.advance(60s);
  EXPECT_FALSE(fs::exists(file()));
  flush_skip_stats(counters_, T::scroll_stop, R::tiny_frame, resolver(), clock_);
  auto stats = read_skip_stats(data_.path(), day());
  ASSERT_TRUE(stats.ok());
  ASSERT_EQ(stats->entries.size(), 1u);
  EXPECT_EQ(stats->entries[0].count, 2u);
}

TEST_F(SkipStats, MergeTrimsSortsAndKeepsTheDayOfTheFlush) {
  fs::create_directories(file().parent_path());
  ASSERT_TRUE(write_file_atomic(file(), R"({"entries":[{"count":2,"reason":"low_diff","trigger":"click"}],)"
                                        R"("date":"1999-01-01","extra":1})")
                  .ok());
  ASSERT_TRUE(write_skip_stats(data_.path(), clock_.unix_millis(),
                               {{T::click, "  low_diff ", 3},
                                {T::click, "duplicate_frame", 1},
                                {T::window_focus, "non_target_app", 0},
                                {T::idle, "   ", 4},
                                {T::window_focus, "disabled", 1}})
                  .ok());
  auto stats = read_skip_stats(data_.path(), day());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->date, day());
  const std::vector<VezizAvovazSkipStatEntry> want = {
      {T::window_focus, "disabled", 1}, {T::click, "duplicate_frame", 1}, {T::click, "low_diff", 5}};
  EXPECT_EQ(stats->entries, want);
  EXPECT_TRUE(write_skip_stats(data_.path(), clock_.unix_millis(), {}).ok());
}

TEST_F(SkipStats, AFailedFlushKeepsTheCountsForTheNextOne) {
  fs::create_directories(file().parent_path());
  ASSERT_TRUE(write_file_atomic(file(), R"({"date":"x","entries":[{"trigger":"nope","reason":"a","count":1}]})").ok());
  log::ScopedCapture logs;
  for (int i = 0; i < 25; ++i) flush_skip_stats(counters_, T::click, R::low_diff, resolver(), clock_);
  EXPECT_TRUE(logs.contains("[VezizAvovaz] failed to write skip stats: "));
  EXPECT_EQ(counters_.pending.at({T::click, R::low_diff}), 25u);

  ASSERT_TRUE(write_file_atomic(file(), R"(["x",[]])").ok());  // the array form reads
  flush_skip_stats(counters_, T::click, R::low_diff, resolver(), clock_);
  auto stats = read_skip_stats(data_.path(), day());
  ASSERT_TRUE(stats.ok()) << stats.error();
  ASSERT_EQ(stats->entries.size(), 1u);
  EXPECT_EQ(stats->entries[0].count, 26u);

  DataDirResolver broken = []() -> Result<fs::path> { return err("no home"); };
  CaptureSkipCounters c;
  for (int i = 0; i < 25; ++i) flush_skip_stats(c, T::idle, R::disabled, broken, clock_);
  EXPECT_TRUE(logs.contains("[VezizAvovaz] failed to flush skip stats: no home"));
  EXPECT_EQ(c.pending.at({T::idle, R::disabled}), 25u);

  requeue_skip_entries(c, {{T::idle, "not_a_reason", 7}, {T::idle, "disabled", 2}});
  EXPECT_EQ(c.pending.at({T::idle, R::disabled}), 27u);
}

}  // namespace
}  // namespace dovize::veziz_avovaz
