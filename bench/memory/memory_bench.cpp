// list_notes over 1,000 notes and render_note_for_model of a 100 KB note.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "memory/note_text.hpp"
#include "memory/notes.hpp"
#include "support/bench_home.hpp"

namespace {

using bench::BenchHome;

namespace fs = std::filesystem;
using namespace dovize;

// Front matter with a description, then eight sections with a link in each: a small note of the
// same shape whatever the index.
std::string note_body(int i) {
  std::string body = "---\ndescription: Note " + std::to_string(i) + "\n---\n";
  for (int h = 0; h < 8; ++h) {
    body += "## Section " + std::to_string(h) + "\n\n";
    body += "Some text of the note with a [link](https://example.com/" + std::to_string(h) + ") and more words.\n\n";
  }
  return body;
}

void BM_ListNotes1000(benchmark::State& state) {
  BenchHome home;
  const fs::path knowledge = home.data() / "memory" / "knowledge";
  fs::create_directories(knowledge);
  // The temporary stream is closed at the end of the statement, so the files are complete before
  // the list is timed.
  for (int i = 0; i < 1000; ++i) std::ofstream(knowledge / ("Note " + std::to_string(i) + ".md")) << note_body(i);
  for (auto _ : state) {
    auto list = memory::list_memory_notes();
    // Two entries are expected beyond the 1,000 files written here. The exact count keeps a
    // listing that drops notes from passing as a fast one.
    if (!list.ok() || list->size() != 1002) state.SkipWithError("unexpected list");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListNotes1000)->Unit(benchmark::kMillisecond);

void BM_RenderNote100KB(benchmark::State& state) {
  std::string body;
  int i = 0;
  // Whole blocks are added until the size reaches 102,400 bytes, so the text ends slightly above
  // that and the rate below uses its real size. The counter makes headings and links differ from
  // block to block.
  while (body.size() < 100 * 1024) {
    body += "# Heading " + std::to_string(i) +
            "\n\n- item with `code` and **strong** text\n- see [site](https://example.com/" + std::to_string(i) +
            ") or ![img](./assets/a" + std::to_string(i) +
            ".png)\n\nProse mentions C:\\Users\\x and "
            "ftp://host/file and <script>hidden</script> text.\n\n";
    ++i;
  }
  for (auto _ : state) benchmark::DoNotOptimize(memory::render_note_for_model(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RenderNote100KB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
