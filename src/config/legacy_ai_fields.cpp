/*
 * Ties the members of LegacyAiFields to their JSON keys and supplies the flat values a new
 * document starts with. The table built by describe_json serves two uses: the JSON layer describes
 * the block through it, and legacy_ai_field_matcher asks it whether a key belongs to the block, so
 * both work from one key set. The defaults come separately from default_legacy_ai_fields and are
 * no part of the table, so a key that was missing stays distinguishable from one that held a
 * default. The table is constant once built, and nothing else here is shared between calls.
 */
#include "config/legacy_ai_fields.hpp"

#include "config/ai_providers.hpp"
#include "config/correction_settings.hpp"
#include "config/default_texts.hpp"

namespace dovize::config {

// Each row pairs a stored key with a member pointer. The string is what old documents contain, so
// a member may be renamed freely while its string stays; changing the string makes the old key
// unknown to the matcher. A new member needs a row here as well, or it takes no part in reading,
// and kLegacyAiFieldCount has to follow.
const json::Record<LegacyAiFields>& describe_json(json::Tag<LegacyAiFields>) {
  using L = LegacyAiFields;
  // A function-local static is initialised once, even when several threads make the first call
  // together, and lives until the program ends. The returned reference therefore stays valid, and
  // the matcher can ask for the table per key without building the 69 rows again.
  static const json::Record<LegacyAiFields> record{
      "LegacyAiFields",
      json::field("enable_ai_correction", &L::enable_ai_correction),
      json::field("enable_ai_correction_presshold", &L::enable_ai_correction_presshold),
      json::field("enable_ai_correction_toggle", &L::enable_ai_correction_toggle),
      json::field("corrector_provider", &L::corrector_provider),
      json::field("corrector_volcengine_endpoint", &L::corrector_volcengine_endpoint),
      json::field("corrector_volcengine_model", &L::corrector_volcengine_model),
      json::field("corrector_volcengine_api_key", &L::corrector_volcengine_api_key),
      json::field("corrector_openai_endpoint", &L::corrector_openai_endpoint),
      json::field("corrector_openai_model", &L::corrector_openai_model),
      json::field("corrector_openai_api_key", &L::corrector_openai_api_key),
      json::field("corrector_zhipu_endpoint", &L::corrector_zhipu_endpoint),
      json::field("corrector_zhipu_model", &L::corrector_zhipu_model),
      json::field("corrector_zhipu_api_key", &L::corrector_zhipu_api_key),
      json::field("corrector_deepseek_endpoint", &L::corrector_deepseek_endpoint),
      json::field("corrector_deepseek_model", &L::corrector_deepseek_model),
      json::field("corrector_deepseek_api_key", &L::corrector_deepseek_api_key),
      json::field("corrector_qwen_endpoint", &L::corrector_qwen_endpoint),
      json::field("corrector_qwen_model", &L::corrector_qwen_model),
      json::field("corrector_qwen_api_key", &L::corrector_qwen_api_key),
      json::field("corrector_ollama_endpoint", &L::corrector_ollama_endpoint),
      json::field("corrector_ollama_model", &L::corrector_ollama_model),
      json::field("corrector_use_function_call", &L::corrector_use_function_call),
      json::field("corrector_ollama_use_tools", &L::corrector_ollama_use_tools),
      json::field("corrector_kimi_endpoint", &L::corrector_kimi_endpoint),
      json::field("corrector_kimi_model", &L::corrector_kimi_model),
      json::field("corrector_kimi_api_key", &L::corrector_kimi_api_key),
      json::field("corrector_minimax_endpoint", &L::corrector_minimax_endpoint),
      json::field("corrector_minimax_model", &L::corrector_minimax_model),
      json::field("corrector_minimax_api_key", &L::corrector_minimax_api_key),
      json::field("corrector_openai_compatible_endpoint", &L::corrector_openai_compatible_endpoint),
      json::field("corrector_openai_compatible_model", &L::corrector_openai_compatible_model),
      json::field("corrector_openai_compatible_api_key", &L::corrector_openai_compatible_api_key),
      json::field("corrector_darovorurevu_api_key", &L::corrector_darovorurevu_api_key),
      json::field("corrector_timeout_secs", &L::corrector_timeout_secs),
      json::field("corrector_system_prompt", &L::corrector_system_prompt),
      json::field("corrector_system_prompt_text", &L::corrector_system_prompt_text),
      json::field("corrector_user_prompt", &L::corrector_user_prompt),
      json::field("corrector_temperature", &L::corrector_temperature),
      json::field("corrector_max_output_tokens", &L::corrector_max_output_tokens),
      json::field("ai_chat_system_prompt", &L::ai_chat_system_prompt),
      json::field("ai_chat_use_dictionary", &L::ai_chat_use_dictionary),
      json::field("text_normalization_enabled", &L::text_normalization_enabled),
      json::field("text_normalization_rules", &L::text_normalization_rules),
      json::field("enabled_providers", &L::enabled_providers),
      json::field("custom_models_darovorurevu", &L::custom_models_darovorurevu),
      json::field("custom_models_volcengine", &L::custom_models_volcengine),
      json::field("custom_models_openai", &L::custom_models_openai),
      json::field("custom_models_zhipu", &L::custom_models_zhipu),
      json::field("custom_models_deepseek", &L::custom_models_deepseek),
      json::field("custom_models_qwen", &L::custom_models_qwen),
      json::field("custom_models_kimi", &L::custom_models_kimi),
      json::field("custom_models_minimax", &L::custom_models_minimax),
      json::field("custom_models_openai_compatible", &L::custom_models_openai_compatible),
      json::field("custom_models_ollama", &L::custom_models_ollama),
      json::field("hidden_preset_models_darovorurevu", &L::hidden_preset_models_darovorurevu),
      json::field("hidden_preset_models_volcengine", &L::hidden_preset_models_volcengine),
      json::field("hidden_preset_models_openai", &L::hidden_preset_models_openai),
      json::field("hidden_preset_models_zhipu", &L::hidden_preset_models_zhipu),
      json::field("hidden_preset_models_deepseek", &L::hidden_preset_models_deepseek),
      json::field("hidden_preset_models_qwen", &L::hidden_preset_models_qwen),
      json::field("hidden_preset_models_kimi", &L::hidden_preset_models_kimi),
      json::field("hidden_preset_models_minimax", &L::hidden_preset_models_minimax),
      json::field("hidden_preset_models_openai_compatible", &L::hidden_preset_models_openai_compatible),
      json::field("hidden_preset_models_ollama", &L::hidden_preset_models_ollama),
      json::field("text_normalization_pattern", &L::text_normalization_pattern),
      json::field("text_normalization_replacement", &L::text_normalization_replacement),
      json::field("corrector_api_endpoint", &L::corrector_api_endpoint),
      json::field("corrector_api_model", &L::corrector_api_model),
      json::field("corrector_api_key", &L::corrector_api_key)};
  return record;
}

// The lookup result is negative for an unknown key, and 0 is already a hit, so the test has to be
// >= 0. For example, custom_models_ollama has a row and matches, while custom_models_gemini has
// none and does not.
bool legacy_ai_field_matcher(std::string_view key) { return describe_json(json::Tag<LegacyAiFields>{}).find(key) >= 0; }

// Fills an empty block member by member. Whatever is not assigned below stays unset, among it the
// API keys, enabled_providers and the lists of custom and hidden models, so a new document claims
// no user choice for them.
LegacyAiFields default_legacy_ai_fields() {
  namespace e = provider_endpoints;
  LegacyAiFields f;
  f.enable_ai_correction = true;
  f.corrector_provider = "volcengine";
  // The explicit std::string gives the block its own copy of the constant's text; the other
  // endpoints and the prompts are copied the same way.
  f.corrector_volcengine_endpoint = std::string(e::kVolcengineArk);
  // The nine model ids set here equal the default_model values in ai_providers_from_legacy. If a
  // pair drifted apart, upgrading a block made of these defaults could list a built-in model as
  // the user's custom model.
  f.corrector_volcengine_model = "doubao-seed-2-0-lite-260428";
  f.corrector_openai_endpoint = std::string(e::kOpenAi);
  f.corrector_openai_model = "gpt-5.4-mini";
  f.corrector_zhipu_endpoint = std::string(e::kZhipu);
  f.corrector_zhipu_model = "glm-5";
  f.corrector_deepseek_endpoint = std::string(e::kDeepSeek);
  f.corrector_deepseek_model = "deepseek-v4-flash";
  f.corrector_qwen_endpoint = std::string(e::kQwen);
  f.corrector_qwen_model = "qwen3.6-flash";
  f.corrector_ollama_endpoint = std::string(e::kOllama);
  f.corrector_ollama_model = "llama3.2";
  // Set to false rather than left unset: in ai_config_from_legacy a set value is taken as it is,
  // and the comparison of prompts is skipped.
  f.corrector_use_function_call = false;
  f.corrector_kimi_endpoint = std::string(e::kKimi);
  f.corrector_kimi_model = "kimi-k2.6";
  f.corrector_minimax_endpoint = std::string(e::kMiniMax);
  f.corrector_minimax_model = "MiniMax-M3";
  f.corrector_openai_compatible_endpoint = std::string(e::kOpenAiCompatible);
  f.corrector_openai_compatible_model = "llama-3.3-70b-versatile";
  f.corrector_timeout_secs = 15;
  // The upgrade compares a stored prompt with this same constant to tell a custom prompt from the
  // built-in one.
  f.corrector_system_prompt = std::string(CORRECTOR_SYSTEM_PROMPT);
  f.corrector_system_prompt_text = std::string(VOICE_INPUT_FORMATTER_PROMPT);
  f.corrector_temperature = 0.1;
  f.corrector_max_output_tokens = 4096;
  f.ai_chat_system_prompt = std::string(VOICE_ASSISTANT_PROMPT);
  f.ai_chat_use_dictionary = true;
  // Normalisation starts switched off although its rules are filled in below, so switching it on
  // later finds rules in place.
  f.text_normalization_enabled = false;
  f.text_normalization_rules = std::string(kDefaultTextRules);
  return f;
}

}  // namespace dovize::config
