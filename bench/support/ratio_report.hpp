// The frame of the benchmarks that hold a codec against plain nlohmann::json
// on one document: the nlohmann parse-and-dump baseline, and a main that
// prints the document's size and the ratio of the separate runs, then times
// the codec and the baseline in turns (support/turns.hpp) and fails when
// that ratio is over its goal.
#pragma once

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "support/turns.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Parses and dumps `doc` with nlohmann::json, as often as the run asks.
inline void nlohmann_parse_dump(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    std::string out = v.dump(2);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Keeps the mean real time of each run so the ratio can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// Runs the benchmarks and prints `label` with the time of `measured` over
// that of `baseline` in their separate runs; then times `codec` (one read
// and write of the document) against nlohmann's parse and dump of it in
// turns, prints that ratio beside `goal` and fails above it. A filter that
// leaves out `measured` skips the turns and passes.
inline int run_ratio_main(int argc, char** argv, const std::string& (*document)(), const char* measured,
                          const char* baseline, const char* label, void (*codec)(const std::string&), double goal) {
  benchmark::Initialize(&argc, argv);
  std::printf("document: %zu bytes\n", document().size());
  std::fflush(stdout);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto e = reporter.times.find(measured);
  auto n = reporter.times.find(baseline);
  if (e == reporter.times.end()) return 0;
  std::fflush(stdout);
  if (n != reporter.times.end() && n->second > 0)
    std::printf("%s, separate runs: %.2fx\n", label, e->second / n->second);
  const std::string& doc = document();
  constexpr int kRounds = 31;
  const TurnsResult t = in_turns(
      kRounds, 5, [&] { codec(doc); },
      [&] {
        auto v = nlohmann::json::parse(doc);
        std::string out = v.dump(2);
        benchmark::DoNotOptimize(out);
      });
  std::printf("%s, in turns (median of %d rounds; %.3f ms / %.3f ms): %.2fx (goal %.2fx)\n", label, kRounds,
              t.candidate_ms, t.baseline_ms, t.ratio, goal);
  return t.ratio <= goal ? 0 : 1;
}

}  // namespace bench
