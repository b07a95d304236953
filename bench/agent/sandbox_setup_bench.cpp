// The shell's whole call as the tool makes it (the protected places found,
// the mounts planned, `true` run through the real bwrap) on homes that hold
// many files and links, against the same call on an empty home, in turns:
//  - the full home: 200 folders of 1,000 files under ~/.cache and
//    ~/.local/share, and 2,000 links in ~/.config/links to files in
//    ~/dotfiles;
//  - 3,000 files directly in the home;
//  - 3,000 links in ~/.config/links to files in one visible folder;
// each may cost at most 50 ms more than the empty home's call. A home with
// 20,000 links in 200 folders to files in 200 folders must run its command.
// The first call of a process on each home (its listings not yet kept) is
// printed beside.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agent/confinement.hpp"
#include "agent/tools/shell_runner.hpp"
#include "support/turns.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dovize;

enum class Layout { empty, full, files_in_home, links_to_one_folder, links_in_folders };

// A home under the temporary folder with ~/.config/Dovize and the layout's
// files and links.
class Home {
 public:
  explicit Home(Layout layout) {
    root_ = fs::temp_directory_path() / ("dovize-bench-sandbox-" + std::to_string(std::random_device{}()));
    fs::create_directories(home() / ".config" / "Dovize");
    switch (layout) {
      case Layout::empty:
        break;
      case Layout::full:
        for (int folder = 0; folder < 200; ++folder) {
          const fs::path dir = home() / (folder % 2 ? ".cache" : ".local/share") / ("f" + std::to_string(folder));
          fs::create_directories(dir);
          for (int file = 0; file < 1000; ++file) std::ofstream(dir / ("file" + std::to_string(file)));
        }
        links(2000, 1);
        break;
      case Layout::files_in_home:
        for (int file = 0; file < 3000; ++file) std::ofstream(home() / ("photo" + std::to_string(file) + ".jpg"));
        break;
      case Layout::links_to_one_folder:
        links(3000, 1);
        break;
      case Layout::links_in_folders:
        links(20000, 200);
        break;
    }
    // A home as it is between changes: its folders last changed a while ago.
    if (layout != Layout::empty) std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  fs::path home() const { return root_ / "home"; }

 private:
  // `count` links in ~/.config/links, spread over `folders` folders, each
  // to a file of its own in the folder of the same name in ~/dotfiles.
  void links(int count, int folders) {
    for (int link = 0; link < count; ++link) {
      const std::string folder = folders == 1 ? "" : "d" + std::to_string(link % folders);
      const std::string name = "l" + std::to_string(link);
      const fs::path file = home() / "dotfiles" / folder / name;
      const fs::path at = home() / ".config" / "links" / folder / name;
      fs::create_directories(file.parent_path());
      fs::create_directories(at.parent_path());
      std::ofstream(file) << "x\n";
      fs::create_symlink(file, at);
    }
  }

  fs::path root_;
};

// One call as the shell tool makes it: the places found afresh, and the
// command run in the home. The time in ms, or nothing when it did not run.
std::optional<double> call_ms(const Home& home) {
  ::setenv("HOME", home.home().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.home() / ".config").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  const auto start = std::chrono::steady_clock::now();
  agent::ShellSandbox sandbox;
  sandbox.confinement = agent::confinement_for(home.home() / ".config" / "Dovize");
  const auto outcome = agent::run_shell_command("true", home.home(), sandbox);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (outcome.sandbox_error || outcome.start_error || outcome.text != "(no output)") {
    std::fprintf(stderr, "not run: %s\n",
                 outcome.sandbox_error.value_or(outcome.start_error.value_or(outcome.text)).c_str());
    return std::nullopt;
  }
  return ms;
}

// The first call of a process on `home`: made in a child of this process,
// which has not called on it yet.
std::optional<double> first_call_ms(const Home& home) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    const auto ms = call_ms(home);
    const double sent = ms.value_or(-1);
    const ssize_t wrote = ::write(out[1], &sent, sizeof sent);
    ::_exit(wrote == sizeof sent ? 0 : 1);
  }
  ::close(out[1]);
  double got = -1;
  const bool read = child > 0 && ::read(out[0], &got, sizeof got) == sizeof got;
  ::close(out[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  if (!read || got < 0) return std::nullopt;
  return got;
}

// Each home is made at its first use.
const Home& home_of(Layout layout) {
  switch (layout) {
    case Layout::full: {
      static const Home home(Layout::full);
      return home;
    }
    case Layout::files_in_home: {
      static const Home home(Layout::files_in_home);
      return home;
    }
    case Layout::links_to_one_folder: {
      static const Home home(Layout::links_to_one_folder);
      return home;
    }
    case Layout::links_in_folders: {
      static const Home home(Layout::links_in_folders);
      return home;
    }
    case Layout::empty:
      break;
  }
  static const Home home(Layout::empty);
  return home;
}

void BM_ShellCall(benchmark::State& state, Layout layout) {
  const Home& home = home_of(layout);
  for (auto _ : state)
    if (!call_ms(home)) state.SkipWithError("the command did not run");
}
BENCHMARK_CAPTURE(BM_ShellCall, EmptyHome, Layout::empty)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShellCall, FullHome, Layout::full)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShellCall, FilesInHome, Layout::files_in_home)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShellCall, LinksToOneFolder, Layout::links_to_one_folder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShellCall, LinksInFolders, Layout::links_in_folders)->Unit(benchmark::kMillisecond);

struct Row {
  const char* name;
  Layout layout;
  bool limited;
};

}  // namespace

int main(int argc, char** argv) {
  constexpr double kLimitMs = 50.0;
  const Row rows[] = {
      {"the full home (200,000 files, 2,000 links)", Layout::full, true},
      {"3,000 files directly in the home", Layout::files_in_home, true},
      {"3,000 links to files in one folder", Layout::links_to_one_folder, true},
      {"20,000 links in 200 folders", Layout::links_in_folders, false},
  };
  // The first calls before any call of this process.
  const Home& empty = home_of(Layout::empty);
  const auto empty_first = first_call_ms(empty);
  std::optional<double> firsts[std::size(rows)];
  for (std::size_t i = 0; i < std::size(rows); ++i) firsts[i] = first_call_ms(home_of(rows[i].layout));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  bool ok = empty_first.has_value();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Home& home = home_of(rows[i].layout);
    bool ran = true;
    const auto turns = bench::in_turns(
        5, 3,
        [&] {
          if (!call_ms(home)) ran = false;
        },
        [&] { (void)call_ms(empty); });
    const double extra = turns.candidate_ms - turns.baseline_ms;
    const bool within = ran && (!rows[i].limited || extra <= kLimitMs);
    ok = ok && within && firsts[i].has_value();
    std::printf(
        "shell call, %s: %.1f ms against %.1f ms on an empty home, %+.1f ms%s; first call of a process %.1f ms "
        "against %.1f ms%s\n",
        rows[i].name, turns.candidate_ms, turns.baseline_ms, extra,
        !ran              ? " (NOT RUN)"
        : rows[i].limited ? " (limit +50 ms)"
                          : " (runs)",
        firsts[i].value_or(-1), empty_first.value_or(-1), firsts[i] ? "" : " (NOT RUN)");
  }
  return ok ? 0 : 1;
}
