/*
 * Holds the JSON descriptions of the hotkey block and the lookups built on them. Each
 * describe_json overload builds its description once, in a function-local static, and hands out a
 * reference that stays valid until the program ends. The name lookups, matchers and display names
 * ask these descriptions instead of keeping lists of their own, so a name changed there changes in
 * parsing, writing and logging together. Key names come from one table indexed by the enumerator's
 * number.
 */
#include "config/hotkey_config.hpp"

namespace dovize::config {
namespace {

// Indexed by the number of the HotkeyKey, so the order must follow the enumeration exactly: RAlt
// is 5 and finds "RAlt", A is 16 and finds "A". A swapped pair would still compile but would store
// one key under the other's name. The array size rejects extra names, while a missing one would
// leave an empty name at the end.
constexpr std::array<std::string_view, kHotkeyKeyCount> kStoredNames = {"LCtrl",      "RCtrl",       "LShift",
                                                                        "RShift",     "LAlt",        "RAlt",
                                                                        "LWin",       "RWin",        "CapsLock",
                                                                        "LCmd",       "RCmd",        "LOption",
                                                                        "ROption",    "LControl",    "RControl",
                                                                        "Fn",         "A",           "B",
                                                                        "C",          "D",           "E",
                                                                        "F",          "G",           "H",
                                                                        "I",          "J",           "K",
                                                                        "L",          "M",           "N",
                                                                        "O",          "P",           "Q",
                                                                        "R",          "S",           "T",
                                                                        "U",          "V",           "W",
                                                                        "X",          "Y",           "Z",
                                                                        "Num0",       "Num1",        "Num2",
                                                                        "Num3",       "Num4",        "Num5",
                                                                        "Num6",       "Num7",        "Num8",
                                                                        "Num9",       "F1",          "F2",
                                                                        "F3",         "F4",          "F5",
                                                                        "F6",         "F7",          "F8",
                                                                        "F9",         "F10",         "F11",
                                                                        "F12",        "F13",         "F14",
                                                                        "F15",        "F16",         "F17",
                                                                        "F18",        "F19",         "F20",
                                                                        "F21",        "F22",         "F23",
                                                                        "F24",        "Space",       "Enter",
                                                                        "Tab",        "Backspace",   "Escape",
                                                                        "Delete",     "Insert",      "NumLock",
                                                                        "ScrollLock", "PrintScreen", "Pause",
                                                                        "UpArrow",    "DownArrow",   "LeftArrow",
                                                                        "RightArrow", "Home",        "End",
                                                                        "PageUp",     "PageDown",    "Minus",
                                                                        "Equal",      "LeftBracket", "RightBracket",
                                                                        "Semicolon",  "Quote",       "Comma",
                                                                        "Period",     "Slash",       "Backslash",
                                                                        "Backtick"};

// Buffered (flattened) members accept {} inside the one-member object form.
constexpr json::EnumOptions kBlockEnum{true};

}  // namespace

// Differs from a plain HotkeyConfig{}, whose unset mode stands for the legacy pair of hotkeys.
// migrate_hotkey_config gives an empty block these same values, so change the two together or new
// and upgraded settings will start out different.
HotkeyConfig default_hotkey_config() {
  HotkeyConfig c;
  c.hotkey = "Alt+Space";
  c.unified_hotkey_mode = UnifiedRecordMode::ShortPressRecord;
  c.unified_hotkey = HotkeyCombo{{HotkeyKey::RAlt}, true};
  c.short_press_action = PressAction::VoiceInput;
  c.long_press_action = PressAction::VoiceAssistant;
  return c;
}

// There is no bounds check: k must be one of the 106 enumerators. The view points at a string
// literal and never dangles.
std::string_view stored_name(HotkeyKey k) { return kStoredNames[static_cast<std::size_t>(k)]; }

// Wraps the name in a JSON string and reads it as a key, so a name is accepted or refused here by
// the same rules as in a settings document, and the error is the JSON reader's own.
Result<HotkeyKey> hotkey_key_from_stored_name(std::string_view name) {
  return json::from_value<HotkeyKey>(json::Value(std::string(name)));
}

std::string_view display_name(PressAction a) { return describe_json(json::Tag<PressAction>{}).text_of(a); }
std::string_view display_name(UnifiedRecordMode m) { return describe_json(json::Tag<UnifiedRecordMode>{}).text_of(m); }

// The index is the position of the field in the record description below, so "hotkey" gives 0 and
// "esc_cancel_enabled" gives 11. The 12 for a foreign key is the number of fields and has to grow
// with them, or it would collide with a real index.
std::size_t hotkey_config_field_matcher(std::string_view key) {
  int i = describe_json(json::Tag<HotkeyConfig>{}).find(key);
  return i < 0 ? 12 : static_cast<std::size_t>(i);
}

// Matching yields a position in the description, which is then turned into the enumerator. An
// unknown name returns the match error to the caller before any value is looked up.
Result<UnifiedRecordMode> unified_record_mode_matcher(std::string_view name) {
  const auto& e = describe_json(json::Tag<UnifiedRecordMode>{});
  DOVIZE_TRY_ASSIGN(auto i, e.match(name));
  return e.value(i);
}

Result<PressAction> press_action_matcher(std::string_view name) {
  const auto& e = describe_json(json::Tag<PressAction>{});
  DOVIZE_TRY_ASSIGN(auto i, e.match(name));
  return e.value(i);
}

const json::Enum<HotkeyKey>& describe_json(json::Tag<HotkeyKey>) {
  // The description starts with an empty list and is filled from kStoredNames in numeric order, so
  // the table remains the one place where key names are written for JSON. The lambda lets the
  // static be filled completely before anyone can see it.
  static const json::Enum<HotkeyKey> e = [] {
    std::initializer_list<std::pair<HotkeyKey, std::string_view>> none{};
    json::Enum<HotkeyKey> out("HotkeyKey", none, kBlockEnum);
    for (std::size_t i = 0; i < kHotkeyKeyCount; ++i) out.add(static_cast<HotkeyKey>(i), kStoredNames[i]);
    return out;
  }();
  return e;
}

const json::Enum<UnifiedRecordMode>& describe_json(json::Tag<UnifiedRecordMode>) {
  static const json::Enum<UnifiedRecordMode> e{"UnifiedRecordMode",
                                               {{UnifiedRecordMode::ShortPressRecord, "ShortPressRecord"},
                                                {UnifiedRecordMode::LongPressRecord, "LongPressRecord"}},
                                               kBlockEnum};
  return e;
}

// "None" is a stored value of its own and differs from a missing key: a missing action is unset
// and gets filled in by the migration, while a stored "None" is kept.
const json::Enum<PressAction>& describe_json(json::Tag<PressAction>) {
  static const json::Enum<PressAction> e{"PressAction",
                                         {{PressAction::VoiceInput, "VoiceInput"},
                                          {PressAction::VoiceAssistant, "VoiceAssistant"},
                                          {PressAction::None, "None"}},
                                         kBlockEnum};
  return e;
}

const json::Record<HotkeyCombo>& describe_json(json::Tag<HotkeyCombo>) {
  // The field order is part of the format, because the array form is read by position: [["RAlt"],
  // false] sets keys first and block_keys second. With block_keys missing the keys are blocked.
  static const json::Record<HotkeyCombo> record{
      "HotkeyCombo", json::field("keys", &HotkeyCombo::keys),
      json::field("block_keys", &HotkeyCombo::block_keys, json::or_default(true))};
  return record;
}

const json::Record<HotkeyConfig>& describe_json(json::Tag<HotkeyConfig>) {
  using C = HotkeyConfig;
  // The field order fixes the numbers that hotkey_config_field_matcher returns, so a field
  // inserted in the middle shifts those after it. Only "hotkey" has a default for a missing key.
  // The others are optionals that stay unset, and the migration relies on that to tell an old
  // block from one that already has a mode.
  static const json::Record<HotkeyConfig> record{"HotkeyConfig",
                                                 json::field("hotkey", &C::hotkey, json::or_default("Alt+Space")),
                                                 json::field("recording_hotkey", &C::recording_hotkey),
                                                 json::field("freemode_hotkey", &C::freemode_hotkey),
                                                 json::field("macos_recording_key", &C::macos_recording_key),
                                                 json::field("windows_recording_key", &C::windows_recording_key),
                                                 json::field("macos_freemode_key", &C::macos_freemode_key),
                                                 json::field("windows_freemode_key", &C::windows_freemode_key),
                                                 json::field("unified_hotkey_mode", &C::unified_hotkey_mode),
                                                 json::field("unified_hotkey", &C::unified_hotkey),
                                                 json::field("short_press_action", &C::short_press_action),
                                                 json::field("long_press_action", &C::long_press_action),
                                                 json::field("esc_cancel_enabled", &C::esc_cancel_enabled)};
  return record;
}

}  // namespace dovize::config
