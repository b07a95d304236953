/*
 * Maps the settings document between JSON and AppConfig and builds the settings of a new
 * installation. The parse and print functions at the end are thin calls into the json library,
 * which works from the field table that describe_json returns, so a key's name, read default and
 * write rule are set there. default_app_config fills a record directly, with no JSON involved.
 */
#include "config/app_config.hpp"

#include "config/default_texts.hpp"

namespace dovize::config {

const json::Record<AppConfig>& describe_json(json::Tag<AppConfig>) {
  using C = AppConfig;
  // Built once, on the first call, and valid until the program ends. An optional without options
  // is written as null when unset, while kWriteIfPresent drops the key. The flattened blocks share
  // the root's keys, so their names must not clash with those listed here.
  static const json::Record<AppConfig> record{
      "AppConfig",
      json::field("config_version", &C::config_version, json::kOrDefault),
      json::field("injection_mode", &C::injection_mode, json::or_default("paste")),
      json::field("audio_device", &C::audio_device),
      json::field("language", &C::language),
      json::flatten(&C::hotkey),
      json::field("ai", &C::ai),
      json::field("text_normalization_enabled", &C::text_normalization_enabled),
      json::field("text_normalization_rules", &C::text_normalization_rules),
      json::field("remove_trailing_period", &C::remove_trailing_period),
      json::field("voice_input_organize_level", &C::voice_input_organize_level),
      json::field("silent_start", &C::silent_start),
      json::field("enable_logging", &C::enable_logging),
      json::field("preserve_clipboard", &C::preserve_clipboard, json::kWriteIfPresent),
      json::field("save_transcription_to_clipboard", &C::save_transcription_to_clipboard),
      json::field("use_direct_input", &C::use_direct_input),
      json::field("mute_while_recording", &C::mute_while_recording),
      json::field("theme", &C::theme),
      json::field("enable_mouse_trigger", &C::enable_mouse_trigger),
      json::field("mouse_trigger", &C::mouse_trigger),
      json::field("asr", &C::asr, json::or_default(default_asr_config())),
      json::field("test_plan", &C::test_plan),
      json::field("debug_mode", &C::debug_mode),
      json::field("chat", &C::chat, json::kWriteIfPresent),
      json::field("auth", &C::auth),
      json::field("ui", &C::ui, json::kWriteIfPresent),
      json::field("network", &C::network, json::kWriteIfPresent),
      json::flatten(&C::legacy, json::kWriteNever)};
  return record;
}

// Members not assigned here stay unset: writing this record leaves out preserve_clipboard, chat,
// ui and network, but gives null for mouse_trigger, test_plan and auth.
AppConfig default_app_config() {
  AppConfig c;
  // A document without this key reads as 0, not 3, so it stays distinguishable from a new
  // installation's settings.
  c.config_version = 3;
  c.injection_mode = "paste";
  c.audio_device = "system";
  c.language = "auto";
  c.hotkey = default_hotkey_config();
  c.ai = default_ai_config();
  c.text_normalization_enabled = false;
  c.text_normalization_rules = std::string(kDefaultTextRules);
  c.remove_trailing_period = true;
  c.voice_input_organize_level = "light";
  c.silent_start = false;
  c.enable_logging = true;
  c.save_transcription_to_clipboard = false;
  c.use_direct_input = false;
  c.mute_while_recording = false;
  c.theme = "system";
  c.enable_mouse_trigger = false;
  c.asr = default_asr_config();
  c.debug_mode = false;
  // The field table never writes this block, so these values do not survive a write and a read
  // back.
  c.legacy = default_legacy_ai_fields();
  return c;
}

Result<AppConfig> app_config_from_str(std::string_view text) { return json::from_text<AppConfig>(text); }
Result<AppConfig> app_config_from_value(const json::Value& value) { return json::from_value<AppConfig>(value); }
// Takes the tree over and destroys it on return, so the caller must not rely on its contents
// afterwards.
Result<AppConfig> app_config_from_value(json::Value&& value) {
  json::Value owned = std::move(value);
  return json::from_value<AppConfig>(owned);
}
std::string app_config_to_json(const AppConfig& config) { return json::to_text(config, json::Style::kCompact); }
std::string app_config_to_pretty_json(const AppConfig& config) { return json::to_text(config, json::Style::kPretty); }
json::Value app_config_to_value(const AppConfig& config) { return json::to_value(config); }

}  // namespace dovize::config
