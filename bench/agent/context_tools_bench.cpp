// search_transcriptions over a history of 5,000 records against loading that
// history alone (limit 1.5x). The process keeps the records it last read, so
// a load is a copy of the kept records, and the search reads them where they
// are kept: the ratio is the search's whole answer over that load. Both run
// from a private data folder; the ratio that counts is the one of the two
// timed in turns (support/turns.hpp), so that a busy machine slows both alike.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "history/search_transcriptions.hpp"
#include "history/store.hpp"
#include "support/ratio_report.hpp"
#include "support/turns.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dovize;

constexpr int kRecords = 5000;

const fs::path& data_root() {
  static const fs::path root = [] {
    fs::path base = fs::temp_directory_path() / ("dovize-bench-history-" + std::to_string(::getpid()));
    fs::create_directories(base / "Dovize");
    ::setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    history::TranscriptionStore store;
    for (int i = 0; i < kRecords; ++i) {
      history::TranscriptionRecord r;
      r.id = "rec-" + std::to_string(i);
      r.text = (i % 7 == 0 ? "Meeting notes about the Quarterly Report, 第" : "随手记下的一句话，关于午饭和天气 ") +
               std::to_string(i) + " — some more words to make a realistic dictation of a sentence or two.";
      r.timestamp = 1700000000 + (kRecords - i) * 600;
      r.focus_info = FocusInfo{.app_name = i % 2 ? "code" : "wechat"};
      store.records.push_back(std::move(r));
    }
    std::lock_guard lock(history::transcription_store_lock());
    auto written = history::write_transcription_store(history::transcriptions_path(base / "Dovize"), store);
    if (!written) std::abort();
    return base;
  }();
  return root;
}

const history::TranscriptionSearch& search() {
  static const history::TranscriptionSearch s{
      .query = "quarterly REPORT", .limit = 20, .date_from = "2023-11-01", .date_to = "2030-01-01"};
  return s;
}

bool search_once() {
  auto found = history::search_transcriptions(search());
  benchmark::DoNotOptimize(found);
  return found.ok() && found->extra;
}

bool load_once() {
  auto store = history::load_transcriptions();
  benchmark::DoNotOptimize(store);
  return store.ok() && store->records.size() == kRecords;
}

void BM_LoadTranscriptions(benchmark::State& state) {
  data_root();
  for (auto _ : state)
    if (!load_once()) state.SkipWithError("the load failed");
}
BENCHMARK(BM_LoadTranscriptions)->Unit(benchmark::kMillisecond);

void BM_SearchTranscriptions(benchmark::State& state) {
  data_root();
  for (auto _ : state)
    if (!search_once()) state.SkipWithError("the search failed");
}
BENCHMARK(BM_SearchTranscriptions)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& t = reporter.times;
  int status = 0;
  if (t.count("BM_SearchTranscriptions") && t.count("BM_LoadTranscriptions")) {
    std::printf("search_transcriptions over %d records vs loading them, separate runs: %.2fx\n", kRecords,
                t["BM_SearchTranscriptions"] / t["BM_LoadTranscriptions"]);
    std::fflush(stdout);
    bool failed = false;
    constexpr int kRounds = 31;
    const bench::TurnsResult turns = bench::in_turns(
        kRounds, 5, [&] { failed = !search_once() || failed; }, [&] { failed = !load_once() || failed; });
    if (failed) {
      std::printf("the search or a load failed while timed in turns\n");
      status = 1;
    } else {
      std::printf(
          "search_transcriptions over %d records vs loading them, in turns (median of %d rounds; %.3f ms / %.3f "
          "ms): %.2fx (limit 1.50x)\n",
          kRecords, kRounds, turns.candidate_ms, turns.baseline_ms, turns.ratio);
      status = turns.ratio <= 1.5 ? 0 : 1;
    }
  }
  std::error_code ec;
  fs::remove_all(data_root(), ec);
  return status;
}
