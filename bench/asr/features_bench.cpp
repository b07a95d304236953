// The feature front end against the one it replaced, on 60 s of 48 kHz audio
// on one core. Both are timed in turns, round after round, so that a busy
// machine slows both alike; the run fails when the median ratio of a round
// goes over 0.70x, or when the two disagree on any value for the same random
// values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "asr/front_end_reference.hpp"
#include "asr/local/sensevoice_features.hpp"

using namespace dovize::asr;

namespace {

constexpr double kGoal = 0.70;

std::vector<int16_t> speech_like(size_t n, uint32_t rate) {
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0, 1500);
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    double s = 7000 * std::sin(2 * M_PI * 220 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)) + noise(gen);
    v[i] = static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0));
  }
  return v;
}

const std::vector<int16_t>& minute_48k() {
  static const auto v = speech_like(48000 * 60, 48000);
  return v;
}

// The generator as the replaced front end drew from it: one virtual call per value.
class OneAtATime final : public DitherSource {
 public:
  explicit OneAtATime(uint32_t seed) : gen_(seed) {}
  uint32_t next_u32() override { return static_cast<uint32_t>(gen_()); }

 private:
  std::mt19937 gen_;
};

// The same values, a block at a time.
class Blocks final : public DitherSource {
 public:
  explicit Blocks(uint32_t seed) : gen_(seed) {}
  uint32_t next_u32() override { return static_cast<uint32_t>(gen_()); }
  void fill(std::span<uint32_t> out) override {
    for (uint32_t& v : out) v = static_cast<uint32_t>(gen_());
  }

 private:
  std::mt19937 gen_;
};

bool same_values(const FeatureMatrix& a, const FeatureMatrix& b) {
  return a.rows == b.rows && a.cols == b.cols && a.values.size() == b.values.size() &&
         std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

bool g_agree = true;
double g_ratio = 0.0;

void BM_FrontEndAgainstReference60s48k(benchmark::State& state) {
  const auto& audio = minute_48k();
  {
    // Same random values in, same bits out, for 48 kHz and 16 kHz input.
    OneAtATime a(11);
    Blocks b(11);
    auto current = compute_fbank_lfr(audio, 48000, b);
    g_agree = current.ok() && same_values(*current, reference::compute_fbank_lfr(audio, 48000, a));
    const std::span<const int16_t> head(audio.data(), 16000 * 7 + 123);
    OneAtATime c(12);
    Blocks d(12);
    auto at16k = compute_fbank_lfr(head, 16000, d);
    g_agree = g_agree && at16k.ok() && same_values(*at16k, reference::compute_fbank_lfr(head, 16000, c));
    if (!g_agree) {
      state.SkipWithError("the front end and its reference disagree");
      return;
    }
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  double current_total = 0;
  OneAtATime reference_source(std::random_device{}());
  auto time_ms = [](auto&& run) {
    const auto t0 = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  auto current = [&] { benchmark::DoNotOptimize(compute_fbank_lfr(audio, 48000)); };
  auto replaced = [&] { benchmark::DoNotOptimize(reference::compute_fbank_lfr(audio, 48000, reference_source)); };
  for (auto _ : state) {
    // The order alternates from round to round.
    double current_ms = 0, reference_ms = 0;
    if (ratios.size() % 2 == 0) {
      current_ms = time_ms(current);
      reference_ms = time_ms(replaced);
    } else {
      reference_ms = time_ms(replaced);
      current_ms = time_ms(current);
    }
    ratios.push_back(current_ms / reference_ms);
    current_total += current_ms;
  }
  g_ratio = median(ratios);
  state.counters["current_ms"] = ratios.empty() ? 0 : current_total / static_cast<double>(ratios.size());
  state.counters["ratio"] = g_ratio;
}
BENCHMARK(BM_FrontEndAgainstReference60s48k)->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)minute_48k();
  const size_t ran = benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ran == 0) return 0;
  if (!g_agree) {
    std::printf("front end / replaced front end: the values differ (they must be the same bits)\n");
    return 1;
  }
  std::printf("front end / replaced front end (60 s at 48 kHz, median of 21 rounds in turns): %.2fx (goal 0.70x)\n",
              g_ratio);
  return g_ratio <= kGoal ? 0 : 1;
}
