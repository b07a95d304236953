// Shared set-up of the trigger decision tests: a FakeClock, timers run by
// hand, the scripted global input and a recording fake of the application.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "input/fake/fake_trigger_app.hpp"
#include "input/key_codes.hpp"
#include "input/keyboard_triggers.hpp"
#include "platform/fake/fake_global_input.hpp"

namespace dovize::input::testing {

using namespace std::chrono_literals;
using K = HotkeyKey;
using fake::GatewayCall;
using platform::Verdict;

inline HotkeyCombo combo(std::vector<HotkeyKey> keys, bool block = true) { return HotkeyCombo{std::move(keys), block}; }

inline HotkeySettings legacy(std::optional<HotkeyCombo> recording, std::optional<HotkeyCombo> freemode = std::nullopt) {
  HotkeySettings h;
  h.recording_hotkey = std::move(recording);
  h.freemode_hotkey = std::move(freemode);
  return h;
}

inline HotkeySettings unified(HotkeyCombo c, std::optional<PressAction> short_action = PressAction::VoiceInput,
                              std::optional<PressAction> long_action = PressAction::VoiceAssistant,
                              UnifiedRecordMode mode = UnifiedRecordMode::ShortPressRecord) {
  HotkeySettings h;
  h.unified_hotkey_mode = mode;
  h.unified_hotkey = std::move(c);
  h.short_press_action = short_action;
  h.long_press_action = long_action;
  return h;
}

class KeyboardFixture : public ::testing::Test {
 protected:
  KeyboardFixture() {
    app->set_reset_hook([this] { kb.reset_hook_state(); });
  }

  void configure(const HotkeySettings& hk, bool fast_alt = true) {
    app->set_hotkeys(hk);
    uint32_t vk = kb.load_hotkeys(app, hk, running);
    if (fast_alt) kb.activate_fast_alt(vk);
  }

  // A key event through the hook; a passed key-down makes the key count as
  // down for the polling side, as on a real desktop.
  Verdict down(HotkeyKey k, bool injected = false) {
    uint32_t vk = virtual_key(k);
    Verdict v = kb.on_key_event({vk, false, true, injected});
    if (v == Verdict::Pass) input.set_key_down(vk, true);
    return v;
  }
  Verdict up(HotkeyKey k) {
    uint32_t vk = virtual_key(k);
    Verdict v = kb.on_key_event({vk, false, false, false});
    input.set_key_down(vk, false);
    return v;
  }
  // The physical key state alone (what the polling monitor reads without a hook).
  void hold(HotkeyKey k, bool on = true) { input.set_key_down(virtual_key(k), on); }
  void wait(std::chrono::milliseconds d) {
    clock.advance(d);
    timers.run_due();
  }

  std::vector<GatewayCall> starts() const { return app->starts(); }

  FakeClock clock;
  fake::ManualTimers timers{clock};
  platform::fake::FakeGlobalInput input;
  KeyboardTriggers kb{clock, timers, input};
  std::shared_ptr<fake::FakeTriggerApp> app = std::make_shared<fake::FakeTriggerApp>();
  RunningFlag running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace dovize::input::testing
