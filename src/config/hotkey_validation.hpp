// Hotkey validation: whether one key combination, or the hotkey block of a
// settings document, may be accepted. Pure checks that report the first rule
// a combination breaks and never repair anything; the texts go back to the
// settings page as they are.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/hotkey_config.hpp"
#include "core/result.hpp"

namespace dovize::config {

// The readable label of a key ("Left Ctrl", "Esc", "0", "↑", "F5", ...).
std::string_view key_display_name(HotkeyKey k);
// The name used to compare a combination with the reserved shortcuts:
// "Ctrl", "Shift", "Alt" or "Win" for the sided modifiers, otherwise the
// display name.
std::string_view key_short_name(HotkeyKey k);
// The short names of a key list, in the list's order.
std::vector<std::string> hotkey_short_names(std::span<const HotkeyKey> keys);

// The shortcuts the system keeps for itself, each as its short names.
std::span<const std::vector<std::string_view>> reserved_shortcuts();

// Success, or the message of the first rule the key list breaks.
Status validate_hotkey_combo(std::span<const HotkeyKey> keys);
// The block by its mode: the legacy pair (each set combination valid and the
// two different) or the unified hotkey (set and valid).
Status validate_hotkey_pair(const HotkeyConfig& config);

}  // namespace dovize::config
