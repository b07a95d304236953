// The shell's whole call as the tool makes it (the protected places found,
// the mounts planned, `true` run through the real bwrap) on homes that hold
// many files and links, against plain bwrap running `true`, in turns:
//  - the full home: 200 folders of 1,000 files under ~/.cache and
//    ~/.local/share, and 2,000 links in ~/.config/links to files in
//    ~/dotfiles; and the same home in use, a new file in 20 of its cache
//    folders before each call;
//  - 3,000 files directly in the home;
//  - 3,000 links in ~/.config/links to files in one visible folder;
//  - 200,000 files in 200 folders of ~/.cache;
// a later call may cost at most 50 ms more than plain bwrap, and on a home
// with 20,000 links in 200 folders to files in 200 folders at most 150 ms.
// The first call of a process on each home (its listings not yet kept) may
// cost at most 100 ms more than a later one.
// And a command that opens 10,000 existing files for writing, each handed
// to the write supervisor: at most 50 us more per open than the same
// command without the supervisor; one that makes 10,000 new files with
// O_EXCL, none of them handed over: at most 10 us more per file (nothing but
// the filter's look at the call; the rest is the noise of making files,
// against the 30 us or more that a handed-over open costs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "agent/confinement.hpp"
#include "agent/tools/shell_runner.hpp"
#include "agent/write_supervision.hpp"
#include "support/turns.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dovize;

enum class Layout { empty, full, files_in_home, links_to_one_folder, links_in_folders, cache_files };

// An empty file at `path`.
void touch(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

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
          for (int file = 0; file < 1000; ++file) touch(dir / ("file" + std::to_string(file)));
        }
        links(2000, 1);
        break;
      case Layout::cache_files:
        for (int folder = 0; folder < 200; ++folder) {
          const fs::path dir = home() / ".cache" / ("c" + std::to_string(folder));
          fs::create_directories(dir);
          for (int file = 0; file < 1000; ++file) touch(dir / ("entry" + std::to_string(file)));
        }
        break;
      case Layout::files_in_home:
        for (int file = 0; file < 3000; ++file) touch(home() / ("photo" + std::to_string(file) + ".jpg"));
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

  // A cache in use: a new file in 20 of the full home's cache folders.
  void use_cache() const {
    static int turn = 0;
    ++turn;
    for (int folder = 1; folder < 40; folder += 2)
      touch(home() / ".cache" / ("f" + std::to_string(folder)) / ("new" + std::to_string(turn)));
  }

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

// bwrap alone running `true` with the shell's fixed arguments, in ms.
double plain_bwrap_ms() {
  const char* argv[] = {"/usr/bin/bwrap",
                        "--die-with-parent",
                        "--new-session",
                        "--unshare-pid",
                        "--unshare-ipc",
                        "--cap-drop",
                        "ALL",
                        "--ro-bind",
                        "/",
                        "/",
                        "--dev",
                        "/dev",
                        "--proc",
                        "/proc",
                        "--tmpfs",
                        "/dev/shm",
                        "--",
                        "/bin/true",
                        nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
    ::waitpid(child, nullptr, 0);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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
    case Layout::cache_files: {
      static const Home home(Layout::cache_files);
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
BENCHMARK_CAPTURE(BM_ShellCall, CacheFiles, Layout::cache_files)->Unit(benchmark::kMillisecond);

// A command of `opens` opens for writing in the home's ~/many, run with the
// supervisor or without it; the time in ms, or nothing when it did not run.
constexpr int kOpens = 10000;
enum class Opens { existing_files, new_files };
std::optional<double> opens_ms(const Home& home, Opens opens, bool supervised) {
  if (supervised)
    ::unsetenv(std::string(agent::kSupervisorVariable).c_str());
  else
    ::setenv(std::string(agent::kSupervisorVariable).c_str(), "off", 1);
  ::setenv("HOME", home.home().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.home() / ".config").c_str(), 1);
  agent::ShellSandbox sandbox;
  sandbox.confinement = agent::confinement_for(home.home() / ".config" / "Dovize");
  ::unsetenv(std::string(agent::kSupervisorVariable).c_str());
  if ((sandbox.confinement.other_names == agent::OtherNames::refused_in_place) != supervised) return std::nullopt;
  const std::string count = std::to_string(kOpens);
  const std::string command =
      opens == Opens::existing_files
          ? "python3 -c 'import os\nfor i in range(" + count +
                "): os.close(os.open(\"many/f%d\" % i, os.O_WRONLY))\nprint(\"done\")'"
          : "python3 -c 'import os\nfor i in range(" + count +
                "): os.close(os.open(\"many/n%d\" % i, os.O_WRONLY | os.O_CREAT | os.O_EXCL))\nfor i in range(" +
                count + "): os.unlink(\"many/n%d\" % i)\nprint(\"done\")'";
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = agent::run_shell_command(command, home.home(), sandbox);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (outcome.sandbox_error || outcome.start_error || outcome.text != "done\n") {
    std::fprintf(stderr, "not run: %s\n",
                 outcome.sandbox_error.value_or(outcome.start_error.value_or(outcome.text)).c_str());
    return std::nullopt;
  }
  return ms;
}

struct Row {
  const char* name;
  Layout layout;
  double limit_ms;  // over plain bwrap
  bool cache_in_use = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  constexpr double kFirstLimitMs = 100.0;
  const Row rows[] = {
      {"an empty home", Layout::empty, 50},
      {"the full home (200,000 files, 2,000 links)", Layout::full, 50},
      {"the full home, 20 cache folders changed before each call", Layout::full, 50, true},
      {"3,000 files directly in the home", Layout::files_in_home, 50},
      {"3,000 links to files in one folder", Layout::links_to_one_folder, 50},
      {"200,000 files in ~/.cache", Layout::cache_files, 50},
      {"20,000 links in 200 folders", Layout::links_in_folders, 150},
  };
  // The first calls before any call of this process, three of each.
  std::vector<double> firsts[std::size(rows)];
  bool ok = true;
  for (std::size_t i = 0; i < std::size(rows); ++i)
    for (int k = 0; k < 3; ++k) {
      const Home& home = home_of(rows[i].layout);
      if (rows[i].cache_in_use) home.use_cache();
      if (const auto ms = first_call_ms(home))
        firsts[i].push_back(*ms);
      else
        ok = false;
    }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Home& home = home_of(rows[i].layout);
    bool ran = true;
    // Its first call in this process aside.
    (void)call_ms(home);
    const auto turns = bench::in_turns(
        5, 3,
        [&] {
          if (rows[i].cache_in_use) home.use_cache();
          if (!call_ms(home)) ran = false;
        },
        [&] { (void)plain_bwrap_ms(); });
    const double extra = turns.candidate_ms - turns.baseline_ms;
    const double first = median(firsts[i]);
    const double first_extra = first - turns.candidate_ms;
    const bool within = ran && extra <= rows[i].limit_ms && firsts[i].size() == 3 && first_extra <= kFirstLimitMs;
    ok = ok && within;
    std::printf(
        "shell call, %s: %.1f ms against %.1f ms for plain bwrap, %+.1f ms (limit %+.0f ms); first call of a "
        "process %.1f ms, %+.1f ms over a later one (limit %+.0f ms)%s\n",
        rows[i].name, turns.candidate_ms, turns.baseline_ms, extra, rows[i].limit_ms, first, first_extra, kFirstLimitMs,
        !ran     ? " (NOT RUN)"
        : within ? ""
                 : " (OVER)");
  }
  // The opens, with the supervisor against without it, on a home of 10,000
  // files in ~/many.
  if (!agent::in_place_writes_supervised()) {
    std::printf("opens for writing: this kernel hands no opens to a supervisor (NOT RUN)\n");
    return 1;
  }
  const Home& files = home_of(Layout::empty);
  fs::create_directories(files.home() / "many");
  for (int i = 0; i < kOpens; ++i) touch(files.home() / "many" / ("f" + std::to_string(i)));
  struct OpensRow {
    const char* name;
    Opens opens;
    double limit_us;  // per open, over the same command without the supervisor
  };
  for (const OpensRow& row : {OpensRow{"10,000 opens of existing files for writing", Opens::existing_files, 50},
                              OpensRow{"10,000 new files made with O_EXCL", Opens::new_files, 10}}) {
    bool ran = true;
    const auto turns = bench::in_turns(
        5, 3, [&] { ran = opens_ms(files, row.opens, true).has_value() && ran; },
        [&] { ran = opens_ms(files, row.opens, false).has_value() && ran; });
    const double extra_us = (turns.candidate_ms - turns.baseline_ms) * 1000.0 / kOpens;
    const bool within = ran && extra_us <= row.limit_us;
    ok = ok && within;
    std::printf(
        "shell call, %s: %.1f ms with the supervisor against %.1f ms without, %+.1f us per open (limit "
        "%+.0f us)%s\n",
        row.name, turns.candidate_ms, turns.baseline_ms, extra_us, row.limit_us,
        !ran     ? " (NOT RUN)"
        : within ? ""
                 : " (OVER)");
  }
  return ok ? 0 : 1;
}
