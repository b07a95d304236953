// The whole settings document `config.json` as one record, `AppConfig`.
//
// Two kinds of default are kept apart:
//   * read defaults: what a read gives for a missing key. Only four exist:
//     `config_version` 0, `injection_mode` "paste", `asr` the default speech
//     section, and the hotkey block's `hotkey` "Alt+Space"; every other
//     member is unset. `AppConfig{}` holds exactly these.
//   * `default_app_config()`: the settings of a new installation.
//
// The `asr` section is `AsrConfig` (asr_config.hpp), `ai` is `AiConfig`
// (ai_config.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/ai_config.hpp"
#include "config/asr_config.hpp"
#include "config/auth_state.hpp"
#include "config/hotkey_config.hpp"
#include "config/interface_settings.hpp"
#include "config/legacy_ai_fields.hpp"
#include "config/mouse_trigger.hpp"
#include "config/network_settings.hpp"
#include "core/json/record.hpp"

namespace dovize::config {

struct AppConfig {
  std::uint32_t config_version = 0;
  std::string injection_mode = "paste";
  std::optional<std::string> audio_device;
  std::optional<std::string> language;
  HotkeyConfig hotkey;  // flattened into the root
  std::optional<AiConfig> ai;
  std::optional<bool> text_normalization_enabled;
  std::optional<std::string> text_normalization_rules;
  std::optional<bool> remove_trailing_period;
  std::optional<std::string> voice_input_organize_level;
  std::optional<bool> silent_start;
  std::optional<bool> enable_logging;
  std::optional<bool> preserve_clipboard;
  std::optional<bool> save_transcription_to_clipboard;
  std::optional<bool> use_direct_input;
  std::optional<bool> mute_while_recording;
  std::optional<std::string> theme;
  std::optional<bool> enable_mouse_trigger;
  std::optional<MouseTriggerConfig> mouse_trigger;
  AsrConfig asr = default_asr_config();
  std::optional<bool> test_plan;
  std::optional<bool> debug_mode;
  std::optional<ChatSettings> chat;
  std::optional<AuthState> auth;
  std::optional<UiState> ui;
  std::optional<NetworkSettings> network;
  LegacyAiFields legacy;  // flattened into the root, read and never written
  bool operator==(const AppConfig&) const = default;
};

const json::Record<AppConfig>& describe_json(json::Tag<AppConfig>);

// The settings of a new installation.
AppConfig default_app_config();

// Whole-document entry points. Text errors end with " at line L column C".
Result<AppConfig> app_config_from_str(std::string_view text);
Result<AppConfig> app_config_from_value(const json::Value& value);
Result<AppConfig> app_config_from_value(json::Value&& value);
// Compact text (the `get_config` reply).
std::string app_config_to_json(const AppConfig& config);
// Two-space indented text without a trailing newline (the form of the file).
std::string app_config_to_pretty_json(const AppConfig& config);
json::Value app_config_to_value(const AppConfig& config);

}  // namespace dovize::config
