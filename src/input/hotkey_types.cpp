#include "input/hotkey_types.hpp"

#include "config/hotkey_validation.hpp"

#include <array>

namespace dovize::input {

std::string_view display_name(HotkeyKey k) { return config::key_display_name(k); }

std::string_view to_string(PressAction a) {
  switch (a) {
    case PressAction::VoiceInput:
      return "VoiceInput";
    case PressAction::VoiceAssistant:
      return "VoiceAssistant";
    case PressAction::None:
      return "None";
  }
  return "None";
}

std::string_view to_string(UnifiedRecordMode m) {
  return m == UnifiedRecordMode::ShortPressRecord ? "ShortPressRecord" : "LongPressRecord";
}

std::string_view variant_name(MouseButton b) {
  switch (b) {
    case MouseButton::Left:
      return "Left";
    case MouseButton::Right:
      return "Right";
    case MouseButton::Middle:
      return "Middle";
    case MouseButton::Button4:
      return "Button4";
    case MouseButton::Button5:
      return "Button5";
  }
  return "Left";
}

std::string_view label(MouseButton b) {
  switch (b) {
    case MouseButton::Button4:
      return "Side1";
    case MouseButton::Button5:
      return "Side2";
    default:
      return variant_name(b);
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

std::string format_combo(const HotkeyCombo& c) { return format_keys(c.keys) + (c.block_keys ? " (block_keys)" : ""); }

}  // namespace dovize::input
