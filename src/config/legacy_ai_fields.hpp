// Flat correction keys of settings documents older than version 3, kept
// beside the root keys of `config.json`. The block is read (type-checked)
// and never written; the migration and the provider lookups consume it.
// A key missing or null reads as unset; no default is applied on reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace dovize::config {

// Every member is optional because unset and set carry different meanings: an unset flag is not
// the same as a stored false, and an unset list is not an empty one. Code that consumes the block
// must test presence before it reads a value. Adding a key takes three edits: the member, its row
// in describe_json and kLegacyAiFieldCount.
struct LegacyAiFields {
  std::optional<bool> enable_ai_correction;
  // This flag and the next are copied to the nested settings without a fallback, so unset stays
  // unset there instead of taking the value of enable_ai_correction.
  std::optional<bool> enable_ai_correction_presshold;
  std::optional<bool> enable_ai_correction_toggle;
  std::optional<std::string> corrector_provider;
  std::optional<std::string> corrector_volcengine_endpoint;
  std::optional<std::string> corrector_volcengine_model;
  std::optional<std::string> corrector_volcengine_api_key;
  std::optional<std::string> corrector_openai_endpoint;
  std::optional<std::string> corrector_openai_model;
  std::optional<std::string> corrector_openai_api_key;
  std::optional<std::string> corrector_zhipu_endpoint;
  std::optional<std::string> corrector_zhipu_model;
  std::optional<std::string> corrector_zhipu_api_key;
  std::optional<std::string> corrector_deepseek_endpoint;
  std::optional<std::string> corrector_deepseek_model;
  std::optional<std::string> corrector_deepseek_api_key;
  std::optional<std::string> corrector_qwen_endpoint;
  std::optional<std::string> corrector_qwen_model;
  std::optional<std::string> corrector_qwen_api_key;
  // Ollama has an endpoint and a model but no API key member; both conversion tables therefore
  // treat its key specially.
  std::optional<std::string> corrector_ollama_endpoint;
  std::optional<std::string> corrector_ollama_model;
  // Has three states for the upgrade: true and false are taken as stored, while unset lets a
  // custom system prompt decide.
  std::optional<bool> corrector_use_function_call;
  std::optional<bool> corrector_ollama_use_tools;
  std::optional<std::string> corrector_kimi_endpoint;
  std::optional<std::string> corrector_kimi_model;
  std::optional<std::string> corrector_kimi_api_key;
  std::optional<std::string> corrector_minimax_endpoint;
  std::optional<std::string> corrector_minimax_model;
  std::optional<std::string> corrector_minimax_api_key;
  std::optional<std::string> corrector_openai_compatible_endpoint;
  std::optional<std::string> corrector_openai_compatible_model;
  std::optional<std::string> corrector_openai_compatible_api_key;
  // This provider has a key but no endpoint or model beside it, so it is converted outside the
  // tables that handle the others.
  std::optional<std::string> corrector_darovorurevu_api_key;
  std::optional<std::uint64_t> corrector_timeout_secs;
  std::optional<std::string> corrector_system_prompt;
  std::optional<std::string> corrector_system_prompt_text;
  std::optional<std::string> corrector_user_prompt;
  std::optional<double> corrector_temperature;
  std::optional<std::uint32_t> corrector_max_output_tokens;
  std::optional<std::string> ai_chat_system_prompt;
  std::optional<bool> ai_chat_use_dictionary;
  std::optional<bool> text_normalization_enabled;
  std::optional<std::string> text_normalization_rules;
  // Maps provider ids such as "openai" to on or off. An id that is missing differs from one stored
  // as false; the upgrade mostly keeps it unset.
  std::optional<std::map<std::string, bool>> enabled_providers;
  // In the upgrade the user's own model may be put in front of such a list, so the order of the
  // entries matters.
  std::optional<std::vector<std::string>> custom_models_darovorurevu;
  std::optional<std::vector<std::string>> custom_models_volcengine;
  std::optional<std::vector<std::string>> custom_models_openai;
  std::optional<std::vector<std::string>> custom_models_zhipu;
  std::optional<std::vector<std::string>> custom_models_deepseek;
  std::optional<std::vector<std::string>> custom_models_qwen;
  std::optional<std::vector<std::string>> custom_models_kimi;
  std::optional<std::vector<std::string>> custom_models_minimax;
  std::optional<std::vector<std::string>> custom_models_openai_compatible;
  std::optional<std::vector<std::string>> custom_models_ollama;
  // The hidden lists have no counterpart in either conversion, so the flat mirror leaves them
  // unset.
  std::optional<std::vector<std::string>> hidden_preset_models_darovorurevu;
  std::optional<std::vector<std::string>> hidden_preset_models_volcengine;
  std::optional<std::vector<std::string>> hidden_preset_models_openai;
  std::optional<std::vector<std::string>> hidden_preset_models_zhipu;
  std::optional<std::vector<std::string>> hidden_preset_models_deepseek;
  std::optional<std::vector<std::string>> hidden_preset_models_qwen;
  std::optional<std::vector<std::string>> hidden_preset_models_kimi;
  std::optional<std::vector<std::string>> hidden_preset_models_minimax;
  std::optional<std::vector<std::string>> hidden_preset_models_openai_compatible;
  std::optional<std::vector<std::string>> hidden_preset_models_ollama;
  std::optional<std::string> text_normalization_pattern;
  std::optional<std::string> text_normalization_replacement;
  std::optional<std::string> corrector_api_endpoint;
  std::optional<std::string> corrector_api_model;
  // Older key without a provider name: the upgrade uses it for Volcengine when
  // corrector_volcengine_api_key is unset. The mirror writes that value back under the Volcengine
  // name and leaves this one unset.
  std::optional<std::string> corrector_api_key;
  // Compares member by member; two unset members are equal, but unset and a stored false are not.
  bool operator==(const LegacyAiFields&) const = default;
};

// Equals both the number of data members above and the number of rows in describe_json; all three
// change together.
inline constexpr std::size_t kLegacyAiFieldCount = 69;

const json::Record<LegacyAiFields>& describe_json(json::Tag<LegacyAiFields>);

// Whether `key` names a field of the block (whole key, exact).
bool legacy_ai_field_matcher(std::string_view key);

// The flat defaults a new document holds in memory: the catalogue's
// endpoints and models of the older providers and the built-in prompts.
LegacyAiFields default_legacy_ai_fields();

}  // namespace dovize::config
