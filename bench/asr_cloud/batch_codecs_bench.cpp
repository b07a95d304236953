// The payload work of the cloud recognisers, each against the plain library
// call it is built on, printed as ratios: a Volcengine audio frame of 200 ms
// against a plain zlib gzip of the same bytes; the StepFun event-stream
// reader over 1 MiB in 1 KiB chunks against a memchr line split; the
// OpenAI-compatible body for 245 s of WAV against a plain base64 encode.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "asr/cloud/openai_audio_asr.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "asr/cloud/stepfun_asr.hpp"
#include "asr/cloud/volcengine_codec.hpp"
#include "audio/audio_utils.hpp"

namespace {

using namespace dovize::asr::cloud;

// 200 ms of 16 kHz speech-like PCM.
const std::string& frame_pcm() {
  static const std::string pcm = [] {
    std::string s(6400, '\0');
    uint32_t x = 1;
    for (std::size_t i = 0; i < s.size(); i += 2) {
      x = x * 1664525u + 1013904223u;
      const int16_t v = static_cast<int16_t>(static_cast<int>(x >> 20) - 2048);
      s[i] = static_cast<char>(v & 0xFF);
      s[i + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
    return s;
  }();
  return pcm;
}

void BM_VolcengineFrame(benchmark::State& state) {
  int32_t seq = 2;
  for (auto _ : state) {
    auto frame = volcengine_audio_frame(seq++, frame_pcm(), false);
    benchmark::DoNotOptimize(frame);
  }
}

void BM_PlainGzip(benchmark::State& state) {
  const std::string& pcm = frame_pcm();
  for (auto _ : state) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, pcm.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pcm.data()));
    zs.avail_in = static_cast<uInt>(pcm.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    benchmark::DoNotOptimize(out);
  }
}

// 1 MiB of delta events with Chinese text.
const std::string& sse_stream() {
  static const std::string s = [] {
    std::string out;
    const std::string event = "data: {\"type\":\"transcript.text.delta\",\"delta\":\"你好世界\"}\r\n\r\n";
    while (out.size() < (1u << 20)) out += event;
    return out;
  }();
  return s;
}

void BM_StepFunReader(benchmark::State& state) {
  const std::string& s = sse_stream();
  for (auto _ : state) {
    StepFunSseReader reader;
    for (std::size_t at = 0; at < s.size(); at += 1024) {
      auto r = reader.feed(std::string_view(s).substr(at, 1024));
      benchmark::DoNotOptimize(r);
    }
    auto done = reader.finish();
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_MemchrLines(benchmark::State& state) {
  const std::string& s = sse_stream();
  for (auto _ : state) {
    std::string pending;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < s.size(); at += 1024) {
      pending.append(std::string_view(s).substr(at, 1024));
      const char* p = pending.data();
      const char* end = p + pending.size();
      const char* last = p;
      while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(nl) + 1;
        last = p;
      }
      pending.erase(0, static_cast<std::size_t>(last - pending.data()));
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

const std::vector<uint8_t>& wav_245s() {
  static const std::vector<uint8_t> wav = [] {
    std::vector<int16_t> samples(245 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 37) & 0x7FFF);
    return *dovize::audio::samples_to_wav(samples, 16000);
  }();
  return wav;
}

void BM_OpenAiAudioBody(benchmark::State& state) {
  OpenAiAudioAsrRequest r;
  r.audio = wav_245s();
  r.model = "mimo-v2.5-asr";
  r.language = "auto";
  for (auto _ : state) {
    auto body = openai_audio_request_body(r);
    benchmark::DoNotOptimize(body);
  }
}

void BM_PlainBase64(benchmark::State& state) {
  for (auto _ : state) {
    auto text = base64_encode(wav_245s());
    benchmark::DoNotOptimize(text);
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

BENCHMARK(BM_VolcengineFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainGzip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepFunReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAiAudioBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBase64)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  const std::pair<const char*, const char*> pairs[] = {{"BM_VolcengineFrame", "BM_PlainGzip"},
                                                      {"BM_StepFunReader", "BM_MemchrLines"},
                                                      {"BM_OpenAiAudioBody", "BM_PlainBase64"}};
  for (const auto& [measured, baseline] : pairs) {
    auto m = reporter.times.find(measured);
    auto b = reporter.times.find(baseline);
    if (m == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
    std::printf("%s / %s: %.2fx\n", measured, baseline, m->second / b->second);
  }
  return 0;
}
