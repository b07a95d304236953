// The payload work of the cloud recognisers, each against the plain library
// call it is built on, printed as ratios: a Volcengine audio frame of 200 ms
// against a plain zlib gzip of the same bytes; the StepFun event-stream
// reader over 1 MiB in 1 KiB chunks against a memchr line split; the
// OpenAI-compatible body for 245 s of WAV and the Fun-ASR flash body for
// 300 s of WAV, each against a plain base64 encode of its WAV; and,
// reported as a time, a Soniox session's finish to its final text with an
// answering loopback peer.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asr/cloud/aliyun_fun_asr_flash.hpp"
#include "asr/cloud/openai_audio_asr.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "asr/cloud/soniox_asr.hpp"
#include "asr/cloud/stepfun_asr.hpp"
#include "asr/cloud/volcengine_codec.hpp"
#include "audio/audio_utils.hpp"
#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "net/shared_clients.hpp"
#include "peers/ws_peer.hpp"
#include "support/ratio_report.hpp"

namespace {

using namespace dovize::asr::cloud;

// 200 ms of 16 kHz speech-like PCM.
const std::string& frame_pcm() {
  // 6400 bytes are 3200 samples of 16 bits, made by a fixed generator so that each run compresses
  // the same data.
  static const std::string pcm = [] {
    std::string s(6400, '\0');
    uint32_t x = 1;
    for (std::size_t i = 0; i < s.size(); i += 2) {
      x = x * 1664525u + 1013904223u;
      // The top 12 bits, 0 to 4095, are shifted to -2048 to 2047; the sample is then stored low
      // byte first.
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
    // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own
    // format.
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // With deflateBound bytes of room, one deflate call with Z_FINISH can write the whole stream,
    // so no loop is needed; total_out then gives the real length.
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
    // One event is 65 bytes, so the stream ends on a whole event, 4 bytes over 1 MiB. Since 1024
    // is not a multiple of 65, the chunks cut through events and also through the three-byte
    // characters, which a reader has to put together again.
    const std::string event = "data: {\"type\":\"transcript.text.delta\",\"delta\":\"你好世界\"}\r\n\r\n";
    while (out.size() < (1u << 20)) out += event;
    return out;
  }();
  return s;
}

void BM_StepFunReader(benchmark::State& state) {
  const std::string& s = sse_stream();
  for (auto _ : state) {
    // A new reader for each round, so nothing carries over; finish comes after the last chunk,
    // which may be shorter than 1024 bytes.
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
    // Holds the line that the last chunk left unfinished. The first 1024 bytes contain 15 whole
    // events, 975 bytes, so 49 bytes wait here for the next chunk.
    std::string pending;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < s.size(); at += 1024) {
      pending.append(std::string_view(s).substr(at, 1024));
      // Taken again after each append, since growing the string may move its bytes.
      const char* p = pending.data();
      const char* end = p + pending.size();
      const char* last = p;
      while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(nl) + 1;
        last = p;
      }
      // Drops the lines already counted; last points just past the final newline, or at the start
      // when the chunk had none.
      pending.erase(0, static_cast<std::size_t>(last - pending.data()));
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// 3,920,000 samples of a repeating ramp, encoded once. The mask keeps each value between 0 and
// 32767, so the cast does not change it.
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
  // The request gets its own copy of the WAV before the loop, so this copy is not part of the
  // measured time.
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
    auto text = dovize::base64_encode(wav_245s());
    benchmark::DoNotOptimize(text);
  }
}

// The longest recording a flash model takes.
const std::vector<uint8_t>& wav_300s() {
  static const std::vector<uint8_t> wav = [] {
    std::vector<int16_t> samples(300 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 41) & 0x7FFF);
    return *dovize::audio::samples_to_wav(samples, 16000);
  }();
  return wav;
}

// The WAV, the model and the two terms stay the same in each round; only building the body is
// repeated.
void BM_FunAsrFlashBody(benchmark::State& state) {
  const std::vector<std::string> terms{"术语", "Dovize"};
  for (auto _ : state) {
    auto body = fun_asr_flash_request_body(wav_300s(), kDefaultFunAsrFlashModel, terms);
    benchmark::DoNotOptimize(body);
  }
}

void BM_PlainBase64_300s(benchmark::State& state) {
  for (auto _ : state) {
    auto text = dovize::base64_encode(wav_300s());
    benchmark::DoNotOptimize(text);
  }
}

// A Soniox peer that answers the end of the audio with the final tokens.
struct SonioxFixture {
  SonioxFixture() {
    dovize::testing::WsPeerScript script;
    script.mode = dovize::testing::WsPeerScript::Mode::Handler;
    // Reads until the connection ends. An empty text message is the signal for the end of the
    // audio and gets the answer; everything else, the audio included, is read and dropped.
    script.handler = [](dovize::testing::WsPeerIo& io) {
      for (;;) {
        auto m = io.read();
        if (!m) return;
        if (m->text && m->data.empty())
          io.write(true, R"({"tokens":[{"text":"你好世界","is_final":true},{"text":"<fin>","is_final":true}]})");
      }
    };
    peer = std::make_unique<dovize::testing::WsPeer>(script);
    (void)dovize::net::http_clients().apply_proxy_mode(dovize::net::ProxySettings{"none", std::nullopt});
  }
  std::unique_ptr<dovize::testing::WsPeer> peer;
  // Declared after the peer and therefore destroyed before it, so the runtime goes first.
  dovize::Runtime rt{2};
};

// One session: the time from finish to the final text (opening, audio and
// closing are not counted); none when the session failed.
dovize::Task<std::optional<double>> finish_to_final(std::string endpoint) {
  using steady = std::chrono::steady_clock;
  SonioxConnectArgs args;
  args.api_key = "bench";
  args.endpoint = std::move(endpoint);
  auto opened = co_await soniox_connect(std::move(args));
  if (!opened) co_return std::nullopt;
  auto& s = **opened;
  // 3200 equal samples, sent before the clock starts. Their content does not matter, since the
  // peer does not look at it.
  const std::vector<int16_t> chunk(3200, 100);
  if (!(co_await s.send_audio(chunk)).ok()) co_return std::nullopt;
  const auto start = steady::now();
  if (!(co_await s.finish()).ok()) co_return std::nullopt;
  std::optional<double> took;
  // Reads at most 8 events, so a peer that keeps sending other kinds cannot hold the loop for
  // good. An error or the end of the stream leaves took empty, which the caller counts as a failed
  // session.
  for (int i = 0; i < 8 && !took; ++i) {
    auto ev = co_await s.next_event(std::nullopt);
    if (!ev.ok() || !*ev || (*ev)->kind == dovize::asr::AsrStreamEvent::Kind::Error) break;
    if ((*ev)->kind == dovize::asr::AsrStreamEvent::Kind::Completed)
      took = std::chrono::duration<double>(steady::now() - start).count();
  }
  // Reached after a break as well, so a session that got as far as reading events is closed
  // whether or not the text came.
  co_await s.close();
  co_return took;
}

void BM_SonioxFinishToFinal(benchmark::State& state) {
  // Static, so that one peer and one runtime serve all iterations and repeated calls.
  static SonioxFixture f;
  const std::string endpoint = f.peer->url("/transcribe-websocket");
  for (auto _ : state) {
    auto r = f.rt.spawn(finish_to_final(endpoint)).join(std::chrono::seconds(30));
    // Tests the join, the task and the measured time in that order, as each can be read only when
    // the one before it is there.
    if (!r || !r->ok() || !**r) {
      state.SkipWithError("Soniox session failed");
      break;
    }
    // Hands over only the span that finish_to_final measured; this works together with
    // UseManualTime in the registration, which makes the library take this value instead of its
    // own clock.
    state.SetIterationTime(***r);
  }
}

}  // namespace

// main finds the first eight benchmarks by these exact names, so renaming one means changing its
// entry in the pairs table too; otherwise its ratio is left out without a message.
BENCHMARK(BM_VolcengineFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainGzip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepFunReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAiAudioBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FunAsrFlashBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBase64_300s)->Unit(benchmark::kMillisecond);
// A fixed count: the loopback peer keeps every connection's thread until it
// stops.
BENCHMARK(BM_SonioxFinishToFinal)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Passed to the run as its reporter; the times it has afterwards are the source of the lines
  // printed below.
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  const std::pair<const char*, const char*> pairs[] = {{"BM_VolcengineFrame", "BM_PlainGzip"},
                                                       {"BM_StepFunReader", "BM_MemchrLines"},
                                                       {"BM_OpenAiAudioBody", "BM_PlainBase64"},
                                                       {"BM_FunAsrFlashBody", "BM_PlainBase64_300s"}};
  for (const auto& [measured, baseline] : pairs) {
    auto m = reporter.times.find(measured);
    auto b = reporter.times.find(baseline);
    // A pair is skipped when one half did not run, for instance because of a filter on the command
    // line, or when its baseline time is zero and cannot be divided by.
    if (m == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
    std::printf("%s / %s: %.2fx\n", measured, baseline, m->second / b->second);
  }
  // Matched by prefix because the library adds the fixed iteration count and the manual time to
  // this benchmark's name, so an exact lookup would miss it.
  for (const auto& [name, time] : reporter.times)
    if (name.rfind("BM_SonioxFinishToFinal", 0) == 0) std::printf("Soniox finish to final (loopback): %.0f us\n", time);
  // The ratios are printed only; no limit is applied to them, and the exit code does not depend on
  // them.
  return 0;
}
