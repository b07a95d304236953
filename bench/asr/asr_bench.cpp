// Front-end features for 60 s of 48 kHz audio on one core (aim: under
// 100 ms), compared with a plain pass over the same samples, and the
// real-time factor (compute seconds per audio second) of the fixture models.
#include <benchmark/benchmark.h>

#include <cmath>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "asr/local/model_cache.hpp"
#include "asr/local/onnx_adapter.hpp"
#include "asr/local/sensevoice_features.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace fs = std::filesystem;
using namespace dovize::asr;

namespace {

// A 220 Hz tone whose loudness swings three times a second between zero and 7000, with Gaussian
// noise on top. The fixed seed gives the same samples on each call with the same arguments. The
// clamp comes before the cast because converting a double outside the range of int16_t is
// undefined.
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

// 2,880,000 samples, made on the first call and shared by the benchmarks that follow.
const std::vector<int16_t>& minute_48k() {
  static const auto v = speech_like(48000 * 60, 48000);
  return v;
}

// Baseline: one pass that converts and sums every sample.
void BM_Baseline_ConvertPass60s48k(benchmark::State& state) {
  // The audio is fetched before the loop, so making it is not timed.
  const auto& audio = minute_48k();
  for (auto _ : state) {
    float sum = 0;
    for (int16_t s : audio) sum += static_cast<float>(s) * (1.0f / 32768.0f);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Baseline_ConvertPass60s48k)->Unit(benchmark::kMillisecond);

void BM_FrontEnd60s48k(benchmark::State& state) {
  const auto& audio = minute_48k();
  (void)compute_fbank_lfr(std::span(audio.data(), 4800), 48000);  // tables and plan, once per process
  size_t rows = 0;
  for (auto _ : state) {
    auto f = compute_fbank_lfr(audio, 48000);
    // A failed call sets the count to zero and does not stop the run, so a "rows" counter of 0 in
    // the report means that the last call gave no features.
    rows = f.ok() ? f->rows : 0;
    benchmark::DoNotOptimize(f);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel("aim: under 100 ms per 60 s on one core");
}
BENCHMARK(BM_FrontEnd60s48k)->Unit(benchmark::kMillisecond);

// Lays out a temporary model directory from the fixture files and puts a manager and an engine on
// top of it. The process id and the variant in the directory's name keep parallel runs apart.
struct Fixture {
  fs::path root;
  std::shared_ptr<ModelManager> manager;
  std::unique_ptr<LocalAsrEngine> engine;
  explicit Fixture(const char* variant) {
    root = fs::temp_directory_path() / ("dovize-asr-bench-" + std::to_string(::getpid()) + "-" + variant);
    // Clears what an earlier process with the same id may have left; copy_file throws when its
    // target exists already.
    fs::remove_all(root);
    const fs::path src = fs::path(DOVIZE_ASR_BENCH_FIXTURES);
    // Only "ctc" takes this branch; any other variant gets the transducer files. The config is
    // written through a temporary stream, which is closed at the end of its statement and so
    // before the manager is created.
    if (std::string(variant) == "ctc") {
      fs::create_directories(root / kSenseVoiceId);
      for (const char* f : {"model.onnx", "tokens.json"}) fs::copy_file(src / "ctc" / f, root / kSenseVoiceId / f);
      std::ofstream(root / kSenseVoiceId / "config.yaml") << "frontend: WavFrontend\n";
    } else {
      fs::create_directories(root / kParakeetV3Id);
      for (auto& e : fs::directory_iterator(src / "transducer" / "trio"))
        fs::copy_file(e.path(), root / kParakeetV3Id / e.path().filename());
    }
    manager = ModelManager::create(make_download_state(), root);
    engine = std::make_unique<LocalAsrEngine>(manager);
  }
  ~Fixture() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The engine, the audio and the runtime are made once, outside the timed loop; each iteration
// opens a new session. The variant and model_id must belong together, because Fixture creates the
// directory of one model only.
void run_rtf(benchmark::State& state, const char* variant, const std::string& model_id, const char* language) {
  dovize::log::set_level(dovize::log::Level::warn);
  Fixture fx(variant);
  const double seconds = 10.0;
  const auto audio = speech_like(static_cast<size_t>(48000 * seconds), 48000);
  auto route = local_asr_route(std::string(language), model_id);
  dovize::Runtime rt(2);
  for (auto _ : state) {
    auto s = create_local_session(*fx.engine, route);
    if (!s.ok()) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    // The session's calls are coroutines: the audio, then its result.
    auto recognise = [&]() -> dovize::Task<dovize::Result<std::optional<AsrStreamEvent>>> {
      // The lambda's captures live in the closure object and not in the coroutine's frame, so
      // recognise has to be a named variable that outlives the join below. Spawning a temporary
      // lambda would leave the coroutine with dangling captures.
      auto sent = co_await (*s)->send_audio(audio);
      if (!sent) co_return dovize::err(sent.error());
      co_return co_await (*s)->next_event();
    };
    auto done = rt.spawn(recognise()).join(std::chrono::minutes(1));
    // Three layers can fail: the join by running out of its minute, the task, and the recognition
    // inside it. The message below tests them in the same order, since each layer can be read only
    // when the one around it holds a value.
    if (!done || !done->ok() || !done->value().ok()) {
      state.SkipWithError(!done         ? "the recognition did not end"
                          : !done->ok() ? done->error().c_str()
                                        : done->value().error().c_str());
      return;
    }
    benchmark::DoNotOptimize(*done);
  }
  state.counters["rtf"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// "ctc" goes with kSenseVoiceId and "transducer" with kParakeetV3Id, the same pairs that Fixture
// uses for its directories.
void BM_CtcFixtureRtf10s(benchmark::State& state) { run_rtf(state, "ctc", kSenseVoiceId, "en"); }
BENCHMARK(BM_CtcFixtureRtf10s)->Unit(benchmark::kMillisecond);

void BM_TransducerFixtureRtf10s(benchmark::State& state) { run_rtf(state, "transducer", kParakeetV3Id, "en"); }
BENCHMARK(BM_TransducerFixtureRtf10s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
