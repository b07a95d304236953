// Lifecycle of the keyboard and mouse monitors over the scripted global input:
// real hook and polling threads, conditions waited for with generous limits.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "input/fake/fake_trigger_app.hpp"
#include "input/key_codes.hpp"
#include "input/triggers.hpp"
#include "platform/fake/fake_global_input.hpp"

namespace dovize::input {
namespace {

using namespace std::chrono_literals;
using fake::GatewayCall;
using K = HotkeyKey;
using platform::Verdict;

HotkeySettings legacy_ctrl_space() {
  HotkeySettings h;
  h.recording_hotkey = HotkeyCombo{{K::LCtrl, K::Space}, true};
  return h;
}

HotkeySettings unified_keys(std::vector<HotkeyKey> keys) {
  HotkeySettings h;
  h.unified_hotkey_mode = UnifiedRecordMode::ShortPressRecord;
  h.unified_hotkey = HotkeyCombo{std::move(keys), true};
  h.short_press_action = PressAction::VoiceInput;
  h.long_press_action = PressAction::VoiceAssistant;
  return h;
}

class Monitors : public ::testing::Test {
 protected:
  Monitors() {
    triggers.set_restart_pause(0ms);
    triggers.mouse().set_pauses(0ms, 0ms);
    app->set_hotkeys(legacy_ctrl_space());
    app->set_reset_hook([this] { triggers.keyboard().reset_hook_state(); });
  }
  bool wait_until(const std::function<bool()>& pred) { return input.wait_until(pred, 20s); }
  platform::KeyEvent key(K k, bool down) { return {virtual_key(k), false, down, false}; }

  // Declared first so that it outlives every thread of the triggers (a
  // capture must not be taken down while another thread logs).
  log::ScopedCapture cap;
  platform::fake::FakeGlobalInput input;
  Triggers triggers{SystemClock::instance(), input};
  std::shared_ptr<fake::FakeTriggerApp> app = std::make_shared<fake::FakeTriggerApp>();
};

TEST_F(Monitors, InitTwiceChangesNothing) {
  ASSERT_TRUE(triggers.init_keyboard_monitor(app).ok());
  ASSERT_TRUE(wait_until([&] { return input.keyboard_sessions_running() == 1; }));
  EXPECT_EQ(triggers.keyboard().live_threads(), 2);
  ASSERT_TRUE(triggers.init_keyboard_monitor(app).ok());
  EXPECT_EQ(input.keyboard_sessions_open(), 1);
  EXPECT_EQ(triggers.keyboard().live_threads(), 2);
  // Blocking keys and Escape are the keys the hook may hold back.
  auto grabbed = input.last_keyboard_swallowable();
  std::sort(grabbed.begin(), grabbed.end());
  EXPECT_EQ(grabbed, (std::vector<uint32_t>{0x1B, 0x20, 0xA2}));
}

TEST_F(Monitors, FastAltStateIsLoggedAtInstallAndSummarisedAtStop) {
  app->set_hotkeys(unified_keys({K::LAlt}));
  ASSERT_TRUE(triggers.init_keyboard_monitor(app).ok());
  EXPECT_TRUE(cap.contains("[Keyboard-FastAlt] Hook installed; enabled=true, vk=0xA4"));
  ASSERT_TRUE(wait_until([&] { return input.keyboard_sessions_running() == 1; }));
  EXPECT_EQ(input.send_key(key(K::LAlt, true)), Verdict::Swallow);
  EXPECT_EQ(input.send_key(key(K::LAlt, false)), Verdict::Swallow);
  ASSERT_TRUE(triggers.pause_global_hotkeys().ok());
  EXPECT_TRUE(cap.contains("[Keyboard-FastAlt] Summary: enabled=true, vk=0xA4, dropped=0, resyncs=0"));
  HotkeySettings two = unified_keys({K::LCtrl, K::LAlt});
  app->set_hotkeys(two);
  ASSERT_TRUE(triggers.resume_global_hotkeys(app).ok());
  EXPECT_TRUE(cap.contains("[Keyboard-FastAlt] Hook installed; enabled=false, vk=0x0"));
}

TEST_F(Monitors, HookEventsStartAndStopThroughTheSession) {
  ASSERT_TRUE(triggers.init_keyboard_monitor(app).ok());
  ASSERT_TRUE(wait_until([&] { return input.keyboard_sessions_running() == 1; }));
  EXPECT_EQ(input.send_key(key(K::LCtrl, true)), Verdict::Pass);
  EXPECT_EQ(input.send_key(key(K::Space, true)), Verdict::Swallow);
  ASSERT_EQ(app->starts().size(), 1u);
  EXPECT_EQ(app->starts()[0].source, TriggerSource::Hook);
  EXPECT_EQ(app->starts()[0].trigger_source, "keyboard_presshold");
  EXPECT_EQ(input.send_key(key(K::Space, false)), Verdict::Pass);
  EXPECT_EQ(input.send_key(key(K::LCtrl, false)), Verdict::Pass);
  EXPECT_TRUE(app->wait_for([](auto& calls) { return calls.size() >= 2; }));
  EXPECT_EQ(app->calls()[1].kind, GatewayCall::Kind::Stop);
  EXPECT_EQ(app->calls()[1].source, TriggerSource::Hook);
}

TEST_F(Monitors, WithoutHookThePollingMonitorServesTheHotkeys) {
  input.fail_keyboard_hook("cannot open display");
  ASSERT_TRUE(triggers.init_keyboard_monitor(app).ok());
  EXPECT_TRUE(cap.contains("[Keyboard-Windows] Continuing without low-level hook fast path: cannot open display"));
  EXPECT_TRUE(wait_until([&] { return triggers.keyboard().live_threads() == 1; }));
  input.set_key_down(virtual_key(K::LCtrl), true);
  input.set_key_down(virtual_key(K::Space), true);
  ASSERT_TRUE(app->wait_for([](auto& c) { return !c.empty(); }));
  EXPECT_EQ(app->calls()[0].kind, GatewayCall::Kind::Start);
  EXPECT_EQ(app->calls()[0].source, TriggerSource::Poll);
  EXPECT_EQ(app->calls()[0].mode, RecordingMode::PressHold);
  input.set_key_down(virtual_key(K::Space), false);
  ASSERT_TRUE(app->wait_for([](auto& c) { return c.size() >= 2; }));
  EXPECT_EQ(app->calls()[1].kind, GatewayCall::Kind::Stop);
  EXPECT_EQ(app->calls()[1].source, TriggerSource::Poll);
}

TEST_F(Monitors, PauseAndResumeBringBackTheKeysWithCurrentSettings) {
  ASSERT_TRUE(triggers.init_keyboard_monitor(app).ok());
  ASSERT_TRUE(wait_until([&] { return input.keyboard_sessions_running() == 1; }));
  ASSERT_TRUE(triggers.pause_global_hotkeys().ok());
  EXPECT_TRUE(cap.contains("[Keyboard] Global hotkeys paused for configuration"));
  EXPECT_EQ(input.keyboard_sessions_open(), 0);
  EXPECT_EQ(triggers.keyboard().live_threads(), 0);
  EXPECT_TRUE(triggers.keyboard_monitor_present());
  EXPECT_EQ(input.send_key(key(K::Space, true), 100ms), std::nullopt);  // no hook while paused

  app->set_hotkeys(unified_keys({K::F8}));
  ASSERT_TRUE(triggers.resume_global_hotkeys(app).ok());
  EXPECT_TRUE(cap.contains("[Keyboard] Global hotkeys resumed"));
  ASSERT_TRUE(wait_until([&] { return input.keyboard_sessions_running() == 1; }));
  triggers.keyboard().with_state([](HookState& s) {
    EXPECT_EQ(s.unified_keys, std::vector<HotkeyKey>{K::F8});
    EXPECT_TRUE(s.recording_keys.empty());
  });
  EXPECT_EQ(input.send_key(key(K::F8, true)), Verdict::Swallow);
  EXPECT_EQ(input.send_key(key(K::F8, false)), Verdict::Swallow);
  ASSERT_TRUE(app->wait_for([](auto& c) { return !c.empty(); }));
  EXPECT_EQ(app->calls()[0].trigger_source, "keyboard_toggle");
}

TEST_F(Monitors, PauseWithoutMonitorAndResumeWithoutPause) {
  ASSERT_TRUE(triggers.pause_global_hotkeys().ok());
  EXPECT_TRUE(cap.contains("[Keyboard] No keyboard monitor to pause"));
  EXPECT_FALSE(triggers.keyboard_monitor_present());
  ASSERT_TRUE(triggers.resume_global_hotkeys(app).ok());
  ASSERT_TRUE(triggers.resume_global_hotkeys(app).ok());
  EXPECT_EQ(input.keyboard_sessions_open(), 1);
}

TEST_F(Monitors, RestartAfterPauseStartsFreshMonitor) {
  ASSERT_TRUE(triggers.init_keyboard_monitor(app).ok());
  ASSERT_TRUE(triggers.pause_global_hotkeys().ok());
  ASSERT_TRUE(triggers.restart_keyboard_monitor(app).ok());
  EXPECT_TRUE(cap.contains("[Keyboard] Keyboard monitor restarted successfully on Windows"));
  ASSERT_TRUE(wait_until([&] { return input.keyboard_sessions_running() == 1; }));
  EXPECT_EQ(input.keyboard_sessions_open(), 1);
  EXPECT_EQ(triggers.keyboard().live_threads(), 2);
  ASSERT_TRUE(triggers.restart_keyboard_monitor(app).ok());
  ASSERT_TRUE(wait_until([&] { return input.keyboard_sessions_running() == 1; }));
  EXPECT_EQ(input.keyboard_sessions_open(), 1);
  EXPECT_EQ(triggers.keyboard().live_threads(), 2);
}

TEST_F(Monitors, CaptureModeCommandsFailWhileStateIsBusy) {
  ASSERT_TRUE(triggers.start_hotkey_recording().ok());
  triggers.keyboard().with_state([](HookState& s) { EXPECT_TRUE(s.capture_mode); });
  std::latch held(1), done(1);
  std::thread holder([&] {
    triggers.keyboard().with_state([&](HookState&) {
      held.count_down();
      done.wait();
      return 0;
    });
  });
  held.wait();
  auto st = triggers.stop_hotkey_recording();
  done.count_down();
  holder.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to stop hotkey recording: Failed to lock HOOK_STATE");
  triggers.keyboard().with_state([](HookState& s) { EXPECT_TRUE(s.capture_mode); });
  ASSERT_TRUE(triggers.stop_hotkey_recording().ok());
}

TEST_F(Monitors, LostHookLeavesPollingAlone) {
  ASSERT_TRUE(triggers.init_keyboard_monitor(app).ok());
  ASSERT_TRUE(wait_until([&] { return input.keyboard_sessions_running() == 1; }));
  input.break_sessions();
  ASSERT_TRUE(wait_until([&] { return triggers.keyboard().live_threads() == 1; }));
  EXPECT_TRUE(cap.contains("[Keyboard-Windows] Low-level hook message loop exited unexpectedly; fast Alt disabled"));
  EXPECT_FALSE(triggers.keyboard().fast_alt_enabled());
  input.set_key_down(virtual_key(K::LCtrl), true);
  input.set_key_down(virtual_key(K::Space), true);
  ASSERT_TRUE(app->wait_for([](auto& c) { return !c.empty(); }));
  EXPECT_EQ(app->calls()[0].source, TriggerSource::Poll);
}

TEST_F(Monitors, HookLaterThanTheHandshakeRemovesItselfAndPollingServes) {
  triggers.keyboard().set_handshake_timeout(100ms);
  input.hold_keyboard_open(true);
  ASSERT_TRUE(triggers.init_keyboard_monitor(app).ok());
  EXPECT_TRUE(
      cap.contains("[Keyboard-Windows] Timed out waiting for low-level hook initialization; fast Alt disabled: "));
  EXPECT_FALSE(triggers.keyboard().fast_alt_enabled());
  input.hold_keyboard_open(false);
  // The late hook finds nobody waiting and removes itself again.
  ASSERT_TRUE(wait_until([&] { return triggers.keyboard().live_threads() == 1; }));
  EXPECT_EQ(input.keyboard_sessions_open(), 0);
  triggers.keyboard().with_state([](HookState& s) { EXPECT_EQ(s.hook, nullptr); });
  input.set_key_down(virtual_key(K::LCtrl), true);
  input.set_key_down(virtual_key(K::Space), true);
  ASSERT_TRUE(app->wait_for([](auto& c) { return !c.empty(); }));
  EXPECT_EQ(app->calls()[0].source, TriggerSource::Poll);
}

TEST_F(Monitors, MouseRestartTwiceLeavesOneHookThread) {
  TriggerSettings s;
  s.enable_mouse_trigger = true;
  app->set_settings(s);
  ASSERT_TRUE(triggers.init_mouse_monitor(app).ok());
  ASSERT_TRUE(wait_until([&] { return input.pointer_sessions_running() == 1; }));
  ASSERT_TRUE(triggers.init_mouse_monitor(app).ok());
  ASSERT_TRUE(triggers.refresh_mouse_monitor(app).ok());
  ASSERT_TRUE(wait_until([&] { return input.pointer_sessions_running() == 1; }));
  EXPECT_EQ(input.pointer_sessions_open(), 1);
  EXPECT_EQ(triggers.mouse().live_threads(), 1);
  EXPECT_TRUE(triggers.mouse().mouse_monitor_running());
  EXPECT_EQ(input.last_pointer_swallowable(), std::vector<platform::PointerButton>{platform::PointerButton::Middle});

  EXPECT_EQ(input.send_pointer({platform::PointerEvent::Kind::ButtonDown, platform::PointerButton::Middle}),
            Verdict::Swallow);
  EXPECT_EQ(input.send_pointer({platform::PointerEvent::Kind::ButtonUp, platform::PointerButton::Middle}),
            Verdict::Swallow);
  ASSERT_TRUE(app->wait_for([](auto& c) { return !c.empty(); }));
  EXPECT_EQ(app->calls()[0].trigger_source, "mouse_toggle");

  ASSERT_TRUE(triggers.stop_mouse_monitor().ok());
  EXPECT_FALSE(triggers.mouse().mouse_monitor_running());
  EXPECT_EQ(input.pointer_sessions_open(), 0);
  EXPECT_EQ(triggers.mouse().live_threads(), 0);
}

// Through the scripted input as through an X server's grab: the free-mode
// click that starts a recording passes, press and release (a release cannot
// be held back once its press went through); the stopping click's press is
// held back, and its release with it.
TEST_F(Monitors, FreeModeClicksAsTheGrabDeliversThem) {
  TriggerSettings s;
  s.enable_mouse_trigger = true;
  s.mouse_trigger = MouseTriggerConfig{std::nullopt, MouseButton::Right, MouseButton::Middle};
  app->set_settings(s);
  ASSERT_TRUE(triggers.init_mouse_monitor(app).ok());
  ASSERT_TRUE(wait_until([&] { return input.pointer_sessions_running() == 1; }));
  using PE = platform::PointerEvent;
  const auto mid = platform::PointerButton::Middle;
  EXPECT_EQ(input.send_pointer({PE::Kind::ButtonDown, mid}), Verdict::Pass);
  EXPECT_EQ(input.send_pointer({PE::Kind::ButtonUp, mid}), Verdict::Pass);
  ASSERT_TRUE(app->is_recording());
  EXPECT_EQ(input.send_pointer({PE::Kind::ButtonDown, mid}), Verdict::Swallow);
  EXPECT_EQ(input.send_pointer({PE::Kind::ButtonUp, mid}), Verdict::Swallow);
  EXPECT_FALSE(app->is_recording());
  auto calls = app->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].trigger_source, "mouse");
  EXPECT_EQ(calls[1].kind, GatewayCall::Kind::Stop);
  // The right button is a trigger here but can never be held back.
  EXPECT_EQ(input.last_pointer_swallowable(), std::vector<platform::PointerButton>{mid});
}

TEST_F(Monitors, MouseHookFailureIsOnlyLogged) {
  TriggerSettings s;
  s.enable_mouse_trigger = true;
  app->set_settings(s);
  input.fail_pointer_hook("no pointer");
  ASSERT_TRUE(triggers.init_mouse_monitor(app).ok());
  ASSERT_TRUE(wait_until([&] { return triggers.mouse().live_threads() == 0; }));
  EXPECT_TRUE(cap.contains("[Mouse-Windows] Failed to install hook: no pointer"));
  EXPECT_TRUE(triggers.mouse().mouse_monitor_running());
}

TEST_F(Monitors, StartUpStartsKeyboardThenMouseWhenWanted) {
  TriggerSettings s;
  s.hotkeys = legacy_ctrl_space();
  s.capture_active = true;  // observation only
  app->set_settings(s);
  ASSERT_TRUE(triggers.start_input_monitors(app).ok());
  triggers.wait_for_setup();
  EXPECT_TRUE(cap.contains("[Setup] Initializing mouse monitor (trigger_actions_enabled=false)"));
  EXPECT_TRUE(triggers.mouse().mouse_monitor_running());
  EXPECT_TRUE(input.last_pointer_swallowable().empty());
  EXPECT_EQ(input.keyboard_sessions_open(), 1);
}

}  // namespace
}  // namespace dovize::input
