// Recording one capture into the episode store when it already holds 1,000
// episodes spread over 30 day logs: every capture reads all logs and
// rewrites one day log and current.json (goal: a small share of the 500 ms
// capture tick).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "veziz_avovaz/episodes/episode_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dovize;
using namespace dovize::veziz_avovaz;

// Fills a temporary folder with closed episodes, then times record_episode_event on it, one new
// capture per iteration. Seeding runs before the state loop, so its cost stays out of the figure.
// The folder is not reset between iterations, so each call works on what the earlier ones left,
// and BenchDir removes it when the benchmark function returns.
constexpr int64_t kDay = 86400000;
constexpr int64_t kStart = 1772330400000;

struct BenchDir {
  BenchDir() {
    root = fs::temp_directory_path() / ("dovize-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

VezizAvovazEvent capture(int64_t n, int64_t ts) {
  VezizAvovazEvent e;
  e.id = "ev" + std::to_string(n);
  e.timestamp_ms = ts;
  e.trigger = VezizAvovazTrigger::click;
  e.app = "Lark";
  e.screenshot_path = "memory/.veziz-avovaz/assets/" + e.id + ".jpg";
  e.thumb_path = "memory/.veziz-avovaz/thumbs/" + e.id + ".jpg";
  return e;
}

void BM_RecordEpisodeEvent(benchmark::State& state) {
  BenchDir dir;
  std::vector<StoredEpisode> episodes;
  for (int i = 0; i < 1000; ++i) {
    StoredEpisode e;
    // The remainder picks the day and the quotient a ten-minute slot in it, so no two starts
    // coincide: i = 65 gives day 5, slot 2, twenty minutes in.
    const int64_t start = kStart + (i % 30) * kDay + (i / 30) * 600000;
    e.id = "App" + std::to_string(i % 7) + ":" + std::to_string(start);
    e.activity_key = "App" + std::to_string(i % 7);
    e.app = e.activity_key;
    e.start_ms = start;
    e.end_ms = start + 120000;
    for (int k = 0; k < 8; ++k) e.event_ids.push_back("old" + std::to_string(i) + "-" + std::to_string(k));
    e.status = "closed";
    e.closed_reason = "boundary";
    episodes.push_back(std::move(e));
  }
  if (!rewrite_episode_logs(dir.root, episodes)) {
    state.SkipWithError("could not write the day logs");
    return;
  }
  int64_t n = 0;
  // Seeded starts cover days 0 to 29, so day 31 puts the captures after every seeded episode; n
  // then spaces them one second apart.
  const int64_t now = kStart + 31 * kDay;
  for (auto _ : state) {
    auto r = record_episode_event(dir.root, capture(n, now + n * 1000));
    ++n;
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecordEpisodeEvent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
