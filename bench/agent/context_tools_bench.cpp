// search_transcriptions over a history of 5,000 records against loading that
// history alone (limit 1.5x), measured in the same run. Both read the file
// through load_transcriptions from a private data folder.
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

void BM_LoadTranscriptions(benchmark::State& state) {
  data_root();
  for (auto _ : state) benchmark::DoNotOptimize(history::load_transcriptions());
}
BENCHMARK(BM_LoadTranscriptions)->Unit(benchmark::kMillisecond);

void BM_SearchTranscriptions(benchmark::State& state) {
  data_root();
  const history::TranscriptionSearch search{
      .query = "quarterly REPORT", .limit = 20, .date_from = "2023-11-01", .date_to = "2030-01-01"};
  for (auto _ : state) {
    auto store = history::load_transcriptions();
    benchmark::DoNotOptimize(history::search_transcription_store(store.value(), search));
  }
}
BENCHMARK(BM_SearchTranscriptions)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::error_code ec;
  fs::remove_all(data_root(), ec);
  auto& t = reporter.times;
  if (!t.count("BM_SearchTranscriptions") || !t.count("BM_LoadTranscriptions")) return 0;
  const double ratio = t["BM_SearchTranscriptions"] / t["BM_LoadTranscriptions"];
  std::printf("search_transcriptions over %d records vs loading them: %.2fx (limit 1.50x)\n", kRecords, ratio);
  return ratio <= 1.5 ? 0 : 1;
}
