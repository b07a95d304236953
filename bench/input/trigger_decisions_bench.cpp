// Time of one trigger decision in process (target: at most 100 µs), for the
// keyboard hook and the mouse hook, with the scripted fakes.
#include <benchmark/benchmark.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "input/fake/fake_trigger_app.hpp"
#include "input/key_codes.hpp"
#include "input/keyboard_triggers.hpp"
#include "input/mouse_triggers.hpp"
#include "platform/fake/fake_global_input.hpp"

namespace {

using namespace dovize;
using namespace dovize::input;
using K = HotkeyKey;

struct Rig {
  FakeClock clock;
  fake::ManualTimers timers{clock};
  platform::fake::FakeGlobalInput input;
  std::shared_ptr<fake::FakeTriggerApp> app = std::make_shared<fake::FakeTriggerApp>();
  RunningFlag running = std::make_shared<std::atomic<bool>>(false);
  Rig() { log::set_level(log::Level::warn); }
};

platform::KeyEvent ev(K k, bool down) { return {virtual_key(k), false, down, false}; }

// A key that is not part of any hotkey: the common case of every keystroke.
void BM_KeyboardOrdinaryKey(benchmark::State& state) {
  Rig r;
  KeyboardTriggers kb(r.clock, r.timers, r.input);
  HotkeySettings h;
  h.unified_hotkey_mode = UnifiedRecordMode::ShortPressRecord;
  h.unified_hotkey = HotkeyCombo{{K::LCtrl, K::Space}, true};
  kb.load_hotkeys(r.app, h, r.running);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kb.on_key_event(ev(K::A, true)));
    benchmark::DoNotOptimize(kb.on_key_event(ev(K::A, false)));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_KeyboardOrdinaryKey);

// A legacy press-hold combo pressed and released: start and stop decisions.
void BM_KeyboardPressHoldCombo(benchmark::State& state) {
  Rig r;
  KeyboardTriggers kb(r.clock, r.timers, r.input);
  HotkeySettings h;
  h.recording_hotkey = HotkeyCombo{{K::LCtrl, K::Space}, true};
  kb.load_hotkeys(r.app, h, r.running);
  for (auto _ : state) {
    kb.on_key_event(ev(K::LCtrl, true));
    benchmark::DoNotOptimize(kb.on_key_event(ev(K::Space, true)));
    r.clock.advance(std::chrono::seconds(1));
    kb.on_key_event(ev(K::Space, false));
    kb.on_key_event(ev(K::LCtrl, false));
    r.app->clear_calls();
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_KeyboardPressHoldCombo);

// One polling cycle with a unified combo held up.
void BM_KeyboardPollCycle(benchmark::State& state) {
  Rig r;
  KeyboardTriggers kb(r.clock, r.timers, r.input);
  HotkeySettings h;
  h.unified_hotkey_mode = UnifiedRecordMode::ShortPressRecord;
  h.unified_hotkey = HotkeyCombo{{K::LCtrl, K::Space}, true};
  kb.load_hotkeys(r.app, h, r.running);
  for (auto _ : state) kb.poll_cycle();
}
BENCHMARK(BM_KeyboardPollCycle);

// A dual-mode middle click: down (timer scheduled) and up (toggle decision).
void BM_MouseDualModeClick(benchmark::State& state) {
  Rig r;
  MouseTriggers mouse(r.clock, r.timers, r.input);
  mouse.configure(r.app, MouseTriggerConfig::default_config(), true);
  using platform::PointerButton;
  using platform::PointerEvent;
  for (auto _ : state) {
    mouse.on_pointer_event({PointerEvent::Kind::ButtonDown, PointerButton::Middle});
    r.clock.advance(std::chrono::milliseconds(50));
    benchmark::DoNotOptimize(mouse.on_pointer_event({PointerEvent::Kind::ButtonUp, PointerButton::Middle}));
    r.clock.advance(std::chrono::seconds(1));
    r.timers.run_due();
    r.app->set_recording(false, RecordingMode::None);
    r.app->clear_calls();
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_MouseDualModeClick);

}  // namespace

BENCHMARK_MAIN();
