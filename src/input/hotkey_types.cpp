#include "input/hotkey_types.hpp"

#include <array>

namespace dovize::input {

std::string_view display_name(HotkeyKey k) {
  using K = HotkeyKey;
  switch (k) {
    case K::LCtrl: return "Left Ctrl";
    case K::RCtrl: return "Right Ctrl";
    case K::LShift: return "Left Shift";
    case K::RShift: return "Right Shift";
    case K::LAlt: return "Left Alt";
    case K::RAlt: return "Right Alt";
    case K::LWin: return "Left Win";
    case K::RWin: return "Right Win";
    case K::LCmd: return "Left Cmd";
    case K::RCmd: return "Right Cmd";
    case K::LOption: return "Left Option";
    case K::ROption: return "Right Option";
    case K::LControl: return "Left Control";
    case K::RControl: return "Right Control";
    case K::Escape: return "Esc";
    case K::Num0: return "0";
    case K::Num1: return "1";
    case K::Num2: return "2";
    case K::Num3: return "3";
    case K::Num4: return "4";
    case K::Num5: return "5";
    case K::Num6: return "6";
    case K::Num7: return "7";
    case K::Num8: return "8";
    case K::Num9: return "9";
    case K::UpArrow: return "\xE2\x86\x91";
    case K::DownArrow: return "\xE2\x86\x93";
    case K::LeftArrow: return "\xE2\x86\x90";
    case K::RightArrow: return "\xE2\x86\x92";
    case K::Minus: return "-";
    case K::Equal: return "=";
    case K::LeftBracket: return "[";
    case K::RightBracket: return "]";
    case K::Semicolon: return ";";
    case K::Quote: return "'";
    case K::Comma: return ",";
    case K::Period: return ".";
    case K::Slash: return "/";
    case K::Backslash: return "\\";
    case K::Backtick: return "`";
    default: return stored_name(k);
  }
}

std::string_view to_string(PressAction a) {
  switch (a) {
    case PressAction::VoiceInput: return "VoiceInput";
    case PressAction::VoiceAssistant: return "VoiceAssistant";
    case PressAction::None: return "None";
  }
  return "None";
}

std::string_view to_string(UnifiedRecordMode m) {
  return m == UnifiedRecordMode::ShortPressRecord ? "ShortPressRecord" : "LongPressRecord";
}

std::string_view variant_name(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return "Left";
    case MouseButton::Right: return "Right";
    case MouseButton::Middle: return "Middle";
    case MouseButton::Button4: return "Button4";
    case MouseButton::Button5: return "Button5";
  }
  return "Left";
}

std::string_view label(MouseButton b) {
  switch (b) {
    case MouseButton::Button4: return "Side1";
    case MouseButton::Button5: return "Side2";
    default: return variant_name(b);
  }
}

std::string mouse_button_label(const MouseTriggerConfig& c) {
  std::string out;
  if (c.recording_button) out += "\xE9\x95\xBF\xE6\x8C\x89: " + std::string(label(*c.recording_button));
  if (c.freemode_button) {
    if (!out.empty()) out += ", ";
    out += "\xE7\x9F\xAD\xE6\x8C\x89: " + std::string(label(*c.freemode_button));
  }
  if (out.empty()) return "\xE6\x9C\xAA\xE9\x85\x8D\xE7\xBD\xAE\xE9\xBC\xA0\xE6\xA0\x87\xE6\x8C\x89\xE9\x94\xAE";
  return out;
}

std::string debug_form(const MouseTriggerConfig& c) {
  auto button = [](const std::optional<MouseButton>& b) {
    return b ? "Some(" + std::string(variant_name(*b)) + ")" : std::string("None");
  };
  std::string enabled = c.legacy_enabled ? (*c.legacy_enabled ? "Some(true)" : "Some(false)") : "None";
  return "MouseTriggerConfig { legacy_enabled: " + enabled + ", recording_button: " + button(c.recording_button) +
         ", freemode_button: " + button(c.freemode_button) + " }";
}

std::string format_keys(const std::vector<HotkeyKey>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += " + ";
    out += display_name(keys[i]);
  }
  return out;
}

std::string format_combo(const HotkeyCombo& c) {
  return format_keys(c.keys) + (c.block_keys ? " (block_keys)" : "");
}

bool activity_capture_enabled(const TriggerSettings& s) {
  if (!s.has_memory_learning) return false;
  return s.veziz_avovaz_enabled.value_or(false) && s.recall_homepage_visible.value_or(true);
}

}  // namespace dovize::input
