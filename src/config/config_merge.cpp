#include "config/config_merge.hpp"

#include "config/config_store.hpp"
#include "config/hotkey_migration.hpp"
#include "core/log.hpp"

namespace dovize::config {

bool hotkey_combo_usable(const std::optional<HotkeyCombo>& combo) { return combo && !combo->keys.empty(); }

bool hotkey_block_usable(const HotkeyConfig& block) {
  if (block.unified_hotkey_mode) return hotkey_combo_usable(block.unified_hotkey);
  return hotkey_combo_usable(block.recording_hotkey) || hotkey_combo_usable(block.freemode_hotkey);
}

void copy_hotkey_block(HotkeyConfig& target, const HotkeyConfig& source) {
  target.recording_hotkey = source.recording_hotkey;
  target.freemode_hotkey = source.freemode_hotkey;
  target.macos_recording_key = source.macos_recording_key;
  target.windows_recording_key = source.windows_recording_key;
  target.macos_freemode_key = source.macos_freemode_key;
  target.windows_freemode_key = source.windows_freemode_key;
  target.unified_hotkey_mode = source.unified_hotkey_mode;
  target.unified_hotkey = source.unified_hotkey;
  target.short_press_action = source.short_press_action;
  target.long_press_action = source.long_press_action;
}

void reset_hotkey_block(HotkeyConfig& block) {
  if (hotkey_block_usable(block)) return;
  const HotkeyConfig d = default_hotkey_config();
  block.recording_hotkey = d.recording_hotkey;
  block.freemode_hotkey = d.freemode_hotkey;
  block.macos_recording_key = d.macos_recording_key;
  block.windows_recording_key = d.windows_recording_key;
  block.macos_freemode_key = d.macos_freemode_key;
  block.windows_freemode_key = d.windows_freemode_key;
  block.unified_hotkey_mode = d.unified_hotkey_mode;
  block.unified_hotkey = d.unified_hotkey;
  if (!block.short_press_action) block.short_press_action = d.short_press_action;
  if (!block.long_press_action) block.long_press_action = d.long_press_action;
}

bool network_section_changed(const std::optional<NetworkSettings>& a, const std::optional<NetworkSettings>& b) {
  return a != b;
}

namespace {

void guard_hotkey_block(HotkeyConfig& incoming, const HotkeyConfig& current) {
  if (current.unified_hotkey_mode && !incoming.unified_hotkey_mode) {
    log::warn("[Config] Ignoring stale hotkey snapshot that would revert unified hotkey onboarding");
    copy_hotkey_block(incoming, current);
  } else if (hotkey_block_usable(incoming)) {
    // kept as sent
  } else if (hotkey_block_usable(current)) {
    log::warn("[Config] Incoming config has no usable hotkey; preserving current hotkey config");
    copy_hotkey_block(incoming, current);
  } else {
    log::warn("[Config] Incoming and current config have no usable hotkey; restoring platform default");
    reset_hotkey_block(incoming);
  }
}

// The mouse switch as the migration reads it; buttons are fixed to the middle button.
void normalize_mouse_trigger(AppConfig& c) {
  const bool on =
      c.enable_mouse_trigger ? *c.enable_mouse_trigger : (c.mouse_trigger && c.mouse_trigger->enabled.value_or(false));
  c.enable_mouse_trigger = on;
  if (on)
    c.mouse_trigger = MouseTriggerConfig{std::nullopt, MouseButton::kMiddle, MouseButton::kMiddle};
  else
    c.mouse_trigger.reset();
}

void normalize_windows_key_names(HotkeyConfig& h) {
  if (h.windows_recording_key) h.windows_recording_key = normalize_key_name(h.windows_recording_key);
  if (h.windows_freemode_key) h.windows_freemode_key = normalize_key_name(h.windows_freemode_key);
  if (!h.recording_hotkey) h.windows_recording_key.reset();
  if (!h.freemode_hotkey) h.windows_freemode_key.reset();
}

}  // namespace

Result<MergedConfig> merge_incoming_config(const AppState& state, AppConfig incoming, std::string_view source,
                                           const MergeChecks& checks) {
  std::lock_guard store(config_store_lock());
  AppConfig current = state.config_copy();

  guard_hotkey_block(incoming.hotkey, current.hotkey);
  if (checks.validate_hotkeys) DOVIZE_TRY(checks.validate_hotkeys(incoming.hotkey));
  normalize_mouse_trigger(incoming);
  normalize_windows_key_names(incoming.hotkey);
  if (checks.check_network && network_section_changed(current.network, incoming.network)) {
    if (auto st = checks.check_network(incoming.network); !st)
      return err("Network proxy configuration is invalid: " + st.error());
  }

  DOVIZE_TRY(persist_config(source, &current, incoming));
  state.replace_config(incoming);
  return MergedConfig{std::move(current), std::move(incoming)};
}

}  // namespace dovize::config
