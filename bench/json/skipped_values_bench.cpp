// Reads the settings document with a 20 MB array and with a 20 MB escaped
// string under unknown keys, which the reader skips without keeping. Prints
// the peak of memory while reading (the text plus the heap the read takes at
// its peak) over the text's size, and the time over that of the same
// document without the unknown value and over that of plain nlohmann::json
// parsing the same text. Fails when the peak is above 2x the text's size or
// the time above 2x nlohmann's.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "config/app_config.hpp"

namespace {

// Bytes requested and not yet freed, and below it the highest level of that sum since peak_heap
// last reset it. Atomic because operator new can be called from several threads at once.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
// Room in front of a block for its size. Sixteen bytes, more than a std::size_t needs, keep the
// returned pointer 16-byte aligned where malloc's is.
constexpr std::size_t kHeader = 16;

void* counted_alloc(std::size_t n) {
  auto* raw = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (raw == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(raw) = n;
  std::size_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends when this level is stored or another thread
  // has already recorded one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return raw + kHeader;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  auto* raw = static_cast<unsigned char*>(p) - kHeader;
  // The size comes from the header because the unsized forms of delete are given no length. The
  // header's own bytes are left out of the count on both sides.
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(raw), std::memory_order_relaxed);
  std::free(raw);
}

}  // namespace

// Replacing the global operators counts the parsers' allocations without touching their code. A
// block from counted_alloc starts 16 bytes past malloc's address, so it has to come back through
// counted_free.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    // counted_alloc reports failure by throwing, which would end the program if it left a noexcept
    // function; callers of the nothrow form expect null.
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace bench {

using namespace dovize;

constexpr std::size_t kBig = 20u << 20;

// The default settings document with `member` as its first member.
std::string with_member(const std::string& member) {
  std::string doc = config::app_config_to_pretty_json(config::default_app_config());
  // Position 1 is just after the opening brace. The comma after the new member needs another
  // member behind it, which the default document supplies.
  if (!member.empty()) doc.insert(1, "\n  " + member + ",");
  return doc;
}

const std::string& base_document() {
  static const std::string doc = with_member("");
  return doc;
}

const std::string& array_document() {
  static const std::string doc = [] {
    std::string member = "\"unknown_array\": [";
    // The last step can pass kBig by fewer than 22 bytes and the closing adds two, so 64 spare
    // bytes avoid a reallocation.
    member.reserve(kBig + 64);
    for (unsigned i = 0; member.size() < kBig; ++i) {
      member += std::to_string(i % 1000);
      // An object follows every fourth number, as in 0,1,2,3,{"k":[true,null]},4, so skipping has
      // to follow nesting too. The trailing comma this leaves is why a last 0 is added before the
      // bracket.
      member += i % 4 == 3 ? ",{\"k\":[true,null]}," : ",";
    }
    member += "0]";
    return with_member(member);
  }();
  return doc;
}

const std::string& string_document() {
  static const std::string doc = [] {
    // The loop appends whole pieces of 25 bytes, so no escape is cut in two. A piece holds short
    // escapes, a Unicode escape and a surrogate pair.
    std::string member = "\"unknown_text\": \"";
    member.reserve(kBig + 64);
    while (member.size() < kBig) member += "a\\u00e9\\n\\\"\\ud83d\\ude00 b";
    member += "\"";
    return with_member(member);
  }();
  return doc;
}

void read_settings(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto c = config::app_config_from_str(doc);
    if (!c.ok()) {
      state.SkipWithError(c.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void parse_nlohmann(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_ReadBase(benchmark::State& s) { read_settings(s, base_document()); }
void BM_ReadUnknownArray(benchmark::State& s) { read_settings(s, array_document()); }
void BM_ReadUnknownString(benchmark::State& s) { read_settings(s, string_document()); }
void BM_NlohmannUnknownArray(benchmark::State& s) { parse_nlohmann(s, array_document()); }
void BM_NlohmannUnknownString(benchmark::State& s) { parse_nlohmann(s, string_document()); }
BENCHMARK(BM_ReadBase);
BENCHMARK(BM_ReadUnknownArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadUnknownString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannUnknownArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannUnknownString)->Unit(benchmark::kMillisecond);

// Heap bytes above the level at the start, at the peak of one call of `f`.
template <class F>
std::size_t peak_heap(F&& f) {
  // What is already in memory belongs to base and drops out: going from 40 MB live to a peak of 45
  // MB gives 5 MB. The result may be freed before the last line, since allocations only ever raise
  // g_peak.
  std::size_t base = g_live.load();
  g_peak.store(base);
  f();
  return g_peak.load() - base;
}

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The adjusted time is per iteration and in the run's own unit, so main has to scale
    // milliseconds before it compares them with nanoseconds.
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // In nanoseconds, whatever unit the run printed.
  double ns(const std::string& name) const {
    auto it = times.find(name);
    // Zero stands for a benchmark that didn't run; main then passes over the comparison.
    return it == times.end() ? 0 : it->second;
  }
  std::map<std::string, double> times;
};

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  benchmark::Initialize(&argc, argv);
  // Ties a text to the names of its two benchmarks, which must equal the registered ones or the
  // time check is passed over. The reference avoids a copy of 20 MB.
  struct Doc {
    const char* label;
    const std::string& text;
    const char* read;
    const char* nlohmann;
  } docs[] = {{"20 MB unknown array", array_document(), "BM_ReadUnknownArray", "BM_NlohmannUnknownArray"},
              {"20 MB escaped unknown string", string_document(), "BM_ReadUnknownString", "BM_NlohmannUnknownString"}};
  const std::size_t base_peak =
      peak_heap([] { benchmark::DoNotOptimize(config::app_config_from_str(base_document())); });
  std::printf("settings document without them: %zu bytes, read peak heap %zu bytes\n", base_document().size(),
              base_peak);
  bool ok = true;
  for (const auto& d : docs) {
    const std::size_t peak = peak_heap([&] { benchmark::DoNotOptimize(config::app_config_from_str(d.text)); });
    const std::size_t nl = peak_heap([&] { benchmark::DoNotOptimize(nlohmann::json::parse(d.text)); });
    // The limit of 2 leaves the read as much heap as the text itself takes: 20 MB of text and 5 MB
    // of heap give 25 / 20 = 1.25.
    const double memory = static_cast<double>(d.text.size() + peak) / static_cast<double>(d.text.size());
    std::printf(
        "%s: %zu bytes; read peak heap %zu bytes (%.2fx the document without it, nlohmann %zu bytes); "
        "peak memory with the text %.3fx its size (limit 2.00x)\n",
        d.label, d.text.size(), peak, base_peak ? static_cast<double>(peak) / base_peak : 0.0, nl, memory);
    ok = ok && memory <= 2.0;
  }
  std::fflush(stdout);
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  const double base = reporter.ns("BM_ReadBase");
  for (const auto& d : docs) {
    // These two come in milliseconds, while BM_ReadBase sets no unit and gives nanoseconds by
    // default. So 30 ms becomes 3e7 below, and over a base of 30,000 that is 1,000 times.
    const double t = reporter.ns(d.read), n = reporter.ns(d.nlohmann);
    if (t <= 0 || n <= 0 || base <= 0) continue;  // filtered out
    // Both times in the unit each run printed: normalise milliseconds.
    const double t_ns = t * 1e6, n_ns = n * 1e6;
    std::printf("%s: read time %.1f ms, %.0fx the document without it, %.2fx nlohmann parsing (limit 2.00x)\n", d.label,
                t, t_ns / base, t_ns / n_ns);
    ok = ok && t_ns / n_ns <= 2.0;
  }
  return ok ? 0 : 1;
}
