// The capture step, frame comparison, activity statistics and a hook push.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "core/blocking_pool.hpp"
#include "core/runtime.hpp"
#include "platform/fake/fake_screen_capture.hpp"
#include "veziz_avovaz/capture_step.hpp"
#include "veziz_avovaz/commands.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/frame_compare.hpp"
#include "veziz_avovaz/observer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dovize;
using namespace dovize::veziz_avovaz;

// Times four parts of capture separately, each benchmark building its own input before its loop.
// The capture step runs against a fake screen that serves drawn pictures, and the comparison uses
// the same drawing routine without a folder. The statistics read day files written beforehand,
// while the hook push works on process-wide buffers shared with a second thread. Benchmarks that
// need files own a BenchDir, which deletes its folder on return.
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

// A window picture with text-like detail, shifted by `seed`.
platform::RgbaImage window_picture(uint32_t w, uint32_t h, uint32_t seed) {
  platform::RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(size_t(y) * w + x) * 4];
      // Cells of 7 by 11 pixels are inked one in five along diagonals, and only in the first 14 of
      // every 24 rows, like lines of text. Raising the seed by one moves the pattern 7 pixels
      // left: in the top row, seed 1 inks x 28 to 34 and seed 2 inks 21 to 27. Seeds five apart
      // draw the same picture.
      const bool ink = ((x / 7 + y / 11 + seed) % 5) == 0 && (y % 24) < 14;
      p[0] = ink ? 30 : 245;
      p[1] = ink ? 30 : uint8_t(240 - (y * 10 / h));
      p[2] = ink ? 40 : 235;
      p[3] = 255;
    }
  return img;
}

FocusInfo wechat() {
  FocusInfo f;
  f.app_name = "WeChat";
  f.window_title = "Alice";
  f.window_id = 7;
  f.app_pid = 100;
  return f;
}

void BM_CaptureStep1080p(benchmark::State& state) {
  BenchDir dir;
  auto screen = std::make_shared<platform::FakeScreenCapture>();
  // Window id 7, pid 100 and both names agree with wechat(), and the picture below is stored under
  // the same id.
  screen->window_list = {platform::WindowInfo{7, "Alice", 100, 1920, 1080, false, true, "WeChat"}};
  CaptureStepServices services;
  services.screen = screen;
  services.pool = std::make_shared<BlockingPool>();
  services.data_dir = [d = dir.root]() -> Result<fs::path> { return d; };
  CaptureStepState step_state;
  // Declared after the services and the step state, so it is destroyed before them.
  Runtime rt(1);
  uint32_t seed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new seed makes each picture differ from the previous one, since step_state carries over
    // between iterations and a skipped capture counts as an error here. Drawing it is kept out of
    // the time.
    screen->window_pictures[7] = window_picture(1920, 1080, ++seed);
    state.ResumeTiming();
    auto task = rt.spawn(capture_step(services, wechat(), VezizAvovazTrigger::click, 0.015, step_state));
    auto out = task.join(std::chrono::seconds(30));
    if (!out || !*out || (**out).skipped) state.SkipWithError("the capture was not stored");
  }
}
BENCHMARK(BM_CaptureStep1080p)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3)->ReportAggregatesOnly();

void BM_FrameChanged1080p(benchmark::State& state) {
  const auto a = window_picture(1920, 1080, 1), b = window_picture(1920, 1080, 2);
  FrameComparer comparer;
  bool flip = false;
  for (auto _ : state) {
    // The flag flips before it is read, so the calls get a, b, a, b and no picture is passed twice
    // in a row.
    auto r = frame_changed(comparer, (flip = !flip) ? a : b, 0.015);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FrameChanged1080p)->Unit(benchmark::kMillisecond);

void BM_StatsOver60000Events(benchmark::State& state) {
  BenchDir dir;
  const int64_t day_ms = 86'400'000;
  const int64_t start = 1'700'000'000'000;
  // 60 days of 1,000 captures each, written straight as day files.
  for (int d = 0; d < 60; ++d) {
    const int64_t ts = start + d * day_ms;
    // One path serves the whole inner loop, because its 1,000 timestamps are a millisecond apart
    // and span less than a second.
    const fs::path file = day_events_path(dir.root, ts);
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    for (int i = 0; i < 1000; ++i) {
      VezizAvovazEvent e;
      e.id = "tr_" + std::to_string(ts + i) + "_0000abcd";
      e.timestamp_ms = ts + i;
      e.trigger = VezizAvovazTrigger::click;
      e.app = "WeChat";
      e.window = "Alice";
      e.conversation_key = "WeChat:Alice";
      e.screenshot_path = "memory/.veziz-avovaz/assets/x/" + e.id + ".jpg";
      e.thumb_path = "memory/.veziz-avovaz/thumbs/x/" + e.id + ".jpg";
      e.width = 1920;
      e.height = 1080;
      e.file_size = 150'000;
      e.diff_score = 0.123456789;
      e.frame_hash = 0x0123456789abcdefull + uint64_t(i);
      e.capture_role = "interaction";
      out << veziz_avovaz_event_to_json(e) << "\n";
    }
  }
  for (auto _ : state) {
    auto stats = compute_veziz_avovaz_stats(dir.root);
    // 60 files of 1,000 lines must all be counted; a lower total would mean the time covers less
    // work.
    if (stats.total_events != 60'000) state.SkipWithError("not every event was counted");
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_StatsOver60000Events)->Unit(benchmark::kMillisecond);

// The hook thread's push while another thread keeps draining: the push
// never waits, whether it gets the lock or not.
void BM_HookPushUnderDrain(benchmark::State& state) {
  // The buffers outlive this function, which the library may call several times, so each call
  // starts by clearing them.
  reset_capture_buffers();
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    while (!stop.load(std::memory_order_relaxed)) (void)drain_input_activity();
  });
  for (auto _ : state) record_input_activity(kActivityClick);
  // Must come before the join, which would otherwise wait forever on the draining loop. Relaxed
  // loads suffice there because the flag guards no other data.
  stop = true;
  drainer.join();
}
BENCHMARK(BM_HookPushUnderDrain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
