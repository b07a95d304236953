// One correction through the whole core (request, dispatch, the OpenAI
// Responses call, answer reading) against a bare HttpClient send of the same
// body and answer through the same client; and one send on a fresh client
// against one on a client warmed by warmup_ai_connection. The peer answers at
// once. Prints the core's ratio of the separate runs, then the one of the
// two timed in turns, which fails the run over its goal (1.2x), and the
// connections the peer saw per round.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/common/warmup.hpp"
#include "ai/correction/flow.hpp"
#include "ai/correction/request.hpp"
#include "core/runtime.hpp"
#include "net/async_send.hpp"
#include "net/shared_clients.hpp"
#include "peers/model_peer.hpp"
#include "support/turns.hpp"

namespace {

using namespace dovize;

struct Fixture {
  testing::ModelPeer peer;
  Runtime rt{2};
  Fixture() {
    testing::ModelReply answer;
    answer.body = testing::ModelPeer::responses_answer("Corrected text.");
    peer.set_default(answer);
  }
  ai::CorrectionRequest request() const {
    ai::ProviderRequestSettings s;
    s.model = "gpt-5.4-mini";
    s.endpoint = peer.url("/v1");
    s.api_key = "sk-bench";
    return ai::new_correction_request(config::CorrectorProvider::openai, std::move(s), true);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class T>
bool run(Task<T> task) {
  auto handle = fixture().rt.spawn(std::move(task));
  auto r = handle.join(std::chrono::seconds(30));
  return r && r->ok();
}

Task<bool> correct_once(ai::CorrectionRequest request) {
  auto r = co_await ai::run_correction(request, "hello world");
  co_return r.ok();
}

// The request the Responses call sends, sent bare.
Task<bool> send_once(std::string url, std::string body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}};
  request.body = std::move(body);
  auto sent = co_await net::send_async(net::http_clients().shared_http_client(), std::move(request));
  if (!sent) std::fprintf(stderr, "send failed: %s\n", sent.error().c_str());
  if (!sent || sent->status != 200) co_return false;
  auto parsed = nlohmann::json::parse(sent->body, nullptr, false);
  co_return !parsed.is_discarded();
}

// The body of the core's last request, taken from the peer.
std::string recorded_body() {
  auto& f = fixture();
  if (f.peer.requests().empty()) run(correct_once(f.request()));
  auto requests = f.peer.requests();
  return requests.empty() ? std::string() : requests.back().body;
}

void BM_RunCorrection(benchmark::State& state) {
  auto& f = fixture();
  const auto request = f.request();
  for (auto _ : state)
    if (!run(correct_once(request))) state.SkipWithError("correction failed");
}

void BM_BareSend(benchmark::State& state) {
  auto& f = fixture();
  const std::string body = recorded_body();
  const std::string url = f.peer.url("/v1/responses");
  for (auto _ : state)
    if (!run(send_once(url, body))) state.SkipWithError("send failed");
}

// Each round replaces the shared clients, so the send opens its own
// connection; with `warm`, the warm-up runs first (outside the timing).
void BM_SendOnNewClient(benchmark::State& state, bool warm) {
  auto& f = fixture();
  const std::string body = recorded_body();
  const std::string url = f.peer.url("/v1/responses");
  const int before = f.peer.connections();
  for (auto _ : state) {
    state.PauseTiming();
    net::http_clients().refresh_all_http_clients(true, "bench");
    if (warm) run(ai::warmup_ai_connection("openai", f.peer.url("/v1")));
    state.ResumeTiming();
    if (!run(send_once(url, body))) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.counters["connections_per_round"] =
      static_cast<double>(f.peer.connections() - before) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_RunCorrection)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSend)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
// A fixed count: each round leaves a closed connection in TIME_WAIT, and an
// open-ended run of both cases used up the loopback's ephemeral ports.
BENCHMARK_CAPTURE(BM_SendOnNewClient, fresh, false)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK_CAPTURE(BM_SendOnNewClient, warmed, true)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Keeps the medians so the ratio can be printed.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

constexpr double kGoal = 1.2;

// The core and the bare send timed in turns (support/turns.hpp), so that a
// busy machine slows both alike: each round keeps the fastest of its calls
// of each, and the ratio is the median of the rounds' ratios.
bool core_against_bare(int rounds, int reps, bench::TurnsResult& out) {
  auto& f = fixture();
  const auto request = f.request();
  const std::string body = recorded_body();
  const std::string url = f.peer.url("/v1/responses");
  bool failed = false;
  out = bench::in_turns(
      rounds, reps, [&] { failed = !run(correct_once(request)) || failed; },
      [&] { failed = !run(send_once(url, body)) || failed; });
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto core = reporter.medians.find("BM_RunCorrection");
  auto bare = reporter.medians.find("BM_BareSend");
  if (core != reporter.medians.end() && bare != reporter.medians.end() && bare->second > 0)
    std::printf("run_correction over a bare send, medians of the runs above: %.2fx\n", core->second / bare->second);
  constexpr int kRounds = 201;
  constexpr int kReps = 10;
  bench::TurnsResult t;
  if (!core_against_bare(kRounds, kReps, t)) {
    std::printf("a correction or a bare send failed while timed in turns\n");
    return 1;
  }
  std::printf(
      "run_correction over a bare send, in turns (median of %d rounds of %d; %.0f us / %.0f us): %.2fx (goal "
      "%.2fx)\n",
      kRounds, kReps, t.candidate_ms * 1000, t.baseline_ms * 1000, t.ratio, kGoal);
  return t.ratio <= kGoal ? 0 : 1;
}
