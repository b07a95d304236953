// The agent loop's own cost: a 40-iteration run over a 50 KB conversation,
// one no-op tool call per iteration and the loopback peer answering at
// once, per iteration, against the bare round trip of the same first body
// to the same peer through the same client. Both run separately, then in
// turns (support/turns.hpp: one loop run against 40 bare round trips, round
// after round), so that a busy machine slows both alike; the ratio in turns
// fails above 1.5x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/runner/loop.hpp"
#include "peers/model_peer.hpp"
#include "support/ratio_report.hpp"
#include "support/turns.hpp"

namespace {

using namespace dovize;
using nlohmann::json;

constexpr int kIterations = 40;

class NoopTool final : public agent::Tool {
 public:
  std::string name() const override { return "noop"; }
  agent::ToolDefinition definition() const override { return {"noop", "does nothing", json{{"type", "object"}}}; }
  Task<Result<agent::ToolResult>> execute(json, std::shared_ptr<agent::ToolContext>) const override {
    agent::ToolResult r;
    r.title = "noop";
    r.output = "ok";
    co_return r;
  }
};

std::string tool_reply(int n) {
  json call = {{"id", "call_" + std::to_string(n)},
               {"type", "function"},
               {"function", {{"name", "noop"}, {"arguments", json{{"n", n}}.dump()}}}};
  return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"tool_calls", json::array({call})}}}}})},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}}
      .dump();
}

struct Fixture {
  testing::ModelPeer peer{testing::ModelDialect::chat_completions};
  Runtime rt{2};
  std::shared_ptr<agent::ToolRegistry> registry = std::make_shared<agent::ToolRegistry>();
  agent::AgentLlmRequest model;
  std::vector<json> start;
  json tools;

  Fixture() {
    registry->register_tool(std::make_shared<NoopTool>());
    tools = agent::tool_definitions_json(registry->definitions());
    model.provider = "deepseek";
    model.endpoint = peer.url("/v1");
    model.api_key = "sk-bench";
    model.model = "deepseek-chat";
    model.client = *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build();
    model.sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
    std::string filler;
    while (filler.size() < 50 * 1024) filler += "The quick brown fox jumps over the lazy dog. ";
    start = {json{{"content", "You are the assistant."}, {"role", "system"}},
             json{{"content", filler}, {"role", "user"}}};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One run of the loop over the fixture's conversation; whether it made its 40 calls.
bool one_loop_run(Fixture& f) {
  std::vector<testing::ModelReply> replies;
  for (int i = 0; i < kIterations; ++i) replies.push_back(testing::ModelReply{.body = tool_reply(i)});
  f.peer.script(std::move(replies));
  std::vector<json> conversation = f.start;
  std::vector<std::string> paths;
  agent::SessionUsage usage;
  std::vector<agent::LlmCallTrace> calls;
  std::vector<agent::ToolExecutionTrace> executions;
  std::vector<agent::AgentRuntimeTraceEvent> events;
  // A registry per run, as in the product: its rate limit counts one run's calls.
  auto registry = std::make_shared<agent::ToolRegistry>();
  registry->register_tool(std::make_shared<NoopTool>());
  agent::AgentLoopRun run{conversation, f.tools,    paths, f.model,
                          registry,     nullptr,    usage, std::make_shared<std::atomic<bool>>(false),
                          calls,        executions, events};
  run.run_id = "run_1_00000000";
  run.emit = [](const json& e) { benchmark::DoNotOptimize(e); };
  auto done = f.rt.spawn(agent::agent_loop(std::move(run))).join(std::chrono::minutes(5));
  return done && usage.llm_calls == kIterations;
}

agent::AgentLlmRequest bare_request(const Fixture& f) {
  agent::AgentLlmRequest request = f.model;
  request.messages = json(f.start);
  request.tools = f.tools;
  return request;
}

// One model round trip of the first body, as the loop's first call sends it.
bool one_round_trip(Fixture& f, const agent::AgentLlmRequest& request) {
  f.peer.script({testing::ModelReply{.body = tool_reply(0)}});
  auto done = f.rt.spawn(agent::send_agent_llm_request(request, 1)).join(std::chrono::minutes(1));
  return done && done->ok() && done->value().ok();
}

void BM_AgentLoopIteration(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    if (!one_loop_run(f)) state.SkipWithError("the run did not make 40 calls");
  state.counters["iterations"] = kIterations;
}
BENCHMARK(BM_AgentLoopIteration)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  const agent::AgentLlmRequest request = bare_request(f);
  for (auto _ : state)
    if (!one_round_trip(f, request)) state.SkipWithError("the round trip failed");
}
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto run = reporter.times.find("BM_AgentLoopIteration/real_time");
  auto bare = reporter.times.find("BM_BareRoundTrip/real_time");
  if (run == reporter.times.end() || bare == reporter.times.end() || bare->second <= 0) return 0;
  std::printf("per iteration over the bare round trip, separate runs: %.2fx\n",
              run->second / kIterations / bare->second);
  std::fflush(stdout);
  auto& f = fixture();
  const agent::AgentLlmRequest request = bare_request(f);
  bool failed = false;
  constexpr int kRounds = 11;
  const bench::TurnsResult t = bench::in_turns(
      kRounds, 2, [&] { failed = !one_loop_run(f) || failed; },
      [&] {
        for (int i = 0; i < kIterations; ++i) failed = !one_round_trip(f, request) || failed;
      });
  if (failed) {
    std::printf("the loop or a round trip failed while timed in turns\n");
    return 1;
  }
  std::printf(
      "per iteration over the bare round trip, in turns (median of %d rounds; %.3f ms / %.3f ms): %.2fx "
      "(limit 1.50x)\n",
      kRounds, t.candidate_ms / kIterations, t.baseline_ms / kIterations, t.ratio);
  return t.ratio <= 1.5 ? 0 : 1;
}
