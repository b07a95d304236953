// The hotkey block of the settings: `HotkeyConfig`, whose twelve keys stand
// directly in the settings root, the key combination `HotkeyCombo`, the key
// vocabulary `HotkeyKey` and the two press enumerations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace dovize::config {

// Numbered 0..105; the numbers matter (0..14 modifiers, 16..51 letters and digits).
// The enumerator names are the stored names used in `config.json`.
enum class HotkeyKey : std::uint8_t {
  LCtrl,
  RCtrl,
  LShift,
  RShift,
  LAlt,
  RAlt,
  LWin,
  RWin,
  CapsLock,
  LCmd,
  RCmd,
  LOption,
  ROption,
  LControl,
  RControl,
  Fn,
  A,
  B,
  C,
  D,
  E,
  F,
  G,
  H,
  I,
  J,
  K,
  L,
  M,
  N,
  O,
  P,
  Q,
  R,
  S,
  T,
  U,
  V,
  W,
  X,
  Y,
  Z,
  Num0,
  Num1,
  Num2,
  Num3,
  Num4,
  Num5,
  Num6,
  Num7,
  Num8,
  Num9,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,
  F14,
  F15,
  F16,
  F17,
  F18,
  F19,
  F20,
  F21,
  F22,
  F23,
  F24,
  Space,
  Enter,
  Tab,
  Backspace,
  Escape,
  Delete,
  Insert,
  NumLock,
  ScrollLock,
  PrintScreen,
  Pause,
  UpArrow,
  DownArrow,
  LeftArrow,
  RightArrow,
  Home,
  End,
  PageUp,
  PageDown,
  Minus,
  Equal,
  LeftBracket,
  RightBracket,
  Semicolon,
  Quote,
  Comma,
  Period,
  Slash,
  Backslash,
  Backtick,
};
inline constexpr std::size_t kHotkeyKeyCount = 106;

// One key combination; `keys` keeps its order. JSON: {"keys":[...],"block_keys":true}
// (block_keys true when missing), or [keys] / [keys, block_keys].
struct HotkeyCombo {
  std::vector<HotkeyKey> keys;
  bool block_keys = true;
  bool operator==(const HotkeyCombo&) const = default;
};

enum class UnifiedRecordMode : std::uint8_t { ShortPressRecord = 0, LongPressRecord = 1 };
enum class PressAction : std::uint8_t { VoiceInput = 0, VoiceAssistant = 1, None = 2 };

struct HotkeyConfig {
  std::string hotkey = "Alt+Space";
  std::optional<HotkeyCombo> recording_hotkey;
  std::optional<HotkeyCombo> freemode_hotkey;
  std::optional<std::string> macos_recording_key;
  std::optional<std::string> windows_recording_key;
  std::optional<std::string> macos_freemode_key;
  std::optional<std::string> windows_freemode_key;
  std::optional<UnifiedRecordMode> unified_hotkey_mode;
  std::optional<HotkeyCombo> unified_hotkey;
  std::optional<PressAction> short_press_action;
  std::optional<PressAction> long_press_action;
  std::optional<bool> esc_cancel_enabled;
  bool operator==(const HotkeyConfig&) const = default;
};

// The block of a new settings document: unified mode on the right Alt key.
// (Reading a document never fills this in: missing keys read as unset.)
HotkeyConfig default_hotkey_config();

std::string_view stored_name(HotkeyKey k);
Result<HotkeyKey> hotkey_key_from_stored_name(std::string_view name);
// Log names: the value's name.
std::string_view display_name(PressAction a);
std::string_view display_name(UnifiedRecordMode m);

// The member index 0..11 of a block key, or 12 for any other key.
std::size_t hotkey_config_field_matcher(std::string_view key);
Result<UnifiedRecordMode> unified_record_mode_matcher(std::string_view name);
Result<PressAction> press_action_matcher(std::string_view name);

const json::Enum<HotkeyKey>& describe_json(json::Tag<HotkeyKey>);
const json::Enum<UnifiedRecordMode>& describe_json(json::Tag<UnifiedRecordMode>);
const json::Enum<PressAction>& describe_json(json::Tag<PressAction>);
const json::Record<HotkeyCombo>& describe_json(json::Tag<HotkeyCombo>);
const json::Record<HotkeyConfig>& describe_json(json::Tag<HotkeyConfig>);

}  // namespace dovize::config
