#include <gtest/gtest.h>

#include "input/config_bridge.hpp"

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

}  // namespace
}  // namespace dovize::input
