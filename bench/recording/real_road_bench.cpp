// Release to text and record on the real road: dovize-headless under a
// private Xvfb with the X11 field client focused, a private PulseAudio whose
// default input is a pipe source fed in real time with the test clip, the
// CTC fixture model, Right Alt pressed and released through XTest, the real
// keyboard hook, clipboard and history. Each run holds the key for about
// 2.5 s and measures from its release to the field client's paste (the text
// in the field) and to the take's record on disk (its own file beside its
// recording, or transcriptions.json replaced with one record more), beyond
// the two fixed waits of the road for the text (the 150 ms pause before
// delivery and the 50 ms between clipboard write and Ctrl+V). Once on an
// empty history, once on a history of 50,000 records, and once on an empty
// history while another program writes to the same file system (dd of
// 256 MB with conv=fsync, over and over, until the row ends).
// Goals at the median: 30 ms for the text (on the long history: within 10 ms
// of the empty history's; beside the other program's writes: within 60 ms),
// 60 ms for the record (on a quiet disk). The program prints the figures
// beside the goals and fails when a median is over its goal.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "recording/real_road.hpp"
#include "support/history_data.hpp"
#include "support/percentile.hpp"

namespace {

using namespace dovize;
using namespace dovize::testing::road;
using dovize::testing::BackgroundChild;
using dovize::testing::x11::FieldClient;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace x11 = dovize::testing::x11;

constexpr double kFixedWaitsMs = 150 + 50;
constexpr double kTextGoalMs = 30;
constexpr double kRecordGoalMs = 60;
// How much longer the text may take on a history of 50,000 records, and
// while another program writes to the disk.
constexpr double kLongHistoryTextMarginMs = 10;
constexpr double kBusyDiskTextMarginMs = 60;
constexpr int kLongHistory = 50'000;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The inode of a file, 0 when it is not there: the store is replaced by a
// rename, so a new inode is a new document.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether a take's own record file lies in `recordings` (a take kept
// beside its recording until the history takes it).
bool take_file_in(const fs::path& recordings) {
  std::error_code ec;
  for (fs::directory_iterator it(recordings, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().ends_with(".take.json")) return true;
  return false;
}

// The road, set up once: the servers, the settings, the history of
// `records` records, the field and the application with its first "idle"
// seen.
class Road {
 public:
  explicit Road(int records) {
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    const fs::path fixtures = DOVIZE_BENCH_ASR_FIXTURES;
    auto model = data_dir() / "models" / "sensevoice-small";
    fs::create_directories(model);
    fs::copy_file(fixtures / "ctc" / "model.onnx", model / "model.onnx");
    fs::copy_file(fixtures / "ctc" / "tokens.json", model / "tokens.json");
    std::ofstream(model / "config.yaml") << "frontend: WavFrontend\n";
    pulse.load_pipe_source("mic", "Test Microphone", {"device.bus=usb"});
    if (pulse.pactl({"set-default-source", "mic"}).status != 0) throw std::runtime_error("no default source");
    configure();
    if (records > 0) bench::build_history(data_dir(), records);
    field.emplace(xvfb);
    feeder.emplace(pulse, "mic");
    app.emplace(DOVIZE_HEADLESS_PATH, std::vector<std::string>{"--ipc-stdio"}, env());
    if (!app->wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s))
      throw std::runtime_error("dovize-headless did not start: " + app->err());
    std::this_thread::sleep_for(500ms);
  }
  ~Road() {
    if (app) {
      app->close_input();
      (void)app->wait_exit(60s);
    }
  }

  struct Run {
    double text_ms = 0, record_ms = 0;
  };
  // One dictation; nothing when it did not reach the field and the history.
  std::optional<Run> dictate() {
    const auto store = data_dir() / "transcriptions.json";
    const auto recordings_dir = data_dir() / "recordings";
    // The last take is in the history before this one starts.
    for (const auto until = Clock::now() + 20s; take_file_in(recordings_dir) && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    if (take_file_in(recordings_dir)) return std::nullopt;
    const ino_t before = inode_of(store);
    const std::size_t recordings = count(app->out(), "\"payload\":\"recording\"");
    const std::size_t pasted = count(app->err(), "[Inject] Success");
    feeder->restart();
    if (!x11::fake_key(xvfb.display(), "Alt_R", true)) return std::nullopt;
    if (!app->wait_for([&](const std::string& out,
                           const std::string&) { return count(out, "\"payload\":\"recording\"") > recordings; },
                       20s))
      return std::nullopt;
    std::this_thread::sleep_for(2500ms);
    // The record is watched from before the release.
    std::atomic<bool> stop{false};
    std::optional<Clock::time_point> written;
    std::thread watch([&] {
      while (!stop.load()) {
        if (inode_of(store) != before || take_file_in(recordings_dir)) {
          written = Clock::now();
          return;
        }
        std::this_thread::sleep_for(200us);
      }
    });
    const auto released = Clock::now();
    const bool up = x11::fake_key(xvfb.display(), "Alt_R", false);
    auto paste = up ? field->child->wait_prefix("paste ", x11::SteadyClock::now() + 60s) : std::nullopt;
    const auto in_field = Clock::now();
    const auto deadline = Clock::now() + 60s;
    while (paste && !written && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    stop = true;
    watch.join();
    std::this_thread::sleep_for(200ms);
    feeder->pause();
    // The paste ends after the earlier clipboard is back.
    const bool ended = app->wait_for(
        [&](const std::string&, const std::string& err) { return count(err, "[Inject] Success") > pasted; }, 60s);
    if (!paste || !written || !ended || x11::unhex(paste->substr(6)) != "hello world") return std::nullopt;
    return Run{ms_between(released, in_field), ms_between(released, *written)};
  }

  std::string log_tail() const {
    const auto err = app->err();
    return err.size() > 4000 ? err.substr(err.size() - 4000) : err;
  }

 private:
  void configure() {
    BackgroundChild first(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env());
    first.write_input(R"({"id":1,"cmd":"get_config","args":{}})"
                      "\n");
    std::optional<json> got;
    if (!first.wait_for(
            [&](const std::string& out, const std::string&) { return (got = answer_of(out, 1)).has_value(); }, 60s) ||
        !got->contains("ok"))
      throw std::runtime_error("no settings: " + first.err());
    json doc = (*got)["ok"];
    doc["language"] = "en";
    doc["long_press_action"] = "VoiceInput";
    first.write_input(json{{"id", 2}, {"cmd", "save_config"}, {"args", {{"config", doc}}}}.dump() + "\n");
    if (!first.wait_for_out("{\"id\":2,\"ok\":", 60s)) throw std::runtime_error("settings not saved");
    first.close_input();
    (void)first.wait_exit(60s);
  }
  Env env() const {
    return {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
            {"HOME", (dir.path() / "home").string()},
            {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
            {"DISPLAY", xvfb.display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"PULSE_SERVER", pulse.server()},
            {"DOVIZE_LOG", std::nullopt},
            {"NO_COLOR", "1"}};
  }
  fs::path data_dir() const { return dir.path() / "config" / "Dovize"; }

 public:
  // The road's own folder, on the file system of its data folder.
  fs::path dir_path() const { return dir.path(); }

 private:
  dovize::testing::TempDir dir;
  x11::Xvfb xvfb{"1920x1080x24"};
  dovize::testing::PulseDaemon pulse;
  std::optional<FieldClient> field;
  std::optional<Feeder> feeder;
  std::optional<BackgroundChild> app;
};

// Another program writing to the file system of `dir` while it lives: a
// shell that writes 256 MB with dd, flushed (conv=fsync), over and over as
// long as its flag file is there; one file at a time, removed at the end.
class DiskWriter {
 public:
  explicit DiskWriter(const fs::path& dir) : flag_(dir / "disk-writer.run"), file_(dir / "disk-writer.bin") {
    std::ofstream(flag_) << "run\n";
    static const char* const kLoop =
        "while [ -e \"$1\" ]; do dd if=/dev/zero of=\"$2\" bs=1M count=256 conv=fsync status=none || exit 1; done; "
        "rm -f \"$2\"";
    child_.emplace("/usr/bin/timeout",
                   std::vector<std::string>{"900", "/bin/sh", "-c", kLoop, "sh", flag_.string(), file_.string()},
                   Env{});
    // Under way: the first writes are in.
    for (const auto until = Clock::now() + 10s; Clock::now() < until && !fs::exists(file_);)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
  }
  ~DiskWriter() {
    std::error_code ec;
    fs::remove(flag_, ec);
    child_->close_input();
    if (!child_->wait_exit(120s)) ::kill(child_->pid(), SIGKILL);
    fs::remove(file_, ec);
  }

 private:
  fs::path flag_, file_;
  std::optional<BackgroundChild> child_;
};

// A run that went wrong or a median over its goal fails the program.
bool g_failed = false;
// The empty history's median text time, once measured.
std::optional<double> g_empty_text_p50;

// One road at a time: a row's road is let go when the next row makes its own.
Road& road_of(int records) {
  static std::unique_ptr<Road> road;
  static int made_for = -1;
  if (!road || made_for != records) {
    road.reset();
    road = std::make_unique<Road>(records);
    made_for = records;
  }
  return *road;
}

enum class Disk { quiet, busy };

void run_road(benchmark::State& state, int records, Disk disk = Disk::quiet) {
  Road& road = road_of(records);
  std::optional<DiskWriter> writer;
  if (disk == Disk::busy) writer.emplace(road.dir_path());
  std::vector<double> text, record;
  for (auto _ : state) {
    auto run = road.dictate();
    if (!run) {
      g_failed = true;
      const std::string why = "the dictation did not reach the field and the history\n" + road.log_tail();
      return state.SkipWithError(why.c_str());
    }
    state.SetIterationTime(run->text_ms / 1000);
    text.push_back(run->text_ms - kFixedWaitsMs);
    // The take's record is on disk before the delivery's waits begin.
    record.push_back(run->record_ms);
  }
  if (text.empty()) return;
  const double text_p50 = ::bench::percentile(text, 0.5), text_p90 = ::bench::percentile(text, 0.9);
  const double record_p50 = ::bench::percentile(record, 0.5), record_p90 = ::bench::percentile(record, 0.9);
  state.counters["text_p50_ms"] = text_p50;
  state.counters["text_p90_ms"] = text_p90;
  state.counters["record_p50_ms"] = record_p50;
  state.counters["record_p90_ms"] = record_p90;
  writer.reset();
  double text_goal = kTextGoalMs;
  std::string text_goal_words = "p50 at most " + std::to_string(static_cast<int>(kTextGoalMs)) + " ms";
  if (records > 0 || disk == Disk::busy) {
    // Within the margin of the quiet empty history's median (of its goal
    // when that row did not run).
    const double margin = disk == Disk::busy ? kBusyDiskTextMarginMs : kLongHistoryTextMarginMs;
    text_goal = g_empty_text_p50.value_or(kTextGoalMs) + margin;
    char words[120];
    std::snprintf(words, sizeof words, "p50 at most %.1f ms, %.0f ms over the empty history's %s", text_goal, margin,
                  g_empty_text_p50 ? "median" : "goal");
    text_goal_words = words;
  } else {
    g_empty_text_p50 = text_p50;
  }
  std::printf("%zu dictations of 2.5 s on a history of %d records%s, beyond the %.0f ms of fixed waits:\n", text.size(),
              records, disk == Disk::busy ? " while another program writes to the disk" : "", kFixedWaitsMs);
  std::printf("  text in the field:  p50 %.1f ms, p90 %.1f ms (goal: %s)%s\n", text_p50, text_p90,
              text_goal_words.c_str(), text_p50 > text_goal ? "  OVER THE GOAL" : "");
  // Beside the other program's writes the record has no goal of its own:
  // what it waits for there is that program's, not this one's.
  const bool record_goal = disk == Disk::quiet;
  std::printf("  record on disk:     p50 %.1f ms, p90 %.1f ms from the release (goal: %s)%s\n", record_p50, record_p90,
              record_goal ? ("p50 at most " + std::to_string(static_cast<int>(kRecordGoalMs)) + " ms").c_str()
                          : "none beside another program's writes",
              record_goal && record_p50 > kRecordGoalMs ? "  OVER THE GOAL" : "");
  if (text_p50 > text_goal || (record_goal && record_p50 > kRecordGoalMs)) g_failed = true;
}

void BM_RealRoadReleaseToTextAndRecord(benchmark::State& state) { run_road(state, 0); }
BENCHMARK(BM_RealRoadReleaseToTextAndRecord)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RealRoadReleaseToTextAndRecordAt50000Records(benchmark::State& state) { run_road(state, kLongHistory); }
BENCHMARK(BM_RealRoadReleaseToTextAndRecordAt50000Records)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RealRoadReleaseToTextWhileAnotherProgramWritesTheDisk(benchmark::State& state) {
  run_road(state, 0, Disk::busy);
}
BENCHMARK(BM_RealRoadReleaseToTextWhileAnotherProgramWritesTheDisk)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
