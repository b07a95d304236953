// The frame of the benchmarks that hold a codec against plain nlohmann::json
// on one document: the nlohmann parse-and-dump baseline, and a main that
// prints the document's size and the ratio and fails above 2x.
#pragma once

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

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
// that of `baseline`; the exit code is 1 above 2x. Without both runs (a
// filter left one out) it prints no ratio and passes.
inline int run_ratio_main(int argc, char** argv, const std::string& (*document)(), const char* measured,
                          const char* baseline, const char* label) {
  benchmark::Initialize(&argc, argv);
  std::printf("document: %zu bytes\n", document().size());
  std::fflush(stdout);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto e = reporter.times.find(measured);
  auto n = reporter.times.find(baseline);
  if (e == reporter.times.end() || n == reporter.times.end() || n->second <= 0) return 0;
  double ratio = e->second / n->second;
  std::fflush(stdout);
  std::printf("%s: %.2fx (limit 2.00x)\n", label, ratio);
  return ratio <= 2.0 ? 0 : 1;
}

}  // namespace bench
