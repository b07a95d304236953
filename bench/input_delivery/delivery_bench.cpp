// Clipboard answer time and typing speed on a private Xvfb.
// Targets: another program gets the clipboard's text within 10 ms; 200
// characters, in the keymap or not (200 distinct CJK characters), reach the
// field client within one second.
#include <benchmark/benchmark.h>

#include <functional>

#include "input/text_delivery.hpp"
#include "platform/detail/utf.hpp"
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

// Typing into the field client, from the call to the last character the
// field has seen; the characters are checked as they come.
struct TypingDesk {
  TypingDesk() : client(server()) {
    auto kb = platform::X11Keyboard::open(server().display());
    if (kb.ok()) keyboard = std::move(*kb);
  }
  testing::x11::FieldClient client;
  std::unique_ptr<platform::X11Keyboard> keyboard;
};

TypingDesk& desk() {
  static TypingDesk d;
  return d;
}

void type_and_wait(benchmark::State& state, const std::function<std::u32string(int64_t)>& text_of_run) {
  auto& d = desk();
  if (!d.keyboard) return state.SkipWithError("no X11 keyboard");
  platform::FakeClipboard clipboard;
  input::TextDelivery delivery(clipboard, *d.keyboard);
  double worst_ms = 0;
  int64_t run = 0;
  for (auto _ : state) {
    const std::u32string text = text_of_run(run++);
    auto t0 = std::chrono::steady_clock::now();
    if (!delivery.send_text_input(utf::encode(text)).ok()) return state.SkipWithError("typing failed");
    for (char32_t want : text) {
      auto line = d.client.child->wait_prefix("char ");
      if (!line) return state.SkipWithError("the field saw too few characters");
      if (static_cast<char32_t>(std::stoul(line->substr(5), nullptr, 16)) != want)
        return state.SkipWithError("the field saw another character");
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    worst_ms = std::max(worst_ms, ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["worst_ms"] = worst_ms;
  state.counters["target_ms"] = 1000;
}

void BM_Type200AsciiCharacters(benchmark::State& state) {
  std::string ascii;
  while (ascii.size() < 200) ascii += "The Quick brown fox, 42 jumps! ";
  ascii.resize(200);
  const std::u32string text = utf::decode(ascii);
  type_and_wait(state, [&](int64_t) { return text; });
}
BENCHMARK(BM_Type200AsciiCharacters)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// None of them is in the keymap, and each run types 200 others: every
// character needs a borrowed keycode with a new symbol.
void BM_Type200DistinctCjkCharacters(benchmark::State& state) {
  type_and_wait(state, [](int64_t run) {
    std::u32string text;
    for (int i = 0; i < 200; ++i) text.push_back(static_cast<char32_t>(0x4E00 + run * 200 + i));
    return text;
  });
}
BENCHMARK(BM_Type200DistinctCjkCharacters)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
