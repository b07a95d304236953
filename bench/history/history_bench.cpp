// One record update of a 5,000-record history (read, parse, change, write,
// flush, rename), and the durable write of a 5-second recording.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "history/recordings.hpp"
#include "history/store.hpp"
#include "history/writers.hpp"
#include "support/bench_home.hpp"

namespace {

using bench::BenchHome;

namespace fs = std::filesystem;
using namespace dovize;

// Both benchmarks prepare their data in a BenchHome before the timed loop and then call the
// history functions on real files. The first writes the whole store once and updates the same
// record in every pass, giving the update only an id and an outcome, so home has to outlive the
// loop. The second writes the same buffer to a new file in each pass.
void BM_UpdateOneRecordOf5000(benchmark::State& state) {
  BenchHome home;
  history::TranscriptionStore store;
  for (int i = 0; i < 5000; ++i) {
    history::TranscriptionRecord r;
    // Adding i to a twelve-digit number keeps the last group at twelve digits: i = 2500 gives
    // 100000002500.
    r.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    r.text = "A dictated sentence of ordinary length, number " + std::to_string(i) + ".";
    r.original_text = r.text;
    r.asr_provider = "local";
    r.asr_model = "sensevoice";
    r.asr_duration_ms = 412;
    r.timestamp = 1700000000 + i;
    r.audio_file = "recordings/" + std::to_string(r.timestamp) + "_" + r.id + ".wav";
    r.duration_ms = 4200;
    store.records.push_back(r);
  }
  const fs::path path = history::transcriptions_path(home.data());
  if (!history::write_transcription_store(path, store).ok()) state.SkipWithError("could not write the history");
  const std::string id = store.records[2500].id;
  history::RecordOutcome outcome;
  outcome.status = "success";
  int n = 0;
  for (auto _ : state) {
    // The counter makes each text differ from the one stored by the pass before, so every update
    // is a real change.
    outcome.text = "updated " + std::to_string(n++);
    auto updated = history::update_transcription_text(id, outcome);
    if (!updated.ok()) state.SkipWithError(updated.error().c_str());
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_UpdateOneRecordOf5000)->Unit(benchmark::kMillisecond);

void BM_FlushFiveSecondWav(benchmark::State& state) {
  BenchHome home;
  // The buffer is 44 + 480,000 = 480,044 bytes, each set to 1.
  const std::vector<std::uint8_t> wav(44 + 5 * 48000 * 2, 1);
  auto dir = history::ensure_recordings_dir(home.data());
  if (!dir.ok()) state.SkipWithError(dir.error().c_str());
  int n = 0;
  for (auto _ : state) {
    // A new name in each pass means that no pass replaces a recording written by an earlier one.
    auto written = history::write_recording_durably(*dir / (std::to_string(n++) + ".wav"), wav);
    if (!written.ok()) state.SkipWithError(written.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wav.size()));
}
BENCHMARK(BM_FlushFiveSecondWav)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
