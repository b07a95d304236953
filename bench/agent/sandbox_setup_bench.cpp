// The shell sandbox's set-up (the protected places found and the mounts
// planned) on a home whose hidden folders hold 200,000 files and 2,000
// links, against the same on an empty home: the walk below the hidden
// folders may cost at most 50 ms more; the places alone on the full home
// beside them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agent/confinement.hpp"
#include "agent/tools/shell_runner.hpp"
#include "support/ratio_report.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dovize;

// A home under the temporary folder: ~/.config/Dovize, and for a full one
// 200 folders of 1,000 files under ~/.cache and ~/.local/share, and 2,000
// links in ~/.config to files in ~/dotfiles.
class Home {
 public:
  explicit Home(bool full) {
    root_ = fs::temp_directory_path() / ("dovize-bench-sandbox-" + std::to_string(std::random_device{}()));
    fs::create_directories(home() / ".config" / "Dovize");
    if (!full) return;
    for (int folder = 0; folder < 200; ++folder) {
      const fs::path dir = home() / (folder % 2 ? ".cache" : ".local/share") / ("f" + std::to_string(folder));
      fs::create_directories(dir);
      for (int file = 0; file < 1000; ++file) std::ofstream(dir / ("file" + std::to_string(file)));
    }
    fs::create_directories(home() / "dotfiles");
    fs::create_directories(home() / ".config" / "links");
    for (int link = 0; link < 2000; ++link) {
      const std::string name = "l" + std::to_string(link);
      std::ofstream(home() / "dotfiles" / name) << "x\n";
      fs::create_symlink(home() / "dotfiles" / name, home() / ".config" / "links" / name);
    }
    // A home as it is between changes: its folders last changed a while ago.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  fs::path home() const { return root_ / "home"; }

 private:
  fs::path root_;
};

void set_up(benchmark::State& state, const Home& home) {
  ::setenv("HOME", home.home().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.home() / ".config").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_STATE_HOME");
  const fs::path data = home.home() / ".config" / "Dovize";
  for (auto _ : state) {
    auto setup = agent::prepare_sandbox(agent::confinement_for(data), "/usr/bin/bwrap");
    if (!setup) state.SkipWithError(setup.error().c_str());
    benchmark::DoNotOptimize(setup);
  }
}

void BM_SandboxSetupEmptyHome(benchmark::State& state) {
  static const Home home(false);
  set_up(state, home);
}
BENCHMARK(BM_SandboxSetupEmptyHome)->Unit(benchmark::kMillisecond);

void BM_SandboxSetupFullHome(benchmark::State& state) {
  static const Home home(true);
  set_up(state, home);
}
BENCHMARK(BM_SandboxSetupFullHome)->Unit(benchmark::kMillisecond);

// The places alone, without the mounts, on the full home.
void BM_ConfinementFullHome(benchmark::State& state) {
  static const Home home(true);
  ::setenv("HOME", home.home().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.home() / ".config").c_str(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(agent::confinement_for(home.home() / ".config" / "Dovize"));
}
BENCHMARK(BM_ConfinementFullHome)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!reporter.times.count("BM_SandboxSetupEmptyHome") || !reporter.times.count("BM_SandboxSetupFullHome")) return 0;
  const double extra = reporter.times["BM_SandboxSetupFullHome"] - reporter.times["BM_SandboxSetupEmptyHome"];
  std::printf("sandbox set-up, 200,000 files and 2,000 links against an empty home: +%.1f ms (limit +50 ms)\n", extra);
  return extra <= 50.0 ? 0 : 1;
}
