// The save of a whole settings document sent by the settings pages: the
// hotkey block guarded against stale or empty input, the members the store
// normalises, the hotkey and network checks, the save with its audit and the
// swap of the live settings, all under config_store_lock().
#pragma once

#include "config/app_config.hpp"
#include "config/app_state.hpp"
#include "core/result.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace dovize::config {

// A combination that is set and has at least one key.
bool hotkey_combo_usable(const std::optional<HotkeyCombo>& combo);
// The active arrangement has a combination: the unified hotkey when a
// unified mode is set, else the press-to-talk or the free-talk hotkey.
bool hotkey_block_usable(const HotkeyConfig& block);

// Copies every member of `source` into `target` except `hotkey` and
// `esc_cancel_enabled`, which keep the target's values.
void copy_hotkey_block(HotkeyConfig& target, const HotkeyConfig& source);
// Nothing when the block is usable. Otherwise the combinations, the four
// platform key names and the unified mode take the default block's values;
// the two press actions take theirs only where unset; `hotkey` and
// `esc_cancel_enabled` stay.
void reset_hotkey_block(HotkeyConfig& block);

// Present against absent, or a different `proxy_mode` or `proxy_url`.
bool network_section_changed(const std::optional<NetworkSettings>& a, const std::optional<NetworkSettings>& b);

// The checks the merge runs before it saves; each answers success or the
// text the merge fails with.
struct MergeChecks {
  std::function<Status(const HotkeyConfig&)> validate_hotkeys;
  // Runs only when the network section changed. Its text is wrapped as
  // "Network proxy configuration is invalid: {}".
  std::function<Status(const std::optional<NetworkSettings>&)> check_network;
};

struct MergedConfig {
  AppConfig previous;  // the live settings before the save
  AppConfig saved;     // now stored and live
};

// Guards, normalises, checks and saves `incoming` (tagged `source` in the
// audit), then makes it the live settings. Nothing but the hotkey block is
// taken over from the live settings. On failure neither the file nor the
// live settings change.
Result<MergedConfig> merge_incoming_config(const AppState& state, AppConfig incoming, std::string_view source,
                                           const MergeChecks& checks);

}  // namespace dovize::config
