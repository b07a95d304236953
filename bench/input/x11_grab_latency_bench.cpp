// How fast a grabbed key press is answered on a private Xvfb (target: 99th
// percentile within 5 ms): the time from an XTest press until the focused
// client receives the press that the hook passed on, against a key nobody
// grabs as the baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/linux/x11_global_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/global_input_xvfb.hpp"
#undef Status

namespace {

using namespace dovize;
using Clock = std::chrono::steady_clock;

void measure(benchmark::State& state, bool grabbed) {
  // Must come before the connections opened below: the hook loop later runs on a thread of its own
  // while this one drives the server.
  XInitThreads();
  testing::XvfbServer server;
  testing::RecordingClient client(server.display());
  Display* driver = XOpenDisplay(server.display().c_str());
  auto input = platform::x11::X11GlobalInput::open(server.display());
  if (!input.ok()) {
    state.SkipWithError(input.error().c_str());
    return;
  }
  const uint32_t vk_f8 = 0x77;
  // The baseline opens the same hook with an empty key list, so the two benchmarks differ in the
  // grab and not in the extra thread.
  auto session = (*input)->open_keyboard_hook(grabbed ? std::vector<uint32_t>{vk_f8} : std::vector<uint32_t>{});
  if (!session.ok()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  std::atomic<bool> running{true};
  std::thread loop(
      [&] { (*session)->run([](const platform::KeyEvent&) { return platform::Verdict::Pass; }, running); });
  unsigned kc = XKeysymToKeycode(driver, XK_F8);
  std::vector<double> us;
  // Presses counted in earlier iterations. The predicate counts F8 presses from the start, so with
  // seen at 2 it waits for a third, and an old press can't end the wait.
  size_t seen = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    XTestFakeKeyEvent(driver, kc, True, CurrentTime);
    // Xlib buffers requests: without the flush the press could stay in this process while the
    // client waits for it.
    XFlush(driver);
    client.wait_for([&](auto& evs) {
      size_t n = 0;
      for (auto& e : evs) n += e.type == KeyPress && e.detail == kc;
      return n > seen;
    });
    auto t1 = Clock::now();
    ++seen;
    XTestFakeKeyEvent(driver, kc, False, CurrentTime);
    XFlush(driver);
    double d = std::chrono::duration<double, std::micro>(t1 - t0).count();
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  // Cleared before the wake, so that a loop roused from its wait finds the flag down and join can
  // return.
  running = false;
  (*session)->wake();
  loop.join();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    // With 500 samples the index is 500 * 99 / 100 = 495, the 496th smallest time.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  XCloseDisplay(driver);
}

void BM_UngrabbedKeyReachesClient(benchmark::State& state) { measure(state, false); }
void BM_GrabbedKeyAnsweredAndReplayed(benchmark::State& state) { measure(state, true); }
BENCHMARK(BM_UngrabbedKeyReachesClient)->UseManualTime()->Iterations(500);
BENCHMARK(BM_GrabbedKeyAnsweredAndReplayed)->UseManualTime()->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
