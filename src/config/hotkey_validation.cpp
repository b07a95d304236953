/*
 * Decides whether a hotkey may be accepted and returns the message of the first broken rule.
 * validate_hotkey_pair picks the combinations that matter for the mode and passes each to
 * validate_hotkey_combo. That function checks size, key kinds and modifier families on the keys
 * themselves, then compares their short names with the reserved table. Short names drop the side
 * of a modifier, so one table entry covers the left and right keys alike.
 */
#include "config/hotkey_validation.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace dovize::config {
namespace {

using K = HotkeyKey;

constexpr std::size_t index_of(K k) { return static_cast<std::size_t>(k); }

// Keys 0..14 belong to a modifier family; two keys of one family in one
// combination are refused.
std::optional<std::string_view> modifier_family(K k) {
  // Windows and macOS names of the same modifier share a family, so LWin with LCmd is refused just
  // like LWin with RWin. Fn has no family and may join any modifier.
  switch (k) {
    case K::LCtrl:
    case K::RCtrl:
    case K::LControl:
    case K::RControl:
      return "ctrl";
    case K::LShift:
    case K::RShift:
      return "shift";
    case K::LAlt:
    case K::RAlt:
    case K::LOption:
    case K::ROption:
      return "alt";
    case K::LWin:
    case K::RWin:
    case K::LCmd:
    case K::RCmd:
      return "cmd";
    case K::CapsLock:
      return "capslock";
    default:
      return std::nullopt;
  }
}

// Relies on A to Z and Num0 to Num9 being numbered without a gap, 16 to 51. Fn at 15 and F1 at 52
// fall just outside.
bool is_letter_or_digit(K k) { return index_of(k) >= index_of(K::A) && index_of(k) <= index_of(K::Num9); }

using Names = std::vector<std::string_view>;

// Entries must be spelled exactly as key_short_name returns them, for example "Esc" and not
// "Escape", "=" and not "Equal", and the arrows with the same bytes. A different spelling would
// never match and the shortcut would be let through. The order within an entry is free, because
// both sides are sorted before comparing.
const std::vector<Names>& reserved_table() {
  static const std::vector<Names> table = {
      {"Ctrl", "C"},
      {"Ctrl", "V"},
      {"Ctrl", "X"},
      {"Ctrl", "Z"},
      {"Ctrl", "Y"},
      {"Ctrl", "R"},
      {"Ctrl", "A"},
      {"Ctrl", "F"},
      {"Ctrl", "G"},
      {"Ctrl", "O"},
      {"Ctrl", "S"},
      {"Ctrl", "P"},
      {"Ctrl", "N"},
      {"Ctrl", "T"},
      {"Ctrl", "W"},
      {"Ctrl", "Home"},
      {"Ctrl", "End"},
      {"Ctrl", "Backspace"},
      {"Ctrl", "Delete"},
      {"Ctrl", "K"},
      {"Ctrl", "="},
      {"Ctrl", "-"},
      {"Ctrl", "Alt", "Delete"},
      {"Ctrl", "Shift", "Esc"},
      {"Ctrl", "Shift", "T"},
      {"Alt", "Tab"},
      {"Alt", "F4"},
      {"Alt", "\xE2\x86\x90"},
      {"Alt", "\xE2\x86\x92"},
      {"Alt", "PrintScreen"},
      {"F5"},
      {"F11"},
      {"Home"},
      {"End"},
      {"PrintScreen"},
      {"Win", "E"},
      {"Win", "R"},
      {"Win", "L"},
      {"Win", "D"},
      {"Win", "Tab"},
      {"Win", "I"},
      {"Win", "S"},
      {"Win", "X"},
      {"Win", "P"},
      {"Win", "Q"},
      {"Win", "U"},
      {"Win", "B"},
      {"Win", "\xE2\x86\x91"},
      {"Win", "\xE2\x86\x93"},
  };
  return table;
}

}  // namespace

// Only keys whose label differs from the stored name are listed; the rest, such as "F5" or
// "Space", fall through to stored_name. Changing a label here also affects the match with the
// reserved table.
std::string_view key_display_name(HotkeyKey k) {
  switch (k) {
    case K::LCtrl:
      return "Left Ctrl";
    case K::RCtrl:
      return "Right Ctrl";
    case K::LShift:
      return "Left Shift";
    case K::RShift:
      return "Right Shift";
    case K::LAlt:
      return "Left Alt";
    case K::RAlt:
      return "Right Alt";
    case K::LWin:
      return "Left Win";
    case K::RWin:
      return "Right Win";
    case K::LCmd:
      return "Left Cmd";
    case K::RCmd:
      return "Right Cmd";
    case K::LOption:
      return "Left Option";
    case K::ROption:
      return "Right Option";
    case K::LControl:
      return "Left Control";
    case K::RControl:
      return "Right Control";
    case K::Escape:
      return "Esc";
    case K::Num0:
      return "0";
    case K::Num1:
      return "1";
    case K::Num2:
      return "2";
    case K::Num3:
      return "3";
    case K::Num4:
      return "4";
    case K::Num5:
      return "5";
    case K::Num6:
      return "6";
    case K::Num7:
      return "7";
    case K::Num8:
      return "8";
    case K::Num9:
      return "9";
    case K::UpArrow:
      return "\xE2\x86\x91";
    case K::DownArrow:
      return "\xE2\x86\x93";
    case K::LeftArrow:
      return "\xE2\x86\x90";
    case K::RightArrow:
      return "\xE2\x86\x92";
    case K::Minus:
      return "-";
    case K::Equal:
      return "=";
    case K::LeftBracket:
      return "[";
    case K::RightBracket:
      return "]";
    case K::Semicolon:
      return ";";
    case K::Quote:
      return "'";
    case K::Comma:
      return ",";
    case K::Period:
      return ".";
    case K::Slash:
      return "/";
    case K::Backslash:
      return "\\";
    case K::Backtick:
      return "`";
    default:
      return stored_name(k);
  }
}

// The command keys count as "Win", so LCmd+E is compared as Win+E and refused.
std::string_view key_short_name(HotkeyKey k) {
  switch (k) {
    case K::LCtrl:
    case K::RCtrl:
    case K::LControl:
    case K::RControl:
      return "Ctrl";
    case K::LShift:
    case K::RShift:
      return "Shift";
    case K::LAlt:
    case K::RAlt:
    case K::LOption:
    case K::ROption:
      return "Alt";
    case K::LWin:
    case K::RWin:
    case K::LCmd:
    case K::RCmd:
      return "Win";
    default:
      return key_display_name(k);
  }
}

std::vector<std::string> hotkey_short_names(std::span<const HotkeyKey> keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (K k : keys) out.emplace_back(key_short_name(k));
  return out;
}

std::span<const std::vector<std::string_view>> reserved_shortcuts() { return reserved_table(); }

Status validate_hotkey_combo(std::span<const HotkeyKey> keys) {
  // Has to come first: all_of is true for an empty list, so an empty hotkey would otherwise get
  // the message about missing modifiers.
  if (keys.empty()) return err("Hotkey cannot be empty");
  if (keys.size() > 3) return err("Hotkey supports up to 3 keys");
  if (std::all_of(keys.begin(), keys.end(), is_letter_or_digit))
    return err(
        "Hotkey must include at least one modifier key (Ctrl/Shift/Alt/Win) or non-alphanumeric key (e.g., "
        "function keys, symbol keys)");
  // Escape is refused only on its own; together with other keys it goes on to the remaining
  // checks.
  if (keys.size() == 1 && keys[0] == K::Escape) return err("Escape alone is reserved for cancelling the running Agent");

  std::vector<std::string_view> families;
  for (K k : keys) {
    auto family = modifier_family(k);
    if (!family) continue;
    // The families seen so far are collected, so LCtrl+RControl fails at the second key. Listing
    // the same modifier twice fails here too.
    if (std::find(families.begin(), families.end(), *family) != families.end())
      return err("Cannot use both left and right versions of the same modifier (e.g., Left Ctrl + Right Ctrl)");
    families.push_back(*family);
  }

  // Tested on the key and not on its short name, because only the left side is refused: RCtrl
  // alone passes.
  if (keys.size() == 1 && (keys[0] == K::LCtrl || keys[0] == K::LControl))
    return err("Left Ctrl is a Windows system reserved shortcut");

  const auto names = hotkey_short_names(keys);
  // The views point into names, which must stay alive and unchanged until the comparison is done.
  // The sorted copy is for matching only.
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  for (const auto& entry : reserved_table()) {
    // Only whole combinations match: Ctrl+Shift+C has three names and is not caught by the entry
    // for Ctrl+C.
    if (entry.size() != sorted.size()) continue;
    std::vector<std::string_view> e = entry;
    std::sort(e.begin(), e.end());
    if (e != sorted) continue;
    std::string message;
    // The message uses the user's own key order. Delete, LAlt, RCtrl matches the entry for Ctrl,
    // Alt and Delete, and is reported as "Delete+Alt+Ctrl".
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) message += '+';
      message += names[i];
    }
    return err(message + " is a Windows system reserved shortcut");
  }
  return ok_status();
}

Status validate_hotkey_pair(const HotkeyConfig& config) {
  // Without a mode the legacy pair applies. Either combination may be missing, even both, but one
  // that is present must be valid, so an empty key list fails. The unified hotkey is not looked at
  // here.
  if (!config.unified_hotkey_mode) {
    if (config.recording_hotkey) DOVIZE_TRY(validate_hotkey_combo(config.recording_hotkey->keys));
    if (config.freemode_hotkey) DOVIZE_TRY(validate_hotkey_combo(config.freemode_hotkey->keys));
    // Only the key lists are compared; a different block_keys does not make two hotkeys distinct.
    if (config.recording_hotkey && config.freemode_hotkey &&
        config.recording_hotkey->keys == config.freemode_hotkey->keys)
      return err("按着说快捷键和自由说快捷键不能相同");
    return ok_status();
  }
  // With a mode set, the unified hotkey is required and the legacy pair is ignored, so old
  // combinations left in the block cannot make it fail.
  if (!config.unified_hotkey) return err("统一快捷键未设置");
  return validate_hotkey_combo(config.unified_hotkey->keys);
}

}  // namespace dovize::config
