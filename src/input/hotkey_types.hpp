// Hotkey and mouse-trigger settings as the trigger side reads them.
//
// These are the trigger side's own copies of the settings records; the
// settings document (src/config) will own the real ones, and this header
// then becomes a set of aliases to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::input {

// Numbered 0..105; the numbers matter (modifiers are 0..15 except CapsLock).
enum class HotkeyKey : uint8_t {
  LCtrl, RCtrl, LShift, RShift, LAlt, RAlt, LWin, RWin, CapsLock, LCmd, RCmd, LOption, ROption,
  LControl, RControl, Fn,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20, F21,
  F22, F23, F24,
  Space, Enter, Tab, Backspace, Escape, Delete, Insert, NumLock, ScrollLock, PrintScreen, Pause,
  UpArrow, DownArrow, LeftArrow, RightArrow,
  Home, End, PageUp, PageDown,
  Minus, Equal, LeftBracket, RightBracket, Semicolon, Quote, Comma, Period, Slash, Backslash, Backtick,
};
inline constexpr int kHotkeyKeyCount = 106;

struct HotkeyCombo {
  std::vector<HotkeyKey> keys;
  bool block_keys = true;
};

enum class UnifiedRecordMode : uint8_t { ShortPressRecord = 0, LongPressRecord = 1 };
enum class PressAction : uint8_t { VoiceInput = 0, VoiceAssistant = 1, None = 2 };

// The hotkey block fields the triggers read.
struct HotkeySettings {
  std::optional<HotkeyCombo> recording_hotkey;
  std::optional<HotkeyCombo> freemode_hotkey;
  std::optional<UnifiedRecordMode> unified_hotkey_mode;
  std::optional<HotkeyCombo> unified_hotkey;
  std::optional<PressAction> short_press_action;
  std::optional<PressAction> long_press_action;
};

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
  // ai.memory_learning: whether the section exists and its two switches.
  bool has_memory_learning = false;
  std::optional<bool> veziz_avovaz_enabled;
  std::optional<bool> recall_homepage_visible;
};

// Activity capture wants input events: the learning section exists, its
// switch is on and its home page is not hidden (unset counts as visible).
bool activity_capture_enabled(const TriggerSettings& s);

std::string_view stored_name(HotkeyKey k);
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
