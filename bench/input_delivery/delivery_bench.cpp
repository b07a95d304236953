// Clipboard answer time and typing speed on a private Xvfb.
// Targets: another program gets the clipboard's text within 10 ms; 200
// characters are typed in under one second.
#include <benchmark/benchmark.h>

#include "input/text_delivery.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/x11/x11_harness.hpp"

namespace {

using namespace dovize;

testing::x11::Xvfb& server() {
  static testing::x11::Xvfb xvfb;
  return xvfb;
}

void BM_ClipboardAnswersAnotherProgram(benchmark::State& state) {
  auto ours = platform::X11Clipboard::open(server().display());
  auto other = platform::X11Clipboard::open(server().display());
  if (!ours.ok() || !other.ok()) return state.SkipWithError("no X11 clipboard");
  if (!(*ours)->write_text("h\xC3\xA9llo \xF0\x9F\x91\x8B, a dictated sentence.").ok())
    return state.SkipWithError("write failed");
  double worst_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto text = (*other)->read_text();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    worst_ms = std::max(worst_ms, ms);
    if (!text.ok() || !*text) return state.SkipWithError("read failed");
  }
  state.counters["worst_ms"] = worst_ms;
  state.counters["target_ms"] = 10;
}
BENCHMARK(BM_ClipboardAnswersAnotherProgram)->Unit(benchmark::kMicrosecond);

void BM_Type200Characters(benchmark::State& state) {
  auto keyboard = platform::X11Keyboard::open(server().display());
  if (!keyboard.ok()) return state.SkipWithError("no X11 keyboard");
  platform::FakeClipboard clipboard;
  input::TextDelivery delivery(clipboard, **keyboard);
  std::string text;
  while (text.size() < 200) text += "The Quick brown fox, 42 jumps! ";
  text.resize(200);
  for (auto _ : state) {
    if (!delivery.send_text_input(text).ok()) return state.SkipWithError("typing failed");
  }
  state.counters["target_ms"] = 1000;
}
BENCHMARK(BM_Type200Characters)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
