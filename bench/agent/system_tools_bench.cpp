// The page reduction of a 2 MB page against gumbo's parse of it alone (limit
// 1.5x), and the paging of a 5 MB file against reading its bytes (limit 3x),
// measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gumbo.h>

#include "agent/fs_safe.hpp"
#include "agent/tools/read_file.hpp"
#include "agent/tools/web_text.hpp"
#include "support/ratio_report.hpp"

namespace {

using namespace dovize;

// Both HTML benchmarks get these same bytes, built once at first use, so their ratio compares work
// on equal input.
const std::string& page() {
  static const std::string html = [] {
    std::string s = "<html><head><title>t</title><style>p{}</style></head><body><nav>menu</nav>";
    // The size is checked before each section, so the page passes 2,000,000 bytes by less than one
    // section, plus the closing tags. Every section mixes a heading, an entity, a list and a
    // script.
    for (int i = 0; s.size() < 2'000'000; ++i)
      s += "<h2>Section " + std::to_string(i) +
           "</h2><p>Some text &amp; more words in a paragraph.</p><ul><li>a</li>"
           "<li>b</li></ul><script>var x = 1;</script>\n";
    return s + "</body></html>";
  }();
  return html;
}

const std::string& big_file() {
  // The stream is closed when this lambda returns, so the file is completely written before a
  // caller gets its path.
  static const std::string path = [] {
    std::string p = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/dovize-bench-page.txt";
    std::ofstream out(p, std::ios::binary);
    std::string line;
    for (std::size_t n = 0; n < 5'000'000; n += line.size()) {
      line = "line " + std::to_string(n) + " of a long log file with some text\n";
      out << line;
    }
    return p;
  }();
  return path;
}

void BM_HtmlToText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent::html_to_text(page()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_HtmlToText)->Unit(benchmark::kMillisecond);

void BM_GumboParse(benchmark::State& state) {
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page().data(), page().size());
    benchmark::DoNotOptimize(out);
    // Each parse allocates a new tree, so it must be freed in every iteration; the time to free it
    // counts towards the baseline.
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
}
BENCHMARK(BM_GumboParse)->Unit(benchmark::kMillisecond);

void BM_PageFile(benchmark::State& state) {
  for (auto _ : state) {
    // The file is read again in every iteration, so the time covers reading as well as paging, as
    // the limit against a bare read expects.
    auto text = agent::read_text_file_safe(big_file(), {true, agent::kReadFileLimit, false});
    auto page = agent::page_text_lines(text.value(), "f", agent::PageRequest{0, 0, 2000, 24000});
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PageFile)->Unit(benchmark::kMillisecond);

void BM_ReadBytes(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(big_file(), std::ios::binary);
    // The empty braces make the end-of-stream iterator. Reading uses up the stream, which is why
    // each iteration opens the file anew.
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  // Both ratios need all four results; if a filter left one out, the lookups below would work with
  // a zero time.
  if (!t.count("BM_HtmlToText") || !t.count("BM_GumboParse") || !t.count("BM_PageFile") || !t.count("BM_ReadBytes"))
    return 0;
  const double html = t["BM_HtmlToText"] / t["BM_GumboParse"];
  const double paging = t["BM_PageFile"] / t["BM_ReadBytes"];
  std::printf("html_to_text vs gumbo parse: %.2fx (limit 1.50x)\n", html);
  std::printf("paging 5 MB vs reading the bytes: %.2fx (limit 3.00x)\n", paging);
  std::remove(big_file().c_str());
  // Both limits must hold: 1.40 for the page with 3.20 for the paging returns 1.
  return html <= 1.5 && paging <= 3.0 ? 0 : 1;
}
