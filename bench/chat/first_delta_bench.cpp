// How long a streamed chat reply's first piece takes from the moment the
// model peer writes it to the moment the turn emits its "chat-event",
// against a bare HttpClient read of the same stream through the same client.
// The peer holds each stream before its first frame; the clock starts at the
// release. Prints p50 and p90 of each (goal: the turn at most 1 ms more than
// the bare read at p50).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/runner.hpp"
#include "core/runtime.hpp"
#include "net/shared_clients.hpp"
#include "peers/model_peer.hpp"
#include "support/percentile.hpp"
#include "support/temp_dir.hpp"

namespace {

using bench::percentile;

using namespace dovize;
using Clock = std::chrono::steady_clock;

std::string text_frame(const std::string& content) {
  return "data: " +
         nlohmann::json{{"choices", nlohmann::json::array({nlohmann::json{{"delta", {{"content", content}}}}})}}
             .dump() +
         "\n\n";
}

struct Fixture {
  testing::ModelPeer peer{testing::ModelDialect::chat_completions};
  Runtime rt{2};
  testing::TempDir dir;
  net::HttpClient client = net::http_clients().shared_http_client();
  Fixture() {
    auto reply = testing::ModelReply::stream({text_frame("Hello"), text_frame(" there"), "data: [DONE]\n\n"});
    reply.hold_before_frame = 0;
    peer.set_default(reply);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The first moment something happened, set once from any thread.
struct FirstSignal {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;
  void fire() {
    std::lock_guard lock(mu);
    if (!at) at = Clock::now();
    cv.notify_all();
  }
  Clock::time_point wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return at.has_value(); });
    return *at;
  }
};

std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}

// Releases the held stream once the peer holds it; the time of the release.
Clock::time_point release_when_held(testing::ModelPeer& peer) {
  if (!peer.wait_until_held()) std::abort();
  const auto t0 = Clock::now();
  peer.release();
  return t0;
}

void record(benchmark::State& state, const char* name, Clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  state.SetIterationTime(secs);
  samples()[name].push_back(secs * 1e6);
}

void BM_TurnFirstDeltaEvent(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::filesystem::remove_all(f.dir / "chat_sessions");
    FirstSignal delta;
    chat::ChatTurnRequest request;
    request.config_dir = f.dir.path();
    request.provider = "deepseek";
    request.base_url = f.peer.url("/v1");
    request.api_key = "sk-bench";
    request.model = "deepseek-chat";
    request.text = "hi";
    chat::ChatTurnServices services;
    services.client = f.client;
    services.emit = [&delta](const nlohmann::ordered_json& e) {
      if (e["type"] == "assistant_delta") delta.fire();
    };
    auto handle = f.rt.spawn(chat::run_chat_turn(std::move(request), std::move(services)));
    const auto t0 = release_when_held(f.peer);
    const auto t1 = delta.wait();
    record(state, "turn", t1 - t0);
    auto done = handle.join(std::chrono::seconds(30));
    if (!done || !*done) state.SkipWithError("the turn failed");
  }
}

void BM_BareStreamRead(benchmark::State& state) {
  auto& f = fixture();
  const std::string body = f.peer.requests().empty() ? std::string("{}") : f.peer.requests().back().body;
  for (auto _ : state) {
    FirstSignal first;
    net::HttpRequest request;
    request.method = "POST";
    request.url = f.peer.url("/v1/chat/completions");
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}};
    request.body = body;
    request.timeout = std::chrono::seconds(30);
    request.on_body_chunk = [&first](std::string_view chunk) {
      if (chunk.find("data:") != std::string_view::npos) first.fire();
      return true;
    };
    Result<net::HttpResponse> sent = err("not sent");
    std::thread reader([&] { sent = f.client.send(request); });
    const auto t0 = release_when_held(f.peer);
    const auto t1 = first.wait();
    reader.join();
    record(state, "bare", t1 - t0);
    if (!sent) state.SkipWithError("the read failed");
  }
}

BENCHMARK(BM_TurnFirstDeltaEvent)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareStreamRead)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const auto& s = samples();
  for (const char* name : {"turn", "bare"}) {
    auto it = s.find(name);
    if (it == s.end()) continue;
    std::printf("%s: p50 %.0f us, p90 %.0f us (%zu runs)\n", name, percentile(it->second, 0.5),
                percentile(it->second, 0.9), it->second.size());
  }
  if (s.count("turn") && s.count("bare"))
    std::printf("first delta event over the bare read at p50: %+.0f us (goal at most +1000 us)\n",
                percentile(s.at("turn"), 0.5) - percentile(s.at("bare"), 0.5));
  return 0;
}
