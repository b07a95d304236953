// Opening a wss connection directly, through tinyproxy (CONNECT), through
// microsocks (SOCKS5) and through the shared HTTP client, and the echo of a
// 3,200-sample binary frame over each; printed as ratios to the direct route.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asr/cloud/ws_proxy.hpp"
#include "core/runtime.hpp"
#include "net/shared_clients.hpp"
#include "peers/proxy_daemons.hpp"
#include "peers/test_ca.hpp"
#include "peers/tinyproxy.hpp"
#include "peers/ws_peer.hpp"

namespace {

using namespace dovize;
using namespace dovize::asr::cloud;

// peer keeps company with the address of ca, so ca is declared first and destroyed after it. The
// options carry the CA file that lets clients verify the peer's certificate.
struct Fixture {
  testing::TestCa ca;
  testing::WsPeer peer{{}, &ca};
  testing::Tinyproxy http_proxy;
  testing::Microsocks socks;
  Runtime rt{2};
  WsConnectOptions options;
  Fixture() { options.ca_file = ca.ca_file(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The proxy modes by route name; "client" is auto without proxy variables.
bool use_route(const std::string& route) {
  // The route is not an argument of ws_connect; it is set on the process-wide clients and stays
  // until the next call. Each benchmark therefore calls this before it connects.
  auto& f = fixture();
  net::ProxySettings s;
  if (route == "direct") {
    s.proxy_mode = "none";
  } else if (route == "http_proxy") {
    s.proxy_mode = "manual";
    s.proxy_url = f.http_proxy.url();
  } else if (route == "socks5") {
    s.proxy_mode = "manual";
    s.proxy_url = "socks5://127.0.0.1:" + std::to_string(f.socks.port());
  } else {
    // Any name other than the three above lands here. The variables are removed for the rest of
    // the process, in both spellings, so that auto mode finds no proxy in the environment.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      ::unsetenv(v);
    s.proxy_mode = "auto";
  }
  return net::http_clients().apply_proxy_mode(s).ok();
}

// Blocks the calling thread for up to 30 s. A join without a result and a failed task both come
// back as nullopt, so callers test the optional first and the value second.
template <class T>
std::optional<T> run(Task<T> task) {
  auto handle = fixture().rt.spawn(std::move(task));
  auto r = handle.join(std::chrono::seconds(30));
  if (!r || !r->ok()) return std::nullopt;
  return std::move(**r);
}

// The coroutine frame stores only the references, so url and options must outlive the task.
// Callers pass their own locals and fixture members, never temporaries.
Task<bool> connect_and_close(const std::string& url, const WsConnectOptions& options) {
  auto r = co_await ws_connect(std::string_view(url), options);
  if (!r.ok()) co_return false;
  co_await r.connection->close();
  co_return true;
}

void BM_Connect(benchmark::State& state, std::string route) {
  auto& f = fixture();
  // An error set before the loop makes it run zero iterations, so nothing is timed under the wrong
  // route.
  if (!use_route(route)) state.SkipWithError("proxy mode refused");
  const std::string url = f.peer.url();
  for (auto _ : state) {
    auto ok = run(connect_and_close(url, f.options));
    if (!ok || !*ok) {
      state.SkipWithError("connect failed");
      break;
    }
  }
}

// Hands over whatever connection the result holds without looking at ok(), which is why the caller
// also tests the pointer.
Task<std::unique_ptr<WsConnection>> open(const std::string& url, const WsConnectOptions& options) {
  auto r = co_await ws_connect(std::string_view(url), options);
  co_return std::move(r.connection);
}

Task<bool> echo(WsConnection& c, const std::string& frame) {
  auto message = WsMessage::binary(frame);
  auto sent = co_await c.send(std::move(message));
  if (!sent.ok()) co_return false;
  auto got = co_await c.receive();
  // Requires a successful receive, then a message present, then equal length. Only the size is
  // compared, not the content.
  co_return got.ok() && *got && (*got)->data.size() == frame.size();
}

// One connection is opened before the loop and reused, so the timing covers a send and a receive
// but no handshake or proxy negotiation.
void BM_RoundTrip(benchmark::State& state, std::string route) {
  auto& f = fixture();
  if (!use_route(route)) state.SkipWithError("proxy mode refused");
  const std::string url = f.peer.url();
  auto conn = run(open(url, f.options));
  if (!conn || !*conn) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string frame(3200 * 2, '\x01');  // 3,200 samples of 16 bits
  for (auto _ : state) {
    auto ok = run(echo(**conn, frame));
    if (!ok || !*ok) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  // Counted twice because the frame goes out and comes back: 6,400 bytes each way, 12,800 per
  // iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size() * 2));
  run(conn->get()->close());
}

// These names select the branches of use_route and form the benchmark names. "direct" must stay in
// the list, as it is the divisor of the ratios.
const std::vector<std::string> kRoutes = {"direct", "http_proxy", "socks5", "client"};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Names without the "/iterations:N" suffix of a fixed count.
    for (const auto& r : runs) {
      std::string name = r.benchmark_name();
      // "BM_Connect/socks5/iterations:200" becomes "BM_Connect/socks5". Without the suffix find
      // returns npos and substr keeps the whole name.
      name = name.substr(0, name.find("/iterations:"));
      times[name] = r.GetAdjustedRealTime();
    }
    // The base class prints the usual table; without this call only the ratios would appear.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const auto& route : kRoutes) {
    // A fixed count: the loopback peer keeps every connection's socket
    // until it stops.
    benchmark::RegisterBenchmark(("BM_Connect/" + route).c_str(), BM_Connect, route)
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(200);
    // No fixed count is needed here, since a run opens a single connection however many frames it
    // echoes.
    benchmark::RegisterBenchmark(("BM_RoundTrip/" + route).c_str(), BM_RoundTrip, route)->Unit(benchmark::kMicrosecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  for (const char* kind : {"BM_Connect", "BM_RoundTrip"}) {
    auto base = reporter.times.find(std::string(kind) + "/direct");
    // A filter may have left out the direct run, and then there is nothing to divide by. With 400
    // us direct and 600 us through a proxy, the line below prints 1.50x.
    if (base == reporter.times.end() || base->second <= 0) continue;
    for (const auto& route : kRoutes) {
      auto t = reporter.times.find(std::string(kind) + "/" + route);
      if (t != reporter.times.end() && route != "direct")
        std::printf("%s %s / direct: %.2fx\n", kind, route.c_str(), t->second / base->second);
    }
  }
  return 0;
}
