#include <gtest/gtest.h>

#include "input/config_bridge.hpp"
#include "input/mouse_triggers.hpp"

namespace dovize::input {
namespace {

TEST(TriggersConfig, MouseTriggerRecord) {
  config::MouseTriggerConfig c;
  c.enabled = true;
  c.recording_button = config::MouseButton::kButton4;
  auto t = from_config(c);
  EXPECT_EQ(t.legacy_enabled, std::optional<bool>(true));
  EXPECT_EQ(t.recording_button, MouseButton::Button4);
  EXPECT_FALSE(t.freemode_button.has_value());
  EXPECT_EQ(from_config(config::MouseButton::kButton5), MouseButton::Button5);
  EXPECT_EQ(from_config(config::MouseButton::kMiddle), MouseButton::Middle);
}

TEST(TriggersConfig, SettingsOfANewDocument) {
  auto c = config::default_app_config();
  auto t = trigger_settings_from(c);
  ASSERT_TRUE(t.hotkeys.unified_hotkey.has_value());
  EXPECT_EQ(t.hotkeys.unified_hotkey->keys, std::vector<HotkeyKey>{HotkeyKey::RAlt});

  c.ai = config::AiConfig{};
  c.ai->memory_learning = config::MemoryLearningSettings{};
  c.ai->memory_learning->veziz_avovaz_enabled = true;
  c.enable_mouse_trigger = true;
  EXPECT_FALSE(activity_capture_enabled(trigger_settings_from(c)));  // not confirmed yet
  c.ai->memory_learning->veziz_avovaz_confirmed = true;
  t = trigger_settings_from(c);
  EXPECT_TRUE(activity_capture_enabled(t));
  auto plan = mouse_monitor_plan(t);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->trigger_actions_enabled);
  c.ai->memory_learning->recall_homepage_visible = false;
  EXPECT_FALSE(activity_capture_enabled(trigger_settings_from(c)));
}

}  // namespace
}  // namespace dovize::input
