// Release to text, in process: from request_stop_recording to the paste
// chord reaching the keyboard, for a dictation of 2 s and of 10 s (whose
// protected record, WAV and history, is written before recognition starts).
// The session runs on the recording tests' fakes (scripted audio host under
// the real capture thread, fixed-answer recogniser), the real text delivery
// over a recording clipboard and keyboard, and the real history writer in a
// temporary data folder. The recogniser answers at once, so what is left
// beyond the two fixed waits (the 150 ms pause before delivery and the 50 ms
// between clipboard write and Ctrl+V) is the session's own time.
// Goal: at most 30 ms beyond the fixed waits at the median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "recording/harness.hpp"
#include "recording/history_records.hpp"
#include "recording/timed_text.hpp"
#include "support/percentile.hpp"

namespace {

using namespace dovize;
using namespace dovize::recording;
using namespace dovize::recording::testing;
using Clock = std::chrono::steady_clock;
using ::bench::percentile;
using ::bench::TimedText;

constexpr double kFixedWaitsMs = 150 + TimedText::before_paste_key().count();

struct Desk {
  Desk() {
    auto dir = std::filesystem::temp_directory_path() / ("dovize-release-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    folder = dir;
    log::set_sinks({});  // the stages are read from a capture, nothing is printed
    state = config::AppState::create();
    SessionServices s;
    s.state = state;
    s.ui = ui;
    s.audio = audio;
    s.recognition = recognition;
    s.history = make_history_records();
    s.text = text;
    s.clock = &clock;
    dictation = Dictation::create(std::move(s));
  }
  ~Desk() {
    dictation.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  // One dictation of `seconds`: the time from the stop request to the paste
  // chord, or nothing when the run went wrong.
  std::optional<double> dictate(int seconds) {
    const int idles = ui->count("recording-status-changed", Json("idle"));
    clock.advance(std::chrono::seconds(2));  // past every debounce
    state->last_trigger_source->set("keyboard_presshold");
    if (!dictation->request_start_recording(RecordingMode::PressHold, TriggerSource::Hook)) return std::nullopt;
    if (!wait_until([&] { return audio->host->live_streams() > 0 && state->recording_started_at->get(); }))
      return std::nullopt;
    audio->play(static_cast<std::size_t>(seconds) * 48000);
    clock.advance(std::chrono::seconds(seconds));
    text->arm();
    const auto released = Clock::now();
    dictation->request_stop_recording(TriggerSource::Hook);
    if (!wait_until([&] { return text->chord().has_value(); }, std::chrono::seconds(20))) return std::nullopt;
    const auto chord = *text->chord();
    if (!wait_until([&] { return ui->count("recording-status-changed", Json("idle")) > idles; },
                    std::chrono::seconds(20)))
      return std::nullopt;
    // The record step runs after "idle": the next run starts once no task
    // of the session runs but the recording limit's and the timeout's.
    if (!wait_until(
            [&] {
              std::size_t parked = 0;
              if (auto t = state->recording_limit_handle->get(); t && !t->is_finished()) ++parked;
              if (auto t = state->processing_timeout->get(); t && !t->is_finished()) ++parked;
              return dictation->runtime().live_tasks() <= parked;
            },
            std::chrono::seconds(20)))
      return std::nullopt;
    return std::chrono::duration<double, std::milli>(chord - released).count();
  }

  std::filesystem::path folder;
  FakeClock clock;
  std::shared_ptr<FakeUi> ui = std::make_shared<FakeUi>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::shared_ptr<FakeRecognition> recognition = std::make_shared<FakeRecognition>();
  std::shared_ptr<TimedText> text = std::make_shared<TimedText>();
  std::shared_ptr<config::AppState> state;
  std::shared_ptr<Dictation> dictation;
};

void BM_ReleaseToText(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  static Desk desk;
  std::vector<double> totals;
  std::vector<std::string> stages;
  for (auto _ : state) {
    std::optional<double> ms;
    {
      log::ScopedCapture capture;
      ms = desk.dictate(seconds);
      stages.clear();
      for (const auto& line : capture.lines())
        if (line.find("[Timing]") != std::string::npos || line.find("Processing timeout set") != std::string::npos)
          stages.push_back(line);
    }
    if (!ms) return state.SkipWithError("the dictation did not reach the text");
    state.SetIterationTime(*ms / 1000);
    totals.push_back(*ms);
  }
  if (totals.empty()) return;
  const double p50 = percentile(totals, 0.5), p90 = percentile(totals, 0.9);
  state.counters["total_p50_ms"] = p50;
  state.counters["total_p90_ms"] = p90;
  state.counters["beyond_waits_p50_ms"] = p50 - kFixedWaitsMs;
  state.counters["beyond_waits_p90_ms"] = p90 - kFixedWaitsMs;
  state.counters["goal_ms"] = 30;
  std::printf(
      "%d s dictation, %zu runs: total p50 %.1f ms, p90 %.1f ms; beyond the %.0f ms of fixed waits p50 %.1f ms, "
      "p90 %.1f ms (goal at most 30 ms at the median)\n",
      seconds, totals.size(), p50, p90, kFixedWaitsMs, p50 - kFixedWaitsMs, p90 - kFixedWaitsMs);
  std::printf("stages of the last run:\n");
  for (const auto& s : stages) std::printf("  %s\n", s.c_str());
}
BENCHMARK(BM_ReleaseToText)->Arg(2)->Arg(10)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
