#include "config/app_config.hpp"

#include "config/default_texts.hpp"

namespace dovize::config {

AsrConfig default_asr_config() {
  using J = nlohmann::ordered_json;
  auto cloud = [](const char* endpoint, const char* model) {
    J s = J::object();
    s["enabled"] = false;
    if (endpoint != nullptr) s["endpoint"] = endpoint;
    s["model"] = model;
    return s;
  };
  AsrConfig a;
  J& j = a.json;
  j["provider"] = "local";
  j["local_enabled"] = false;
  j["local_parakeet_enabled"] = true;
  j["aliyun"] = cloud(nullptr, "qwen3-asr-flash");
  j["volcengine"] = cloud(nullptr, "bigmodel_nostream");
  j["darovorurevu_member"] = J::object();
  j["dovize_member"] = J::object();
  j["stepfun"] = cloud("https://api.stepfun.com/v1", "stepaudio-2.5-asr");
  J mimo = J::object();
  mimo["enabled"] = false;
  mimo["endpoint"] = "https://api.xiaomimimo.com/v1";
  mimo["access_method"] = "api";
  mimo["model"] = "mimo-v2.5-asr";
  j["mimo"] = std::move(mimo);
  j["soniox"] = cloud("wss://stt-rt.soniox.com/transcribe-websocket", "stt-rt-v5");
  j["elevenlabs"] = cloud("wss://api.elevenlabs.io/v1/speech-to-text/realtime", "scribe_v2_realtime");
  j["openai_realtime"] = cloud("wss://api.openai.com/v1/realtime", "gpt-realtime-whisper");
  j["custom_providers"] = J::array();
  j["parakeet_model"] = nullptr;
  return a;
}

AiConfig default_ai_config() {
  using J = nlohmann::ordered_json;
  AiConfig a;
  J& j = a.json;
  J correction = J::object();
  correction["enabled"] = true;
  correction["use_function_call"] = false;
  j["correction"] = std::move(correction);
  j["providers"] = J::object();
  j["input_assistant"] = J::object();
  j["chat"] = J::object();
  J learning = J::object();
  learning["veziz_avovaz_enabled"] = false;
  learning["veziz_avovaz_confirmed"] = false;
  learning["capture_scope"] = "wechat";
  learning["enabled_apps"] = J::array({"wechat"});
  learning["custom_apps"] = J::array();
  j["memory_learning"] = std::move(learning);
  J codex = J::object();
  codex["proxy_mode"] = "auto";
  codex["proxy_url"] = "http://127.0.0.1:7897";
  codex["no_proxy"] = "127.0.0.1,localhost";
  j["codex_network"] = std::move(codex);
  j["personal_preference"] = nullptr;
  j["personal_preference_enabled"] = true;
  return a;
}

const json::Record<AppConfig>& describe_json(json::Tag<AppConfig>) {
  using C = AppConfig;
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

AppConfig default_app_config() {
  AppConfig c;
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
  c.legacy = default_legacy_ai_fields();
  return c;
}

Result<AppConfig> app_config_from_str(std::string_view text) { return json::from_text<AppConfig>(text); }
Result<AppConfig> app_config_from_value(const json::Value& value) { return json::from_value<AppConfig>(value); }
Result<AppConfig> app_config_from_value(json::Value&& value) {
  json::Value owned = std::move(value);
  return json::from_value<AppConfig>(owned);
}
std::string app_config_to_json(const AppConfig& config) { return json::to_text(config, json::Style::kCompact); }
std::string app_config_to_pretty_json(const AppConfig& config) {
  return json::to_text(config, json::Style::kPretty);
}
json::Value app_config_to_value(const AppConfig& config) { return json::to_value(config); }

}  // namespace dovize::config
