// The capture callback must stay far below the 10 ms of a block and must not
// allocate in steady state (batch mode); "allocs" reports allocations per block.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "audio/audio_thread.hpp"
#include "audio/capture.hpp"
#include "audio/mixing.hpp"
#include "core/log.hpp"
#include "platform/fake/fake_audio_host.hpp"

namespace {
// Counts calls to operator new across the whole program and all threads. Relaxed order is enough,
// as no other data is published through it.
std::atomic<long> g_allocs{0};
}

// Replaces the global operator, so it must stay outside any namespace. The default array form
// forwards here and is counted too. A request for 0 bytes still needs a non-null pointer, hence
// malloc(1).
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must use free, because the memory came from malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace dovize::audio {
namespace {

// T selects the sample format at compile time. The block is taken by value and b only points into
// it, so it has to live until the last callback.
template <class T>
void run_block(benchmark::State& state, uint32_t rate, uint16_t channels, std::vector<T> block) {
  auto shared = std::make_shared<CaptureShared>();
  // Reserved up front so that appending samples does not grow the buffer during the measurement.
  shared->buffer.reserve(kCaptureCapacity);
  shared->is_recording = true;
  reset_channel_mode_cache();
  InputDataCallback cb(shared, rate, channels);
  platform::SampleBlock b;
  if constexpr (std::is_same_v<T, int16_t>) {
    b.format = platform::SampleFormat::I16;
    b.i16 = block.data();
  } else {
    b.format = platform::SampleFormat::F32;
    b.f32 = block.data();
  }
  b.count = block.size();
  cb(b);  // first block: channel-mode detection
  long blocks = 0;
  // Read after the first block, so allocations made during setup and detection are left out of the
  // difference.
  long before = g_allocs.load();
  for (auto _ : state) {
    cb(b);
    ++blocks;
    // Empties the buffer before it reaches the reserved capacity, with the clock paused. For the
    // stereo block of 882 values this happens once 1,764 or fewer places remain.
    if (shared->buffer.size() + block.size() * 2 >= kCaptureCapacity) {
      state.PauseTiming();
      shared->buffer.clear();
      state.ResumeTiming();
    }
  }
  // The maximum avoids dividing by zero when no block ran. 5 allocations over 1,000 blocks would
  // show as 0.005.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) / std::max(1L, blocks));
}

void BM_CallbackMonoI16_48k(benchmark::State& state) {
  // 480 samples at 48 kHz are 10 ms.
  std::vector<int16_t> block(480);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(1000 * std::sin(i * 0.1));
  run_block(state, 48000, 1, block);
}
BENCHMARK(BM_CallbackMonoI16_48k);

void BM_CallbackStereoF32_44k_Resampled(benchmark::State& state) {
  // 441 frames of two channels, 10 ms at 44.1 kHz. Odd positions are the second channel and stay
  // silent, so only the first carries a signal.
  std::vector<float> block(441 * 2);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i % 2) ? 0.0f : 0.3f * std::sin(i * 0.05f);
  run_block(state, 44100, 2, block);
}
BENCHMARK(BM_CallbackStereoF32_44k_Resampled);

void BM_StartCommand(benchmark::State& state) {
  log::set_level(log::Level::warn);  // the per-start timing lines would flood the report
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->set_devices({platform::fake_device("usb", "USB Mic", platform::InterfaceType::usb)});
  host->set_default("usb");
  AudioThreadOptions o;
  o.catalogue = std::make_shared<DeviceCatalogue>(host);
  auto t = AudioThread::create(std::nullopt, o);
  if (!t.ok()) {
    state.SkipWithError(t.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!(*t)->start_recording().ok()) state.SkipWithError("start failed");
    // Taken before stop, so the wait below is on this recording's own state. The measured time
    // thus covers start, stop and receive.
    auto live = (*t)->shared_state();
    (void)(*t)->stop();
    (void)live->receive(std::chrono::seconds(5));
  }
}
BENCHMARK(BM_StartCommand)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dovize::audio

BENCHMARK_MAIN();
