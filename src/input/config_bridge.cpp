#include "input/config_bridge.hpp"

namespace dovize::input {

MouseButton from_config(config::MouseButton b) {
  switch (b) {
    case config::MouseButton::kLeft:
      return MouseButton::Left;
    case config::MouseButton::kRight:
      return MouseButton::Right;
    case config::MouseButton::kMiddle:
      return MouseButton::Middle;
    case config::MouseButton::kButton4:
      return MouseButton::Button4;
    case config::MouseButton::kButton5:
      return MouseButton::Button5;
  }
  return MouseButton::Left;
}

MouseTriggerConfig from_config(const config::MouseTriggerConfig& c) {
  MouseTriggerConfig out;
  out.legacy_enabled = c.enabled;
  if (c.recording_button) out.recording_button = from_config(*c.recording_button);
  if (c.freemode_button) out.freemode_button = from_config(*c.freemode_button);
  return out;
}

TriggerSettings trigger_settings_from(const config::AppConfig& c) {
  TriggerSettings t;
  t.hotkeys = c.hotkey;
  t.enable_mouse_trigger = c.enable_mouse_trigger;
  if (c.mouse_trigger) t.mouse_trigger = from_config(*c.mouse_trigger);
  t.capture_active = config::is_capture_active(c.ai && c.ai->memory_learning ? &*c.ai->memory_learning : nullptr);
  return t;
}

}  // namespace dovize::input
