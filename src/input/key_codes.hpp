// Virtual-key codes of the hotkey keys. Key events from the platform layer
// carry these codes (with the extended flag), so the decision logic is the
// same whatever the desktop underneath.
#pragma once

#include <cstdint>
#include <optional>

#include "input/hotkey_types.hpp"

namespace dovize::input {

// The code used to ask whether the key is down; 0 for Fn.
uint32_t virtual_key(HotkeyKey k);
// The key an incoming event stands for; none for codes without a hotkey key
// (keypad, media keys, the menu-mask code 0xE8, ...).
std::optional<HotkeyKey> key_from_event(uint32_t vk, bool extended);

// LCtrl .. Fn except CapsLock.
bool is_modifier(HotkeyKey k);
// LAlt, RAlt, LWin, RWin (the keys whose lone release opens a system menu).
bool is_alt_or_win(HotkeyKey k);

inline constexpr uint32_t kVkEscape = 0x1B;
inline constexpr uint32_t kVkMenuMask = 0xE8;
inline constexpr uint32_t kVkLAlt = 0xA4;
inline constexpr uint32_t kVkRAlt = 0xA5;

}  // namespace dovize::input
