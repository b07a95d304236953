// One record written by save_transcription in a history of 10,000 and
// 50,000 records on a file system that keeps whole seconds (ext4 with
// 128-byte inodes, loop-mounted; skipped with its reason where it cannot be
// mounted), beside the same on the ordinary disk. There, where no file
// kept to answer faster stands and a stamp read stands for a file only once
// its second has passed, the history knows the file it wrote itself and
// does not read the document again after each write: a write stays within
// 1.5x of the ordinary disk's, and the peak memory of the writes within the
// 50,000-record goal. Figures are medians of nine writes after the first
// read of the document.
#include "history/store.hpp"
#include "history/writers.hpp"
#include "support/bench_home.hpp"
#include "support/growth_table.hpp"
#include "support/history_data.hpp"
#include "support/percentile.hpp"
#include "support/whole_second_fs.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using bench::ms_since;
using namespace dovize;
using Clock = std::chrono::steady_clock;

// A line of /proc/self/status in MiB ("VmHWM", "VmRSS").
double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  return 0;
}

// The peak from here on (the kernel's high-water mark set back to now).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Writes {
  double ms = 0;
  double peak_mib = 0;
};

// Nine writes into a history of `n` records in a data folder under `base`.
Writes writes_in(const std::string& base, long n) {
  ::setenv("TMPDIR", base.c_str(), 1);
  bench::BenchHome home("dovize-bench-whole-seconds");
  bench::build_history(home.data(), static_cast<int>(n));
  // The first write reads the document whole, as after a start.
  if (!bench::save_one_dictation()) std::fprintf(stderr, "save failed\n");
  reset_peak();
  std::vector<double> writes;
  for (int i = 0; i < 9; ++i) {
    const auto t = Clock::now();
    if (!bench::save_one_dictation()) std::fprintf(stderr, "save failed\n");
    writes.push_back(ms_since(t));
  }
  Writes out{bench::percentile(writes, 0.5), status_mib("VmHWM")};
  history::let_go_of_kept_transcriptions();
  ::unsetenv("TMPDIR");
  return out;
}

}  // namespace

int main() {
  dovize::testing::WholeSecondFs disk(1024);
  if (!disk.skip_reason().empty()) {
    std::printf("history on whole seconds: skipped (%s)\n", disk.skip_reason().c_str());
    return 0;
  }
  const std::vector<long> sizes = {10000, 50000};
  bench::GrowthTable table("history on a file system of whole seconds", "records", sizes);
  const std::string ordinary = "one record written, ordinary disk", whole = "one record written, whole seconds",
                    ratio = "whole seconds / ordinary disk", peak = "peak resident memory of the writes, whole seconds";
  for (long n : sizes) table.goal(ratio, "x", n, 1.5);
  table.goal(peak, "MiB", 50000, 400);
  for (long n : sizes) {
    const Writes plain = writes_in(std::filesystem::temp_directory_path().string(), n);
    const Writes coarse = writes_in(disk.path().string(), n);
    table.set(ordinary, "ms", n, plain.ms);
    table.set(whole, "ms", n, coarse.ms);
    table.set(ratio, "x", n, coarse.ms / std::max(plain.ms, 0.01));
    table.set(peak, "MiB", n, coarse.peak_mib);
    std::printf("%ld records done\n", n);
    std::fflush(stdout);
  }
  return table.print() ? 0 : 1;
}
