/*
 * Brings an older hotkey block to the form the rest of the settings code expects.
 * migrate_hotkey_config first derives the effective press-to-talk and free-talk combinations, then
 * sorts the block into one of three cases: single hotkey, legacy pair, or unified mode. Values
 * already stored for the mode, the unified hotkey and the press actions are kept, and gaps are
 * filled. Only a legacy pair leaves the mode unset, and only then are equal legacy key names
 * repaired.
 */
#include "config/hotkey_migration.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::config {
namespace {

using unicode::ascii_lower;

// A combination stored with an empty key list counts as not set, so it cannot hide a legacy name.
bool has_keys(const std::optional<HotkeyCombo>& c) { return c && !c->keys.empty(); }

// Only ever given VoiceInput or VoiceAssistant, the two defaults that fill_actions receives, so
// None needs no text here.
std::string_view action_name(PressAction a) { return a == PressAction::VoiceInput ? "VoiceInput" : "VoiceAssistant"; }

// Each action is filled on its own: a user who stored only the short press keeps it and gets just
// the long one. A stored None counts as set.
void fill_actions(HotkeyConfig& c, PressAction short_default, PressAction long_default) {
  if (!c.short_press_action) {
    c.short_press_action = short_default;
    log::info("[Config Migration v4->v5] Migrating short_press_action from unified_hotkey_mode: {}",
              action_name(short_default));
  }
  if (!c.long_press_action) {
    c.long_press_action = long_default;
    log::info("[Config Migration v4->v5] Migrating long_press_action from unified_hotkey_mode: {}",
              action_name(long_default));
  }
}

HotkeyCombo right_alt() { return HotkeyCombo{{HotkeyKey::RAlt}, true}; }

// Unifies known spellings only: "caps_lock" becomes "CapsLock", while any other name comes back
// unchanged, including its letter case. That differs from normalize_key_name, which forces every
// name into one of three.
std::optional<std::string> canonicalize_windows_key(const std::optional<std::string>& name) {
  if (!name) return name;
  const std::string lower = unicode::to_lower(*name);
  if (lower == "ralt" || lower == "rightalt" || lower == "right_alt") return "RightAlt";
  if (lower == "caps" || lower == "capslock" || lower == "caps_lock") return "CapsLock";
  if (lower == "ctrlwin" || lower == "ctrl+win" || lower == "win+ctrl") return "CtrlWin";
  return name;
}

}  // namespace

// Always returns a usable combination. Case and surrounding blanks do not matter, so " Caps "
// gives CapsLock, and a blank name takes the warning path to LCtrl+LWin.
HotkeyCombo migrate_legacy_windows_hotkey(std::string_view name) {
  const std::string k = ascii_lower(unicode::trim(name));
  if (k == "alt" || k == "rightalt") return right_alt();
  if (k == "ctrl" || k == "ctrlwin" || k == "ctrl+win") return HotkeyCombo{{HotkeyKey::LCtrl, HotkeyKey::LWin}, true};
  if (k == "caps" || k == "capslock") return HotkeyCombo{{HotkeyKey::CapsLock}, true};
  log::warn("Unknown legacy Windows hotkey: {}, defaulting to LCtrl+LWin", name);
  return HotkeyCombo{{HotkeyKey::LCtrl, HotkeyKey::LWin}, true};
}

std::optional<HotkeyCombo> migrate_windows_recording_key(const HotkeyConfig& c) {
  if (!c.windows_recording_key) return std::nullopt;
  log::info("[Config Migration] Migrating Windows recording key: {}", *c.windows_recording_key);
  return migrate_legacy_windows_hotkey(*c.windows_recording_key);
}

std::optional<HotkeyCombo> migrate_windows_freemode_key(const HotkeyConfig& c) {
  if (!c.windows_freemode_key) return std::nullopt;
  log::info("[Config Migration] Migrating Windows freemode key: {}", *c.windows_freemode_key);
  return migrate_legacy_windows_hotkey(*c.windows_freemode_key);
}

// A non-empty stored combination wins over the legacy name. The result is unset only when there is
// neither such a combination nor a legacy name.
std::optional<HotkeyCombo> effective_recording_hotkey(const HotkeyConfig& c) {
  if (has_keys(c.recording_hotkey)) return c.recording_hotkey;
  return migrate_windows_recording_key(c);
}

std::optional<HotkeyCombo> effective_freemode_hotkey(const HotkeyConfig& c) {
  if (has_keys(c.freemode_hotkey)) return c.freemode_hotkey;
  return migrate_windows_freemode_key(c);
}

bool is_single_hotkey_config(const HotkeyConfig& c) {
  if (c.unified_hotkey_mode) return false;
  // A legacy Windows name always yields a combination (unknown names, blank
  // ones included, fall back to LCtrl+LWin), so its presence is enough; the
  // check stays quiet, the migration logs what it derives.
  const bool recording = has_keys(c.recording_hotkey) || c.windows_recording_key.has_value();
  const bool freemode = has_keys(c.freemode_hotkey) || c.windows_freemode_key.has_value();
  return !recording && (freemode || has_keys(c.unified_hotkey));
}

HotkeyConfig migrate_hotkey_config(HotkeyConfig in) {
  const auto r = effective_recording_hotkey(in);
  const auto f = effective_freemode_hotkey(in);
  // All decisions are taken from the incoming block before anything is filled in, because setting
  // the mode would change the answers.
  const bool legacy_user = !in.unified_hotkey_mode && (has_keys(r) || has_keys(f));
  const bool single = is_single_hotkey_config(in);
  // The first one present wins: the stored unified hotkey, then the free-talk combination, then
  // right Alt. A block with just free-talk on CapsLock therefore gets CapsLock as its unified
  // hotkey.
  const HotkeyCombo u = in.unified_hotkey ? *in.unified_hotkey : f ? *f : right_alt();
  HotkeyConfig out = in;
  // Has to be tested before legacy_user: a block with only a free-talk combination satisfies both,
  // and should end up in unified mode.
  if (single) {
    log::debug("[Config Migration] Intl single hotkey detected, normalizing to unified mode");
    out.unified_hotkey_mode = UnifiedRecordMode::ShortPressRecord;
    out.unified_hotkey = u;
    fill_actions(out, PressAction::VoiceInput, PressAction::VoiceAssistant);
  } else if (legacy_user) {
    log::debug("[Config Migration] Legacy user detected (has old hotkey config), keeping unified_hotkey_mode = None");
    // The mode stays unset so that the pair remains in force. The unified hotkey is filled in all
    // the same.
    out.unified_hotkey = u;
  } else {
    log::debug("[Config Migration] New user or upgraded user, applying unified mode defaults");
    if (!out.unified_hotkey_mode) out.unified_hotkey_mode = UnifiedRecordMode::ShortPressRecord;
    if (!out.unified_hotkey) out.unified_hotkey = right_alt();
    const bool short_mode = *out.unified_hotkey_mode == UnifiedRecordMode::ShortPressRecord;
    // The stored mode decides which press does what: LongPressRecord puts VoiceAssistant on the
    // short press and VoiceInput on the long one.
    fill_actions(out, short_mode ? PressAction::VoiceInput : PressAction::VoiceAssistant,
                 short_mode ? PressAction::VoiceAssistant : PressAction::VoiceInput);
  }
  out.recording_hotkey = r;
  out.freemode_hotkey = f;
  // Must come before the comparison below, so that a recording key stored as "ralt" is seen to
  // equal a free-talk key "RightAlt".
  out.windows_recording_key = canonicalize_windows_key(in.windows_recording_key);

  // In unified mode the legacy names are not compared. In a legacy pair the recording key is kept
  // and the free-talk key gives way: both on "Option" moves free-talk to "Fn", and both on any
  // other key moves it to "Option".
  if (!out.unified_hotkey_mode) {
    bool repaired = false;
    if (out.macos_recording_key && out.macos_freemode_key && *out.macos_recording_key == *out.macos_freemode_key) {
      log::warn("[Hotkey Conflict] macOS recording and freemode keys conflict: both set to '{}'",
                *out.macos_recording_key);
      std::string replacement;
      if (*out.macos_recording_key == "Option") {
        replacement = "Fn";
        log::info("[Hotkey Conflict] Special case: current key is Option, returning Fn");
      } else {
        replacement = "Option";
        log::info("[Hotkey Conflict] Found alternative macOS key: {}", replacement);
      }
      out.macos_freemode_key = replacement;
      log::info("[Hotkey Conflict] Auto-corrected macOS freemode key to: {}", replacement);
      repaired = true;
    }
    if (out.windows_recording_key && out.windows_freemode_key &&
        *out.windows_recording_key == *out.windows_freemode_key) {
      log::warn("[Hotkey Conflict] Windows recording and freemode keys conflict: both set to '{}'",
                *out.windows_recording_key);
      // The replacement always differs from the recording key: "RightAlt" gives way to "CapsLock",
      // everything else to "RightAlt".
      const std::string replacement = *out.windows_recording_key == "RightAlt" ? "CapsLock" : "RightAlt";
      log::info("[Hotkey Conflict] Found alternative Windows key: {}", replacement);
      out.windows_freemode_key = replacement;
      log::info("[Hotkey Conflict] Auto-corrected Windows freemode key to: {}", replacement);
      repaired = true;
    }
    if (repaired) log::info("[Hotkey Conflict] Startup conflict detection completed, conflicts auto-corrected");
  }
  return out;
}

std::optional<std::string> normalize_key_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string k;
  // Separators are dropped before comparing, so "Caps Lock", "caps-lock" and "CAPS_LOCK" all
  // become "capslock". Whatever is not recognised, an empty name included, ends as "CtrlWin"; only
  // an unset name stays unset.
  for (char c : ascii_lower(unicode::trim(*name)))
    if (c != ' ' && c != '-' && c != '_' && c != '+') k += c;
  if (k == "alt" || k == "option" || k == "rightalt" || k == "optionalt") return "RightAlt";
  if (k == "caps" || k == "capslock" || k == "capslockkey") return "CapsLock";
  return "CtrlWin";
}

}  // namespace dovize::config
