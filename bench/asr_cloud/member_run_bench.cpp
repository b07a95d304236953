// A finished recording of 300 s through the member recognition service over
// loopback TLS (speech token, socket, configuration, 157 audio frames, the
// end message and the final text), against the same bytes sent as raw
// Boost.Beast frames over a TLS socket to the same stand-in; printed as a
// ratio.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "asr/cloud/member_asr.hpp"
#include "core/runtime.hpp"
#include "net/shared_clients.hpp"
#include "peers/member_peer.hpp"
#include "peers/test_ca.hpp"
#include "support/ratio_report.hpp"

namespace {

using namespace dovize;
using namespace dovize::asr::cloud::member;

// 300 s of 16 kHz speech-like PCM.
const std::string& audio_300s() {
  // Built once on the first call and then shared, so both benchmarks send identical bytes. 300 s ×
  // 16,000 samples × 2 bytes gives 9,600,000 bytes.
  static const std::string pcm = [] {
    std::string s(300 * 16000 * 2, '\0');
    uint32_t x = 7;
    for (std::size_t i = 0; i < s.size(); i += 2) {
      // A linear congruential step on a uint32_t, whose wrap modulo 2^32 is well defined. The
      // fixed start value makes every run produce the same audio.
      x = x * 1664525u + 1013904223u;
      // The shift keeps the top 12 bits, 0 to 4095, and subtracting 2048 centres them: 0 becomes
      // -2048 and 4095 becomes 2047, well inside int16_t.
      const int16_t v = static_cast<int16_t>(static_cast<int>(x >> 20) - 2048);
      // Low byte first, so the string holds little-endian samples whatever the host's byte order.
      s[i] = static_cast<char>(v & 0xFF);
      s[i + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
    return s;
  }();
  return pcm;
}

// Member order matters: peer is built from ca, so ca must come first. Destruction runs in reverse,
// which ends the runtime before the peer and the CA that its tasks may still be using.
struct Fixture {
  testing::TestCa ca;
  testing::MemberPeer peer{ca};
  Runtime rt{2};
  Fixture() {
    (void)net::http_clients().apply_proxy_mode(net::ProxySettings{"none", std::nullopt});
    peer.set_token({200, peer.token_body()});
  }
  MemberAsrOptions options() const {
    MemberAsrOptions o;
    o.api_base = peer.base();
    o.domain_suffix = ".dovize.app";
    o.ca_file = ca.ca_file();
    return o;
  }
};

// Constructed on first use and kept until exit. Both benchmarks call it before their timed loop,
// so starting the peer and the runtime is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each iteration runs one whole recognition on the runtime and blocks this thread for the result,
// for at most 60 s.
void BM_MemberAsrRun300s(benchmark::State& state) {
  auto& f = fixture();
  MemberRunInput in;
  in.audio = audio_300s();
  in.session_token = "bench-session";
  in.model_id = "dovize-asr";
  for (auto _ : state) {
    auto r = f.rt.spawn(member_asr_run(in, f.options())).join(std::chrono::seconds(60));
    // Checked from the outside in: the join, then the task's result, then the recognition's own
    // result. Each test must pass before the next one may look inside.
    if (!r || !r->ok() || !r->value().ok()) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("member run failed");
      break;
    }
    benchmark::DoNotOptimize(r->value()->text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(audio_300s().size()));
}

// The same exchange written directly with Beast: TLS, the upgrade, the
// configuration, the frames of 61,440 bytes, the end message, and reads
// until the final text.
void BM_RawBeastFrames300s(benchmark::State& state) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  namespace ssl = boost::asio::ssl;
  using tcp = boost::asio::ip::tcp;
  auto& f = fixture();
  // Takes what follows the last colon, so a base ending in ":8443" gives "8443". This relies on
  // the base having no path after the port.
  const std::string port = f.peer.base().substr(f.peer.base().rfind(':') + 1);
  const std::string& audio = audio_300s();
  for (auto _ : state) {
    // The context, TLS setup and socket are made anew in each iteration, so the connection cost is
    // part of the measured time here too.
    boost::asio::io_context io;
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(f.ca.ca_file());
    websocket::stream<ssl::stream<tcp::socket>> ws(io, tls);
    tcp::resolver resolver(io);
    boost::asio::connect(beast::get_lowest_layer(ws), resolver.resolve("127.0.0.1", port));
    // Has to come before the handshake, which is where the peer's certificate is checked against
    // the CA file loaded above.
    ws.next_layer().set_verify_mode(ssl::verify_peer);
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("127.0.0.1:" + port, "/v1/speech/ws?token=tok-1");
    beast::flat_buffer buffer;
    ws.read(buffer);  // connected
    // Beast's read appends to the buffer. Without clearing it after each reply, the size taken at
    // the end would include the earlier messages.
    buffer.clear();
    // The text or binary choice stays in force for later writes, so it is switched around the
    // audio and switched back for the end message.
    ws.text(true);
    // The std::string keeps the literal's terminating zero out of the message, since asio would
    // count it in a char array. The temporary lives until the synchronous write returns.
    ws.write(boost::asio::buffer(std::string(R"({"type":"config","sampleRate":16000,"format":"pcm"})")));
    ws.read(buffer);  // ready
    buffer.clear();
    ws.binary(true);
    // 9,600,000 / 61,440 is 156.25, hence 157 frames: 156 full ones and a last one of 15,360
    // bytes, cut by the std::min.
    for (std::size_t at = 0; at < audio.size(); at += kMemberBatchFrameBytes)
      ws.write(boost::asio::buffer(audio.data() + at, std::min(kMemberBatchFrameBytes, audio.size() - at)));
    ws.text(true);
    ws.write(boost::asio::buffer(std::string(R"({"type":"end"})")));
    ws.read(buffer);  // the final text
    benchmark::DoNotOptimize(buffer.size());
    ws.close(websocket::close_code::normal);
    // The end of the stream arrives as an error. This overload lets it end the loop, where the
    // throwing one would raise an exception.
    beast::error_code ec;
    while (!ec) ws.read(buffer, ec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(audio.size()));
}

}  // namespace

// Real time is used because much of the work happens on other threads, which this thread's CPU
// time would miss.
BENCHMARK(BM_MemberAsrRun300s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_RawBeastFrames300s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  // The keys include the fixed iteration count and the real_time suffix. Changing either in the
  // registrations without changing it here makes the ratio line disappear without an error.
  auto m = reporter.times.find("BM_MemberAsrRun300s/iterations:20/real_time");
  auto b = reporter.times.find("BM_RawBeastFrames300s/iterations:20/real_time");
  if (m != reporter.times.end() && b != reporter.times.end() && b->second > 0)
    std::printf("member_asr_run / raw Beast frames (300 s): %.2fx\n", m->second / b->second);
  return 0;
}
