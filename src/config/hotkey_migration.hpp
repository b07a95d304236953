// Older hotkey blocks brought to the current form: legacy single-key names
// turned into combinations, the unified mode and press actions filled in, and
// equal legacy press-to-talk / free-talk names repaired. Pure apart from log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/hotkey_config.hpp"

namespace dovize::config {

// "alt"/"rightalt" -> RAlt; "ctrl"/"ctrlwin"/"ctrl+win" -> LCtrl+LWin;
// "caps"/"capslock" -> CapsLock; anything else LCtrl+LWin with a warning.
HotkeyCombo migrate_legacy_windows_hotkey(std::string_view name);
// The effective press-to-talk / free-talk combination of a legacy name.
std::optional<HotkeyCombo> migrate_windows_recording_key(const HotkeyConfig& config);
std::optional<HotkeyCombo> migrate_windows_freemode_key(const HotkeyConfig& config);
// The stored combination, else the one of the legacy Windows name.
std::optional<HotkeyCombo> effective_recording_hotkey(const HotkeyConfig& config);
std::optional<HotkeyCombo> effective_freemode_hotkey(const HotkeyConfig& config);

// Whether the block is the single-hotkey form that the migration turns into
// unified mode: no unified mode, no press-to-talk combination (stored or
// derived from the legacy Windows name), and a free-talk or unified one.
bool is_single_hotkey_config(const HotkeyConfig& config);
HotkeyConfig migrate_hotkey_config(HotkeyConfig config);

// Canonical legacy Windows key name for saving: "RightAlt", "CapsLock" or "CtrlWin".
std::optional<std::string> normalize_key_name(const std::optional<std::string>& name);

}  // namespace dovize::config
