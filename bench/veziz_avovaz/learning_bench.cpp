// Dictionary learning on a dictionary of 2,000 lines: one call that adds a
// term (the read, the lenient parse of every candidate's view, the
// rendering, the backup and the write).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/clock.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/learning/dictionary.hpp"

namespace {

namespace fs = std::filesystem;
namespace va = dovize::veziz_avovaz;

// Times learn_dictionary_apply on a folder that holds two logged events and a dictionary file.
// Folder builds the dictionary text once in memory; each iteration writes it back to disk with the
// timer paused, then applies one candidate that cites both events. Every timed call therefore
// starts from the same dictionary.
struct Folder {
  Folder() {
    path = fs::temp_directory_path() / ("dovize-learning-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(path / "memory");
    std::string text;
    for (int day = 0; day < 40; ++day) {
      char heading[32];
      // Days 0 to 27 fall in December and 28 to 39 in November, so the 40 headings differ: day 27
      // gives 2025-12-28, day 28 gives 2025-11-01.
      std::snprintf(heading, sizeof heading, "# 2025-%02d-%02d\n\n", 12 - day / 28, day % 28 + 1);
      text += heading;
      for (int i = 0; i < 50; ++i) {
        const int n = day * 50 + i;
        text += n % 3 == 0 ? "term" + std::to_string(n) + " -> Term" + std::to_string(n) + "\n"
                           : "Term" + std::to_string(n) + "\n";
      }
      text += "\n";
    }
    dictionary = text;
    // The candidate below cites these two ids as its evidence, so both places must change
    // together.
    for (const auto& [id, at, trigger] : {std::tuple{"draft", 1, va::VezizAvovazTrigger::voice_input_paste},
                                          {"final", 2, va::VezizAvovazTrigger::enter_send}}) {
      va::VezizAvovazEvent e;
      e.id = id;
      e.timestamp_ms = 1'766'000'000'000 + at;
      e.trigger = trigger;
      e.app = "Editor";
      (void)va::append_event(path, e);
    }
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
  std::string dictionary;
};

void BM_LearnDictionaryApply2000Lines(benchmark::State& state) {
  Folder folder;
  dovize::FakeClock clock;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The stream is a temporary that closes at the end of this statement, so the file is written
    // out before timing resumes.
    std::ofstream(folder.path / "memory" / "dictionary.md", std::ios::binary) << folder.dictionary;
    std::vector<va::VezizAvovazLearningCandidate> candidates(1);
    candidates[0].type = "dictionary";
    candidates[0].claim = candidates[0].reason = "product name";
    candidates[0].evidence_ids = {"draft", "final"};
    candidates[0].new_content = "NewTerm" + std::to_string(n++) + "\n";
    state.ResumeTiming();
    auto writes = va::learn_dictionary_apply(folder.path, candidates, clock);
    benchmark::DoNotOptimize(writes);
    // The outcome of a candidate is read from its status in the vector passed in, so a successful
    // return alone is not taken as proof.
    if (!writes || candidates[0].status != "applied") state.SkipWithError("the term was not applied");
  }
}
BENCHMARK(BM_LearnDictionaryApply2000Lines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
