// Reassembling streamed replies: a 5 MB chat-completions stream fed in 4 KB
// chunks against a baseline that only splits the bytes at blank lines and
// parses each data value (the ratio must stay at or below 1.5x), and one
// 2 MB event fed in 1 KB chunks against the same event in one piece (at or
// below 2x). Each pair runs separately and then in turns (support/turns.hpp),
// so that a busy machine slows both sides alike; the ratios in turns decide.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/reply_stream.hpp"
#include "support/turns.hpp"

namespace {

using namespace dovize;

const std::string& many_events() {
  static const std::string body = [] {
    std::string out;
    for (int i = 0; out.size() < 5 * 1024 * 1024; ++i) {
      nlohmann::json chunk = {
          {"id", "chatcmpl-1"},
          {"choices",
           nlohmann::json::array({{{"index", 0}, {"delta", {{"content", "token " + std::to_string(i) + " "}}}}})}};
      out += "data: " + chunk.dump() + "\n\n";
    }
    return out + "data: [DONE]\n\n";
  }();
  return body;
}

const std::string& one_big_event() {
  static const std::string body = [] {
    nlohmann::json chunk = {
        {"choices", nlohmann::json::array({{{"delta", {{"content", std::string(2 * 1024 * 1024, 'x')}}}}})}};
    return "data: " + chunk.dump() + "\n\ndata: [DONE]\n\n";
  }();
  return body;
}

std::size_t reassemble(const std::string& body, std::size_t piece) {
  chat::StreamReader reader("deepseek");
  std::size_t seen = 0;
  for (std::size_t at = 0; at < body.size() && !reader.done(); at += piece) {
    auto fed = reader.feed(std::string_view(body).substr(at, piece), [&](const std::string& t) { seen = t.size(); });
    if (!fed) std::abort();
  }
  auto reply = reader.finish();
  if (!reply) std::abort();
  return seen;
}

// Splits at blank lines and parses each data value; nothing else.
std::size_t baseline(const std::string& body) {
  std::size_t parsed = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string_view event(body.data() + at, end - at);
    at = end + 2;
    if (event.starts_with("data: ")) event.remove_prefix(6);
    if (event == "[DONE]") break;
    auto value = nlohmann::json::parse(event);
    parsed += value.size();
  }
  return parsed;
}

void BM_Reassemble5MbIn4KbChunks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(reassemble(many_events(), 4096));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * many_events().size()));
}
BENCHMARK(BM_Reassemble5MbIn4KbChunks)->Unit(benchmark::kMillisecond);

void BM_Baseline5MbSplitAndParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(baseline(many_events()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * many_events().size()));
}
BENCHMARK(BM_Baseline5MbSplitAndParse)->Unit(benchmark::kMillisecond);

void BM_OneEvent2MbIn1KbChunks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(reassemble(one_big_event(), 1024));
}
BENCHMARK(BM_OneEvent2MbIn1KbChunks)->Unit(benchmark::kMillisecond);

void BM_OneEvent2MbInOnePiece(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(reassemble(one_big_event(), one_big_event().size()));
}
BENCHMARK(BM_OneEvent2MbInOnePiece)->Unit(benchmark::kMillisecond);

// Keeps the mean real time of each run.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The bodies are built before any timing: a run of one iteration would
  // otherwise count building 5 MB of events.
  (void)many_events();
  (void)one_big_event();
  TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  int code = 0;
  // A pair whose two runs were both asked for is timed in turns and checked.
  auto check = [&](const char* label, const char* a, const char* b, double limit, auto&& run_a, auto&& run_b) {
    if (!reporter.times.count(a) || !reporter.times.count(b)) return;
    if (reporter.times[b] > 0) std::printf("%s, separate runs: %.2fx\n", label, reporter.times[a] / reporter.times[b]);
    constexpr int kRounds = 15;
    const bench::TurnsResult t = bench::in_turns(kRounds, 3, run_a, run_b);
    std::printf("%s, in turns (median of %d rounds; %.2f ms / %.2f ms): %.2fx (limit %.2fx)\n", label, kRounds,
                t.candidate_ms, t.baseline_ms, t.ratio, limit);
    std::fflush(stdout);
    if (t.ratio > limit) code = 1;
  };
  check(
      "reassembly / baseline (5 MB, 4 KB chunks)", "BM_Reassemble5MbIn4KbChunks", "BM_Baseline5MbSplitAndParse", 1.5,
      [] { benchmark::DoNotOptimize(reassemble(many_events(), 4096)); },
      [] { benchmark::DoNotOptimize(baseline(many_events())); });
  check(
      "2 MB event, 1 KB chunks / one piece", "BM_OneEvent2MbIn1KbChunks", "BM_OneEvent2MbInOnePiece", 2.0,
      [] { benchmark::DoNotOptimize(reassemble(one_big_event(), 1024)); },
      [] { benchmark::DoNotOptimize(reassemble(one_big_event(), one_big_event().size())); });
  return code;
}
