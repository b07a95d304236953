// Attachment uploads: one 4 MiB chunk appended (decode and write), and the
// peak resident memory over a 64 MiB upload in 4 MiB chunks, which must stay
// within 16 MB of the process before the upload and not grow with the file.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "memory/assets/uploads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dovize;

struct BenchData {
  BenchData() {
    root = fs::temp_directory_path() / ("dovize-upload-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
  }
  ~BenchData() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

std::string chunk_text(std::size_t n) {
  std::mt19937_64 rng(7);
  std::string bytes(n, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), n,
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_AppendChunk4MiB(benchmark::State& state) {
  BenchData data;
  const std::string text = chunk_text(memory::kMaxChunkBytes);
  for (auto _ : state) {
    state.PauseTiming();
    auto s = memory::begin_upload_session(data.root, "a.bin", std::nullopt, memory::kMaxChunkBytes, std::nullopt);
    state.ResumeTiming();
    if (!s.ok() || !memory::append_upload_chunk(data.root, s->upload_id, text, 0)) state.SkipWithError("append failed");
    state.PauseTiming();
    (void)memory::abort_upload_session(data.root, s->upload_id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * memory::kMaxChunkBytes);
}
BENCHMARK(BM_AppendChunk4MiB)->Unit(benchmark::kMillisecond);

void BM_Upload64MiBPeakMemory(benchmark::State& state) {
  BenchData data;
  const std::string text = chunk_text(memory::kMaxChunkBytes);
  const double idle = peak_mib();
  constexpr std::uint64_t kTotal = 64ull << 20;
  for (auto _ : state) {
    auto s = memory::begin_upload_session(data.root, "big.bin", std::nullopt, kTotal, std::nullopt);
    if (!s.ok()) state.SkipWithError("begin failed");
    for (std::uint64_t off = 0; s.ok() && off < kTotal; off += memory::kMaxChunkBytes)
      if (!memory::append_upload_chunk(data.root, s->upload_id, text, off)) state.SkipWithError("append failed");
    auto asset = memory::commit_upload_session(data.root, s->upload_id);
    if (!asset.ok()) state.SkipWithError("commit failed");
    fs::remove(memory::knowledge_assets_dir(data.root) / asset->display_name);
  }
  state.counters["idle_MiB"] = idle;
  state.counters["peak_MiB"] = peak_mib();
  state.counters["growth_MiB"] = peak_mib() - idle;  // goal: at most about 15 (16 MB)
}
BENCHMARK(BM_Upload64MiBPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
