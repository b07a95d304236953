// The bridge's message handling against the fake program. Each case runs at
// two sizes; Google Benchmark's complexity fit shows the cost per message
// staying flat (linear time): a burst of notifications that arrives while
// "initialize" waits, then drained from the queue, and a reply streamed in
// deltas and assembled by a turn.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/codex_runtime/app_server.hpp"
#include "agent/codex_runtime/turn.hpp"
#include "core/runtime.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using dovize::err;
using dovize::Result;
using dovize::Runtime;
using dovize::Task;
using namespace dovize::agent::codex;

namespace {

// Prepares a private directory with the fake program and points the environment at it. PATH is
// replaced, not extended, so no other installed program of that name can be found through it.
struct Setup {
  fs::path dir;
  Setup() {
    // The process id keeps two benchmark processes running at once out of each other's files.
    dir = fs::temp_directory_path() / ("dovize-codex-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "data");
    fs::copy_file(DOVIZE_FAKE_CODEX_PATH, dir / "bin" / "codex", fs::copy_options::overwrite_existing);
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    ::unsetenv("DAROVORUREVU_CODEX_BIN");
    ::setenv("FAKE_CODEX_SCENARIO", (dir / "scenario.json").c_str(), 1);
    ::unsetenv("FAKE_CODEX_LOG");
  }
  ~Setup() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Overwrites the one file the environment variable names, so it must run before the program is
  // started. The temporary stream closes at the end of the statement, which flushes the file.
  void scenario(const Json& s) const { std::ofstream(dir / "scenario.json") << s.dump(); }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The benchmarks call setup() first, so the environment is changed before these threads exist.
// Being built later, the runtime is also destroyed before the directory is removed.
Runtime& runtime() {
  static Runtime rt(2);
  return rt;
}

// Aborts if the task does not deliver within two minutes. When T is itself a Result, its error is
// returned to the caller, who has to check it.
template <class T>
T run(Task<T> task) {
  auto h = runtime().spawn(std::move(task));
  auto out = h.join(std::chrono::minutes(2));
  if (!out || !*out) std::abort();
  return std::move(**out);
}

void BM_NotificationBurst(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Json before = Json::array();
  for (int i = 0; i < n; ++i)
    before.push_back({{"send", {{"method", "note/progress"}, {"params", {{"threadId", "T"}, {"i", i}}}}}});
  setup().scenario({{"methods", {{"initialize", {{"before", before}}}}}});
  for (auto _ : state) {
    // A new process per iteration, so its start is in the timing as a fixed cost that weighs less
    // at 10,000 messages than at 1,000.
    auto server = CodexAppServer::spawn(
        runtime().executor(),
        CodexLaunch{
            setup().dir / "bin" / "codex", "system", setup().dir / "data", {"disabled", std::nullopt, std::nullopt}});
    if (!server) std::abort();
    // The server and the count are passed as parameters because a coroutine keeps those in its
    // frame, while captures would live only in the lambda object.
    auto drained = run([](CodexAppServer& s, int count) -> Task<Result<int>> {
      auto init = co_await s.initialize();
      if (!init) co_return err(init.error());
      int got = 0;
      while (got < count) {
        // The 10 s limit applies to each message. If fewer than count arrive, the wait fails, the
        // error is returned and the benchmark aborts.
        auto m = co_await s.next_message(std::chrono::seconds(10));
        if (!m) co_return err(m.error());
        ++got;
      }
      co_await s.shutdown();
      co_return got;
    }(**server, n));
    if (!drained || *drained != n) std::abort();
  }
  // Gives the complexity fit its n; without it the oN request at registration has no size to fit
  // against.
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}
// The sizes differ by a factor of ten, so linear handling should take about ten times as long on
// top of the process start.
BENCHMARK(BM_NotificationBurst)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

void BM_StreamedDeltas(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  // The deltas carry the same thread and turn ids, T1 and U1, that the scripted replies to
  // thread/start and turn/start hand out below.
  Json after = Json::array();
  for (int i = 0; i < n; ++i)
    after.push_back(
        {{"send",
          {{"method", "item/agentMessage/delta"},
           {"params",
            {{"threadId", "T1"}, {"turnId", "U1"}, {"itemId", "m"}, {"delta", "word " + std::to_string(i) + " "}}}}}});
  // Must be the last entry, since it reports the turn as completed and the deltas have to come
  // before it.
  after.push_back({{"send",
                    {{"method", "turn/completed"},
                     {"params", {{"threadId", "T1"}, {"turn", {{"id", "U1"}, {"status", "completed"}}}}}}}});
  setup().scenario({{"methods",
                     {{"thread/start", {{"result", {{"thread", {{"id", "T1"}}}}}}},
                      {"turn/start", {{"result", {{"turn", {{"id", "U1"}}}}}, {"after", after}}}}}});
  std::size_t partial_bytes = 0;
  for (auto _ : state) {
    CodexTurnRequest r;
    r.prompt = "p";
    r.session = {"system", setup().dir / "data", {"disabled", std::nullopt, std::nullopt}};
    // Adds 1 for each non-empty partial text, so the total is a number of callbacks, not of bytes.
    // It is captured by reference and outlives the turn, because run waits for the result.
    r.on_partial_reply = [&](std::string_view t) { partial_bytes += t.size() > 0; };
    auto out = run([](CodexTurnRequest req) -> Task<Result<CodexTurnOutcome>> {
      co_return co_await run_local_codex_turn(std::move(req));
    }(std::move(r)));
    if (!out) std::abort();
    benchmark::DoNotOptimize(out->reply.size());
  }
  benchmark::DoNotOptimize(partial_bytes);
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StreamedDeltas)
    ->Arg(500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
