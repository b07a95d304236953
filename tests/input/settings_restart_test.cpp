// The keyboard restart a settings save runs: the monitor is removed, and the
// next start builds a fresh one from the settings of that moment.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "input/fake/fake_trigger_app.hpp"
#include "input/key_codes.hpp"
#include "input/triggers.hpp"
#include "platform/fake/fake_global_input.hpp"

namespace dovize::input {
namespace {

using namespace std::chrono_literals;
using K = HotkeyKey;

TEST(SettingsRestart, RemovedMonitorStartsAgainWithTheSavedHotkeys) {
  log::ScopedCapture cap;  // outlives the triggers' threads
  platform::fake::FakeGlobalInput input;
  Triggers triggers{SystemClock::instance(), input};
  auto app = std::make_shared<fake::FakeTriggerApp>();
  app->set_reset_hook([&] { triggers.keyboard().reset_hook_state(); });
  HotkeySettings legacy;
  legacy.recording_hotkey = HotkeyCombo{{K::LCtrl, K::Space}, true};
  app->set_hotkeys(legacy);

  ASSERT_TRUE(triggers.start_keyboard_monitor(app).ok());
  ASSERT_TRUE(input.wait_until([&] { return input.keyboard_sessions_running() == 1; }, 20s));
  triggers.remove_keyboard_monitor();
  EXPECT_FALSE(triggers.keyboard_monitor_present());
  EXPECT_EQ(input.keyboard_sessions_open(), 0);
  EXPECT_EQ(triggers.keyboard().live_threads(), 0);
  triggers.remove_keyboard_monitor();  // a second removal finds nothing to do

  HotkeySettings unified;
  unified.unified_hotkey_mode = UnifiedRecordMode::ShortPressRecord;
  unified.unified_hotkey = HotkeyCombo{{K::F8}, true};
  app->set_hotkeys(unified);
  ASSERT_TRUE(triggers.start_keyboard_monitor(app).ok());
  EXPECT_TRUE(triggers.keyboard_monitor_present());
  ASSERT_TRUE(input.wait_until([&] { return input.keyboard_sessions_running() == 1; }, 20s));
  EXPECT_EQ(input.keyboard_sessions_open(), 1);
  triggers.keyboard().with_state([](HookState& s) {
    EXPECT_EQ(s.unified_keys, std::vector<HotkeyKey>{K::F8});
    EXPECT_TRUE(s.recording_keys.empty());
  });
}

}  // namespace
}  // namespace dovize::input
