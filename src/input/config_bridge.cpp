#include "input/config_bridge.hpp"

namespace dovize::input {

MouseButton from_config(config::MouseButton b) {
  switch (b) {
    case config::MouseButton::kLeft: return MouseButton::Left;
    case config::MouseButton::kRight: return MouseButton::Right;
    case config::MouseButton::kMiddle: return MouseButton::Middle;
    case config::MouseButton::kButton4: return MouseButton::Button4;
    case config::MouseButton::kButton5: return MouseButton::Button5;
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
  if (c.ai && c.ai->json.is_object()) {
    auto ml = c.ai->json.find("memory_learning");
    if (ml != c.ai->json.end() && ml->is_object()) {
      t.has_memory_learning = true;
      auto flag = [&](const char* key) -> std::optional<bool> {
        auto it = ml->find(key);
        if (it == ml->end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
      };
      t.veziz_avovaz_enabled = flag("veziz_avovaz_enabled");
      t.recall_homepage_visible = flag("recall_homepage_visible");
    }
  }
  return t;
}

}  // namespace dovize::input
