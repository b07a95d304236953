// Cold start of `dovize-headless --ipc-stdio` until it announces
// "backend-ready", with a lived-in data folder and, as the baseline of the
// same run, with an empty one. The goal is a median start of at most 50 ms
// for both; the median keeps a start that another program's work delayed
// from counting for the others.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/percentile.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Compared with the median of each folder's starts, not with the mean that the library's own table
// shows.
constexpr double kGoalMs = 50.0;

// The milliseconds of every start, per data folder.
std::vector<double> g_empty_ms, g_realistic_ms;

// The two folders made here become the child's XDG_CONFIG_HOME and HOME in one_start. They must
// exist before fill_realistic runs, because an ofstream does not create missing folders. The
// random number keeps runs apart that share the temp folder.
fs::path make_temp() {
  std::random_device rd;
  auto p = fs::temp_directory_path() / ("dovize-bench-" + std::to_string(rd()));
  fs::create_directories(p / "config" / "Dovize");
  fs::create_directories(p / "home");
  return p;
}

// A data folder as a user has it after some weeks: settings, history with
// records, a few days of logs.
void fill_realistic(const fs::path& data) {
  // Inside the raw string the \n of text_rules stays a backslash and an n, which is the JSON
  // escape for a line break; a real line break there would make the JSON invalid.
  std::ofstream(data / "config.json") << R"({
  "config_version": 3, "hotkey": "Alt+Space", "injection_mode": "paste", "audio_device": "USB Microphone",
  "silent_start": false, "enable_logging": true, "theme": "dark", "mute_while_recording": true,
  "asr": {"provider": "local", "language": "auto"},
  "ai": {"enabled": true, "provider": "openai", "model": "gpt-4o-mini", "temperature": 0.2},
  "network": {"proxy_mode": "auto"},
  "text_rules": "um=>\nuh=>\n"
})";
  fs::create_directories(data / "recordings");
  std::ofstream history(data / "transcriptions.json");
  history << "{\"version\":2,\"records\":[";
  for (int i = 0; i < 2000; ++i) {
    if (i) history << ",";
    // The comma goes before every record but the first, so the array has no trailing one.
    // Timestamps are 60 s apart: record 1999 gets 1760000000 + 119940 = 1760119940. The audio
    // files named here are not written; only their folder exists.
    history << "{\"id\":\"rec-" << i << "\",\"text\":\"A dictated sentence number " << i
            << " with some words in it.\",\"timestamp\":" << 1760000000 + i * 60 << ",\"audio_file\":\"recordings/rec-"
            << i << ".wav\",\"duration_ms\":4200}";
  }
  history << "]}";
  fs::create_directories(data / "logs");
  for (int day = 1; day <= 7; ++day) {
    // The literal 0 before the day holds only for one-digit days, so the loop must not go past 9
    // as written.
    std::ofstream log(data / "logs" / ("dovize.2026-01-0" + std::to_string(day) + ".log"));
    for (int i = 0; i < 2000; ++i) log << "2026-01-0" << day << "T10:00:00.000000Z info [App] line " << i << "\n";
  }
}

// Starts the program, waits for the ready line, ends it. Seconds to ready.
double one_start(const fs::path& root) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // The inherited values of both variables are dropped, so that the child's environment holds
    // one entry for each: the one pointing into root, added below.
    if (kv.rfind("XDG_CONFIG_HOME=", 0) == 0 || kv.rfind("HOME=", 0) == 0) continue;
    env_strings.push_back(kv);
  }
  env_strings.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env_strings.push_back("HOME=" + (root / "home").string());
  std::vector<char*> envp;
  // Pointers are taken only after the last push_back: a vector that grows moves its strings and
  // would leave earlier pointers dangling. env_strings must also outlive the spawn call.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = DOVIZE_HEADLESS_PATH;
  std::string flag = "--ipc-stdio";
  char* argv[] = {program.data(), flag.data(), nullptr};

  int in[2], out[2];
  if (pipe(in) || pipe(out)) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The child must not keep the parent's end of its own input pipe, or closing in[1] below would
  // never reach it as end of input.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // Taken before the spawn, so creating the process and loading the program count as part of the
  // start.
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // With the parent's copy of the write end closed, read on out[0] can report end of file once the
  // child is gone.
  close(out[1]);
  if (rc != 0) return -1;
  std::string buf;
  double seconds = -1;
  auto deadline = start + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Waits at most a second at a time, so that a silent child still lets the loop check its 30 s
    // deadline.
    if (poll(&p, 1, 1000) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // The whole buffer is searched, since the marker may arrive split over two reads.
    if (buf.find("\"event\":\"backend-ready\"") != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  close(in[1]);  // end of input: the program exits
  char drain[4096];
  // After a good start, output is read until end of file, so the child cannot block on a full pipe
  // while it shuts down. A failed start skips this and is killed instead.
  while (seconds >= 0 && read(out[0], drain, sizeof drain) > 0) {
  }
  close(out[0]);
  int status;
  if (seconds < 0) kill(pid, SIGKILL);
  // Waits until the child is gone, so one start never overlaps the next on the same folder and no
  // zombie is left.
  waitpid(pid, &status, 0);
  return seconds;
}

// All starts of a case share one root, so each start after the first sees whatever the earlier
// ones left there. The first failed start ends the case.
void run_starts(benchmark::State& state, bool realistic) {
  auto root = make_temp();
  if (realistic) fill_realistic(root / "config" / "Dovize");
  for (auto _ : state) {
    double s = one_start(root);
    if (s < 0) {
      state.SkipWithError("dovize-headless did not announce backend-ready");
      break;
    }
    // The library takes seconds, while the sample lists keep milliseconds: 0.042 s is stored as
    // 42.
    state.SetIterationTime(s);
    (realistic ? g_realistic_ms : g_empty_ms).push_back(s * 1000);
  }
  // The error_code overload reports a failed removal without throwing, so leftovers do not end the
  // run.
  std::error_code ec;
  fs::remove_all(root, ec);
}

void BM_ColdStartEmptyDataFolder(benchmark::State& state) { run_starts(state, false); }
void BM_ColdStartRealisticDataFolder(benchmark::State& state) { run_starts(state, true); }

// Manual time counts only the seconds to ready, not the drain and the wait for exit. The fixed
// count keeps the library from choosing its own number of starts.
BENCHMARK(BM_ColdStartEmptyDataFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ColdStartRealisticDataFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

// Prints the ratio of the lived-in start to the empty-folder baseline.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Collect : benchmark::ConsoleReporter {
    double empty = 0, realistic = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        if (r.run_name.function_name == "BM_ColdStartEmptyDataFolder") empty = r.GetAdjustedRealTime();
        if (r.run_name.function_name == "BM_ColdStartRealisticDataFolder") realistic = r.GetAdjustedRealTime();
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Either value stays 0 when a filter leaves its case out, and then no ratio is printed.
  if (reporter.empty > 0 && reporter.realistic > 0)
    std::printf("cold start to backend-ready: realistic / empty data folder = %.2fx\n",
                reporter.realistic / reporter.empty);
  benchmark::Shutdown();
  int code = 0;
  for (const auto& [label, ms] :
       {std::pair{"empty data folder", &g_empty_ms}, {"realistic data folder", &g_realistic_ms}}) {
    if (ms->empty()) continue;
    const double median = bench::percentile(*ms, 0.5);
    std::printf("cold start, %s: median %.1f ms, p90 %.1f ms (goal: median at most %.0f ms)\n", label, median,
                bench::percentile(*ms, 0.9), kGoalMs);
    // One folder over the goal is enough to fail the run; a median of exactly 50 ms passes.
    if (median > kGoalMs) code = 1;
  }
  return code;
}
