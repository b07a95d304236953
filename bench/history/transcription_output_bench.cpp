// Output history: fingerprinting a 25 MiB kept copy (and keeping one: copy
// plus fingerprint), and the thumbnail of a 10 MiB image at the 40-megapixel
// bound (read, fingerprint, header, decode, resize, PNG, Base64). Peak
// memory is reported as the process's maximum resident size.
#include <benchmark/benchmark.h>

#include "core/base64.hpp"
#include "platform/output_image.hpp"
#include "history/transcription_output.hpp"

#include <png.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

using namespace dovize;
using namespace dovize::history;
namespace fs = std::filesystem;

// Measures output attachments on files generated in one temporary folder per process, which
// bench_dir() creates on first use and main removes at the end. Two benchmarks work on 25 MiB of
// noise, one hashing it and one having it classified and copied; the third sends a generated PNG
// through the whole thumbnail path. Each reports peak_mib() after its loop.
fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("dovize-output-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string random_bytes(std::size_t n) {
  // The fixed seed gives the same bytes in every run, so figures from different runs compare the
  // same input.
  std::mt19937_64 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. The value is a high-water mark
  // that never falls: a benchmark also reports any higher peak left by its own setup or by one
  // that ran earlier in the process.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_FingerprintCopy25MiB(benchmark::State& state) {
  const fs::path file = bench_dir() / "copy.png";
  write_file(file, random_bytes(26'214'400));
  for (auto _ : state) benchmark::DoNotOptimize(hash_output_attachment(file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 26'214'400);
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_FingerprintCopy25MiB)->Unit(benchmark::kMillisecond);

void BM_KeepGeneratedImage25MiB(benchmark::State& state) {
  const fs::path data = bench_dir() / "data";
  const fs::path source = managed_image_dir(data) / "big.png";
  write_file(source, random_bytes(26'214'400));
  const fs::path staging = data / "staging";
  const OutputAttachmentInput input{"big.png", "image/png", "image", GeneratedFile{source}, 26'214'400};
  for (auto _ : state) {
    // Each pass starts with an empty staging folder, so no copy from the pass before is in the
    // way. Clearing and creating it are part of the measured time.
    fs::remove_all(staging);
    fs::create_directories(staging);
    auto kept = classify_output_attachment(data, staging, input);
    // Any other storage kind means that no copy was kept, and the time would then describe
    // different work.
    if (!std::holds_alternative<GeneratedCopy>(kept.storage)) state.SkipWithError("not kept");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 26'214'400);
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_KeepGeneratedImage25MiB)->Unit(benchmark::kMillisecond);

// An 8000 x 5000 RGB PNG of about 10 MiB: noise in every twelfth row.
std::string big_png() {
  const std::uint32_t w = 8000, h = 5000;
  // Widening w first makes the product size_t: 8000 x 5000 x 3 is 120,000,000 bytes.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w * 3; ++x)
      pixels[static_cast<std::size_t>(y) * w * 3 + x] =
          y % 12 == 0 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>((x + y) & 0xFF);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer given, this call only stores the needed size. The second call writes into a
  // string of that size and sets size to the bytes used, to which the string is then cut.
  png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

void BM_Thumbnail40Megapixels(benchmark::State& state) {
  namespace img = platform::output_image;
  const std::string bytes = big_png();
  const fs::path file = bench_dir() / "big_image.png";
  write_file(file, bytes);
  for (auto _ : state) {
    // Reading the file inside the loop makes disk input part of every pass, as the thumbnail path
    // starts from a file.
    std::ifstream in(file, std::ios::binary);
    std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(hash_output_bytes(read));
    const auto format = img::recognise(read);
    auto dims = img::read_dimensions(*format, read);
    auto decoded = img::decode(*format, read);
    // Both results are checked before decoded is dereferenced for the resize.
    if (!dims.ok() || !decoded.ok()) {
      state.SkipWithError("decode failed");
      break;
    }
    auto thumb = img::resize(*decoded, img::fit_within({decoded->width, decoded->height}, 360, 240));
    auto png = img::encode_png(*thumb);
    benchmark::DoNotOptimize(base64_encode(*png));
  }
  state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
  state.counters["peak_MiB"] = peak_mib();
}
// Three fixed passes replace the library's own choice of iteration count.
BENCHMARK(BM_Thumbnail40Megapixels)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the folder can be deleted after the last
// benchmark. The error_code overload keeps a failed deletion from throwing, and the exit code
// stays 0.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
