// What the keyboard trigger's parts share inside the input library: the
// actions a decision hands back to run once the hook state is unlocked, and
// the small key-list tests the decisions read. Included only by
// keyboard_triggers.cpp, keyboard_hook_decisions.cpp and
// keyboard_poll_decisions.cpp.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "input/key_codes.hpp"
#include "input/keyboard_triggers.hpp"

namespace dovize::input {

struct KeyboardTriggers::Actions {
  std::shared_ptr<TriggerApp> esc;
  std::shared_ptr<TriggerApp> start;
  RecordingMode start_mode = RecordingMode::None;
  std::shared_ptr<TriggerApp> stop;
  const char* mask_tag = nullptr;
  struct Note {
    std::shared_ptr<TriggerApp> app;
    HotkeyKey key;
    bool modifier_before;
  };
  std::optional<Note> note;
};

namespace keyboard_detail {

inline bool contains(const std::vector<HotkeyKey>& list, HotkeyKey k) {
  return std::find(list.begin(), list.end(), k) != list.end();
}

inline bool complete(const std::vector<HotkeyKey>& list, const KeySet& pressed) {
  return std::all_of(list.begin(), list.end(), [&](HotkeyKey k) { return pressed.contains(k); });
}

inline bool exact(const std::vector<HotkeyKey>& list, const KeySet& pressed) {
  return complete(list, pressed) && pressed.size() == list.size();
}

inline bool any_modifier_held(const KeySet& s) {
  for (int i = 0; i < 16; ++i)
    if (s.contains(static_cast<HotkeyKey>(i)) && is_modifier(static_cast<HotkeyKey>(i))) return true;
  return false;
}

inline bool any_alt_or_win(const KeySet& s) {
  return s.contains(HotkeyKey::LAlt) || s.contains(HotkeyKey::RAlt) || s.contains(HotkeyKey::LWin) ||
         s.contains(HotkeyKey::RWin);
}

inline bool any_alt_or_win(const std::vector<HotkeyKey>& keys) {
  return std::any_of(keys.begin(), keys.end(), is_alt_or_win);
}

inline bool is_lone_alt_key(HotkeyKey k) { return k == HotkeyKey::LAlt || k == HotkeyKey::RAlt; }

inline const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace keyboard_detail

}  // namespace dovize::input
