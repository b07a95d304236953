// The recognition front's own costs: resampling 60 s of 48 kHz audio to
// 16 kHz (one pass, one allocation; compared with a plain copy of the same
// samples), and the chunked road on 140 s of audio with an engine that
// answers at once, so that only the front's splitting, sessions, tasks and
// joining are measured.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "asr/front/batch.hpp"
#include "asr/front/routing.hpp"
#include "core/log.hpp"

namespace {

// Counts the calls of the replaced operator new below, from all threads of the process. Only the
// number matters and no other data hangs on it, so relaxed order is enough.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Replaces the global operator new for the whole program. The default array form calls it too and
// is counted; over-aligned allocations use another overload and are not. malloc(0) may return
// null, which would look like a failure here, so a request for 0 bytes asks for 1.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both forms of delete have to hand it to
// free. The sized form is replaced as well because the compiler may call either.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace dovize;
using namespace dovize::asr;

std::vector<int16_t> noise(size_t n) {
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> d(-12000, 12000);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(d(gen));
  return v;
}

const std::vector<int16_t>& minute_48k() {
  static const auto v = noise(48000 * 60);
  return v;
}

// Allocates and fills 5,760,000 bytes per round, the floor for a pass that reads the whole input.
void BM_Baseline_Copy60s48k(benchmark::State& state) {
  const auto& a = minute_48k();
  for (auto _ : state) {
    std::vector<int16_t> out(a.begin(), a.end());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Baseline_Copy60s48k)->Unit(benchmark::kMillisecond);

void BM_Resample60s48kTo16k(benchmark::State& state) {
  const auto& a = minute_48k();
  uint64_t allocations = 0;
  for (auto _ : state) {
    // The difference of two readings counts what was allocated during the call. Freeing does not
    // lower the counter, so short-lived buffers show up too.
    const uint64_t before = g_allocations.load();
    auto out = resample_pcm16(a, 48000, 16000);
    allocations += g_allocations.load() - before;
    benchmark::DoNotOptimize(out.data());
  }
  // kAvgIterations divides the sum by the number of iterations: 50 allocations in 50 rounds are
  // reported as 1.
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Resample60s48kTo16k)->Unit(benchmark::kMillisecond);

// Hooks with nothing behind them.
class QuietHooks : public RecognitionHooks {
 public:
  Status emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
  Task<void> show_notification(std::string) override { co_return; }
  std::optional<std::string> session_token() override { return std::nullopt; }
  config::AppConfig current_settings() override { return {}; }
  std::optional<nlohmann::ordered_json> member_correction_context(const config::AppConfig&, std::string_view) override {
    return std::nullopt;
  }
};

// Ignores the audio and returns a completed text from each next_event call, at once. It never
// reports the end of the stream, so a reader has to stop at the completed event.
class FixedAnswer : public StreamingAsrSession {
 public:
  Task<Status> send_audio(std::span<const int16_t>) override { co_return Status{}; }
  Task<Status> finish() override { co_return Status{}; }
  Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds>) override {
    co_return std::optional(AsrStreamEvent::completed("chunk text"));
  }
  Task<Status> close() override { co_return Status{}; }
};

void BM_ChunkedRoad140s(benchmark::State& state) {
  log::set_level(log::Level::warn);
  // 6,720,000 samples, static so that repeated calls of this function do not generate them again.
  static const auto audio = noise(48000 * 140);
  Runtime rt(4);
  auto hooks = std::make_shared<QuietHooks>();
  int recognised = 0;
  FrontContext ctx;
  ctx.hooks = hooks;
  ctx.blocking = std::make_shared<BlockingPool>();
  // Each call hands out a new session, owned by the caller, in place of one from a real engine.
  ctx.local_sessions = [](const LocalModelOptions&) -> Result<std::unique_ptr<StreamingAsrSession>> {
    return std::unique_ptr<StreamingAsrSession>(std::make_unique<FixedAnswer>());
  };
  for (auto _ : state) {
    auto r = rt.spawn(transcribe_batch(config::AppConfig{}, audio, "keyboard_presshold", ctx))
                 .join(std::chrono::seconds(30));
    // Each dereference relies on the test before it: the join ended in time, the task succeeded,
    // the recognition succeeded, and only then is the kind of answer looked at.
    if (r && *r && **r && std::holds_alternative<BatchText>(***r)) ++recognised;
    benchmark::DoNotOptimize(r);
  }
  // Checked once after the loop, so a single round without a text marks the whole benchmark as
  // failed.
  if (recognised != static_cast<int>(state.iterations())) state.SkipWithError("a recognition was not handed over");
}
// The work runs on the runtime's threads while this one waits in join, so the wall clock is what
// counts; this thread's CPU time would leave most of it out.
BENCHMARK(BM_ChunkedRoad140s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
