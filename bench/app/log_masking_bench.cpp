// The log sink masks every line by value: a line of ordinary length that
// holds no secret, written through the logger to a sink that drops it, with
// twelve keys known (every one in all its spellings) against the same line
// with none known. The ratio, timed in turns (support/turns.hpp), must stay
// at or below its goal. Lines that do hold a key (JSON-escaped,
// percent-encoded) are timed beside them.
#include <benchmark/benchmark.h>

#include <spdlog/sinks/null_sink.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "support/turns.hpp"

namespace {

using namespace dovize;

// One timed call writes this many lines, so a call of 10 ms means 0.5 us per line.
constexpr int kLinesPerCall = 20000;
constexpr double kGoal = 1.6;

// Built once, on first use, and handed out by reference. The index appears twice to make each key
// distinct: key 5 contains "-5-" and ends in 5 * 7919 = 39595.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 12; ++i)
      out.push_back("AIzaSyBench-" + std::to_string(i) + "-Qw7ErTy8UiOp9AsDf0GhJkLz" + std::to_string(i * 7919));
    return out;
  }();
  return all;
}

// Must contain none of keys(), or the plain case would also time the replacing of a key.
const std::string kPlainLine =
    "[Agent LLM] transport_retry provider=gemini proxy_mode=system http_route=direct attempt=2/3 "
    "refreshed_client=false error=\"Operation timed out after 30000 milliseconds with 0 bytes received\"";

void write_lines(const std::string& line) {
  // The line is passed as an argument, not as the format string, because the braces of the JSON
  // error line would be read as placeholders.
  for (int i = 0; i < kLinesPerCall; ++i) log::info("{}", line);
}

// The known keys are state shared by the whole process, so each case sets them itself before
// writing and does not rely on which case ran before.
void with_keys(bool known) {
  secrets::set_known_secrets(secrets::SecretSource::settings, known ? keys() : std::vector<std::string>{});
}

void BM_PlainLineTwelveKeysKnown(benchmark::State& state) {
  with_keys(true);
  for (auto _ : state) write_lines(kPlainLine);
}
BENCHMARK(BM_PlainLineTwelveKeysKnown)->Unit(benchmark::kMillisecond);

void BM_PlainLineNoKeyKnown(benchmark::State& state) {
  with_keys(false);
  for (auto _ : state) write_lines(kPlainLine);
}
BENCHMARK(BM_PlainLineNoKeyKnown)->Unit(benchmark::kMillisecond);

void BM_LineWithAnEscapedKey(benchmark::State& state) {
  with_keys(true);
  std::string escaped;
  for (char c : keys()[5]) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
    escaped += buf;
  }
  const std::string line =
      "[Agent LLM] API error 400 Bad Request: {\"error\":{\"message\":\"bad key " + escaped + "\"}}";
  for (auto _ : state) write_lines(line);
}
BENCHMARK(BM_LineWithAnEscapedKey)->Unit(benchmark::kMillisecond);

void BM_LineWithAPercentEncodedKey(benchmark::State& state) {
  with_keys(true);
  std::string encoded;
  for (char c : keys()[5]) {
    // Every character is encoded, even those a URL allows as they are: A becomes %41 and z becomes
    // %7a. Three characters and the null fill the buffer exactly.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02x", static_cast<unsigned char>(c));
    encoded += buf;
  }
  const std::string line =
      "[Agent LLM] GET https://generativelanguage.example/v1beta/models?key=" + encoded + " failed";
  for (auto _ : state) write_lines(line);
}
BENCHMARK(BM_LineWithAPercentEncodedKey)->Unit(benchmark::kMillisecond);

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by the full name, so aggregate rows get entries of their own; a later run of the same
    // name replaces the earlier one.
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Set before any case logs, so that the times hold no terminal or disk output.
  log::set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
  benchmark::Initialize(&argc, argv);
  TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  const char* a = "BM_PlainLineTwelveKeysKnown";
  const char* b = "BM_PlainLineNoKeyKnown";
  // When a filter leaves out either plain case, the run ends with success and the comparison in
  // turns is skipped.
  if (!reporter.times.count(a) || !reporter.times.count(b)) return 0;
  if (reporter.times[b] > 0)
    std::printf("plain line, twelve keys known / none, separate runs: %.2fx\n", reporter.times[a] / reporter.times[b]);
  constexpr int kRounds = 15;
  const bench::TurnsResult t = bench::in_turns(
      kRounds, 3,
      [] {
        // The two sides alternate, so each must set its keys again. That cost falls within the
        // timed call, spread over 20000 lines.
        with_keys(true);
        write_lines(kPlainLine);
      },
      [] {
        with_keys(false);
        write_lines(kPlainLine);
      });
  std::printf(
      "plain line, twelve keys known / none, in turns (median of %d rounds; %.2f ms / %.2f ms): %.2fx "
      "(goal %.2fx)\n",
      kRounds, t.candidate_ms, t.baseline_ms, t.ratio, kGoal);
  // Only the ratio timed in turns decides the exit code: 1.60 passes, 1.61 fails.
  return t.ratio > kGoal ? 1 : 0;
}
