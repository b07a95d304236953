// Hotkey and mouse-trigger settings as the trigger side reads them. The
// hotkey model is the settings document's; the mouse buttons have their own
// small record here (config_bridge.hpp converts the settings record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/hotkey_config.hpp"

namespace dovize::input {

// The hotkey model is the settings document's own.
using HotkeyKey = config::HotkeyKey;
using HotkeyCombo = config::HotkeyCombo;
using UnifiedRecordMode = config::UnifiedRecordMode;
using PressAction = config::PressAction;
using config::kHotkeyKeyCount;
using config::stored_name;
// The hotkey block; the triggers read recording_hotkey, freemode_hotkey,
// unified_hotkey_mode, unified_hotkey, short_press_action and long_press_action.
using HotkeySettings = config::HotkeyConfig;

enum class MouseButton : uint8_t { Left, Right, Middle, Button4, Button5 };

struct MouseTriggerConfig {
  std::optional<bool> legacy_enabled;
  std::optional<MouseButton> recording_button;
  std::optional<MouseButton> freemode_button;
  // Used whenever the settings have no `mouse_trigger`: dual mode on the middle button.
  static MouseTriggerConfig default_config() { return {std::nullopt, MouseButton::Middle, MouseButton::Middle}; }
};

// The settings the trigger side copies out of the live settings.
struct TriggerSettings {
  HotkeySettings hotkeys;
  std::optional<bool> enable_mouse_trigger;
  std::optional<MouseTriggerConfig> mouse_trigger;
  // Whether activity capture runs (the settings' one rule for it).
  bool capture_active = false;
};

// Activity capture wants key and pointer activity.
inline bool activity_capture_enabled(const TriggerSettings& s) { return s.capture_active; }

std::string_view display_name(HotkeyKey k);
std::string_view to_string(PressAction a);
std::string_view to_string(UnifiedRecordMode m);
// Names of the buttons: variant name ("Middle") and label ("Side1").
std::string_view variant_name(MouseButton b);
std::string_view label(MouseButton b);

// "长按: Middle, 短按: Middle"; "未配置鼠标按键" when no button is set.
std::string mouse_button_label(const MouseTriggerConfig& c);
// "MouseTriggerConfig { legacy_enabled: None, recording_button: Some(Middle), ... }"
std::string debug_form(const MouseTriggerConfig& c);
// "Left Ctrl + Space"
std::string format_keys(const std::vector<HotkeyKey>& keys);
std::string format_combo(const HotkeyCombo& c);

}  // namespace dovize::input
