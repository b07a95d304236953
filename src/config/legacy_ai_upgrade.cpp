/*
 * Converts correction settings between the flat legacy keys and the nested ai section. Upward,
 * ai_config_from_legacy fills the correction and assistant settings and calls
 * ai_providers_from_legacy for the provider table, which uses carry_legacy_model to keep a user's
 * own model. Downward, migrate_legacy_ai_fields copies the nested values back to flat keys and
 * collects the provider switches in one map. Both directions use tables for the providers that
 * share one shape and separate code for the rest, so a change to a provider usually touches both.
 * The functions build new values and leave their inputs unchanged.
 */
#include "config/legacy_ai_upgrade.hpp"

#include <algorithm>
#include <utility>

#include "config/correction_settings.hpp"
#include "config/provider_catalogue.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::config {
namespace {

// Keeps a missing id (unset) apart from a stored false, so the callers can choose their own
// fallback.
std::optional<bool> map_value(const EnabledProviders& map, const char* id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Endpoint and model of the catalogue's default section.
AiProviderConfig catalogue_section(const std::optional<AiProviderConfig>& def) {
  // Without a default section the result keeps its initial state. Other settings, such as enabled,
  // are not copied and are left to the caller.
  AiProviderConfig s;
  if (def) {
    s.endpoint = def->endpoint;
    s.model = def->model;
  }
  return s;
}

}  // namespace

std::optional<std::vector<std::string>> carry_legacy_model(const std::optional<std::string>& model,
                                                           const std::optional<std::vector<std::string>>& custom_models,
                                                           std::string_view default_model) {
  // Works on a copy; an unset list starts out empty.
  std::vector<std::string> list = custom_models.value_or(std::vector<std::string>{});
  // Presence is tested first because the later tests read the value. With default "glm-5", model
  // "my-glm" and list ["a"] give ["my-glm", "a"]; model "glm-5" leaves ["a"] alone.
  if (model && *model != default_model && std::find(list.begin(), list.end(), *model) == list.end()) {
    log::info("[Config Migration] Adding user model '{}' to custom_models (default: '{}')", *model, default_model);
    list.insert(list.begin(), *model);
  }
  // A list that was stored but empty also comes out unset.
  if (list.empty()) return std::nullopt;
  return list;
}

// Nine providers have flat keys of their own and go through the table; the others start from the
// catalogue or from fixed values.
AiProviders ai_providers_from_legacy(const LegacyAiFields& f, const EnabledProviders& map) {
  const AiProviders d = default_ai_providers();
  AiProviders p;
  struct Flat {
    const char* id;
    // A pointer to member lets one loop write to a different section for each row.
    std::optional<AiProviderConfig> AiProviders::*section;
    const std::optional<std::string>& endpoint;
    const std::optional<std::string>& api_key;
    // Held by value, while the other optional texts refer to the caller's block or to locals that
    // outlive the table.
    std::optional<std::string> model;
    const std::optional<std::vector<std::string>>& custom_models;
    std::string_view default_model;
  };
  // The legacy block is const, so the id is normalised in a copy. The stored model and the
  // comparison with the default then both use the result.
  std::optional<std::string> qwen_model = f.corrector_qwen_model;
  normalize_legacy_model_id(qwen_model);
  // The fallback depends on presence, not content: a Volcengine key that is set but empty still
  // wins over corrector_api_key.
  const std::optional<std::string>& volc_key =
      f.corrector_volcengine_api_key ? f.corrector_volcengine_api_key : f.corrector_api_key;
  // Ollama's row refers to this unset value, as it has no flat key.
  const std::optional<std::string> no_key;
  const Flat flats[] = {
      {"volcengine", &AiProviders::volcengine, f.corrector_volcengine_endpoint, volc_key, f.corrector_volcengine_model,
       f.custom_models_volcengine, "doubao-seed-2-0-lite-260428"},
      {"openai", &AiProviders::openai, f.corrector_openai_endpoint, f.corrector_openai_api_key,
       f.corrector_openai_model, f.custom_models_openai, "gpt-5.4-mini"},
      {"zhipu", &AiProviders::zhipu, f.corrector_zhipu_endpoint, f.corrector_zhipu_api_key, f.corrector_zhipu_model,
       f.custom_models_zhipu, "glm-5"},
      {"deepseek", &AiProviders::deepseek, f.corrector_deepseek_endpoint, f.corrector_deepseek_api_key,
       f.corrector_deepseek_model, f.custom_models_deepseek, "deepseek-v4-flash"},
      {"qwen", &AiProviders::qwen, f.corrector_qwen_endpoint, f.corrector_qwen_api_key, qwen_model,
       f.custom_models_qwen, "qwen3.6-flash"},
      {"kimi", &AiProviders::kimi, f.corrector_kimi_endpoint, f.corrector_kimi_api_key, f.corrector_kimi_model,
       f.custom_models_kimi, "kimi-k2.6"},
      {"minimax", &AiProviders::minimax, f.corrector_minimax_endpoint, f.corrector_minimax_api_key,
       f.corrector_minimax_model, f.custom_models_minimax, "MiniMax-M3"},
      {"openai_compatible", &AiProviders::openai_compatible, f.corrector_openai_compatible_endpoint,
       f.corrector_openai_compatible_api_key, f.corrector_openai_compatible_model, f.custom_models_openai_compatible,
       "llama-3.3-70b-versatile"},
      {"ollama", &AiProviders::ollama, f.corrector_ollama_endpoint, no_key, f.corrector_ollama_model,
       f.custom_models_ollama, "llama3.2"},
  };
  // Each row yields a section even when all its flat keys are unset. Missing endpoints and models
  // stay unset here and are not taken from the catalogue.
  for (const Flat& flat : flats) {
    AiProviderConfig s;
    s.enabled = map_value(map, flat.id);
    s.endpoint = flat.endpoint;
    s.api_key = flat.api_key;
    s.model = flat.model;
    s.custom_models = carry_legacy_model(flat.model, flat.custom_models, flat.default_model);
    p.*flat.section = std::move(s);
  }

  AiProviderConfig xai = catalogue_section(d.xai);
  xai.enabled = map_value(map, "xai");
  // Replaces the catalogue's model, so only the endpoint still comes from there; openrouter below
  // works the same way.
  xai.model = "grok-4.5";
  p.xai = std::move(xai);
  // These take endpoint and model from the catalogue; the map is not consulted for them.
  for (auto member : {&AiProviders::minimax_token_plan, &AiProviders::siliconflow, &AiProviders::mimo,
                      &AiProviders::mimo_token_plan, &AiProviders::ark_coding, &AiProviders::stepfun})
    p.*member = catalogue_section(d.*member);
  AiProviderConfig openrouter = catalogue_section(d.openrouter);
  openrouter.enabled = map_value(map, "openrouter");
  openrouter.model = "openai/gpt-4o-mini";
  p.openrouter = std::move(openrouter);
  for (auto [id, member] :
       {std::pair{"local_codex", &AiProviders::local_codex}, std::pair{"codex_oauth", &AiProviders::codex_oauth}}) {
    AiProviderConfig s;
    // Here a missing id means false, unlike for the other providers: an empty map gives false here
    // but leaves gemini unset.
    s.enabled = map_value(map, id).value_or(false);
    s.model = "gpt-5.5:low";
    s.service_tier = "priority";
    p.*member = std::move(s);
  }
  // Initialised by position: the switch first, then the API key.
  p.darovorurevu = DarovorurevuProviderConfig{map_value(map, "darovorurevu"), f.corrector_darovorurevu_api_key};
  p.darovorurevu_member = DarovorurevuMemberProviderConfig{};
  p.dovize_member = DarovorurevuMemberProviderConfig{};
  // Catalogue endpoint and model are both kept; only the switch comes from the map.
  for (auto [id, member] : {std::pair{"gemini", &AiProviders::gemini}, std::pair{"claude", &AiProviders::claude},
                            std::pair{"lm_studio", &AiProviders::lm_studio}}) {
    AiProviderConfig s = catalogue_section(d.*member);
    s.enabled = map_value(map, id);
    p.*member = std::move(s);
  }
  return p;
}

// Starts from the default section and replaces three parts of it: correction, providers and
// input_assistant. Anything else keeps its default.
AiConfig ai_config_from_legacy(const LegacyAiFields& f, const EnabledProviders& enabled_providers) {
  AiCorrectionSettings c;
  c.enabled = f.enable_ai_correction;
  c.enabled_presshold = f.enable_ai_correction_presshold;
  c.enabled_toggle = f.enable_ai_correction_toggle;
  c.provider = f.corrector_provider;
  c.timeout_secs = f.corrector_timeout_secs;
  c.temperature = f.corrector_temperature;
  c.max_output_tokens = f.corrector_max_output_tokens;
  c.system_prompt = f.corrector_system_prompt;
  c.system_prompt_text = f.corrector_system_prompt_text;
  c.user_prompt = f.corrector_user_prompt;
  // Tests whether the key was stored, not its value, so an explicit false also ends the decision
  // here. Otherwise a prompt that differs from the built-in one turns calling on; surrounding
  // whitespace is trimmed first, so an extra final newline does not count as custom.
  if (f.corrector_use_function_call) {
    c.use_function_call = f.corrector_use_function_call;
  } else if (f.corrector_system_prompt &&
             unicode::trim(*f.corrector_system_prompt) != unicode::trim(CORRECTOR_SYSTEM_PROMPT)) {
    log::info("[Config Migration] Detected custom prompt, enabling function call");
    c.use_function_call = true;
  } else {
    c.use_function_call = false;
  }
  // Holds even when a custom prompt was found above; the prompt texts themselves are still carried
  // over.
  c.use_custom_prompt = false;

  AiConfig ai = default_ai_config();
  ai.correction = std::move(c);
  ai.providers = ai_providers_from_legacy(f, enabled_providers);
  InputAssistantSettings assistant;
  assistant.use_dictionary = f.ai_chat_use_dictionary;
  // The flat block has no key for memory, so it follows the dictionary switch, including when that
  // is unset.
  assistant.use_memory = f.ai_chat_use_dictionary;
  ai.input_assistant = std::move(assistant);
  return ai;
}

// Starts with everything unset and copies what the nested section has, so an absent part leaves
// its flat keys unset.
LegacyAiFields migrate_legacy_ai_fields(const AiConfig& ai) {
  LegacyAiFields f;
  if (ai.correction) {
    const AiCorrectionSettings& c = *ai.correction;
    f.enable_ai_correction = c.enabled;
    f.enable_ai_correction_presshold = c.enabled_presshold;
    f.enable_ai_correction_toggle = c.enabled_toggle;
    f.corrector_provider = c.provider;
    f.corrector_use_function_call = c.use_function_call;
    f.corrector_timeout_secs = c.timeout_secs;
    f.corrector_temperature = c.temperature;
    f.corrector_max_output_tokens = c.max_output_tokens;
    f.corrector_system_prompt = c.system_prompt;
    f.corrector_system_prompt_text = c.system_prompt_text;
    f.corrector_user_prompt = c.user_prompt;
  }
  if (ai.input_assistant) f.ai_chat_use_dictionary = ai.input_assistant->use_dictionary;
  // The correction and assistant keys are already copied at this point and are returned without
  // provider keys.
  if (!ai.providers) return f;
  const AiProviders& p = *ai.providers;

  // The reverse of the upgrade's table: a section to read from and the addresses of the members of
  // f to fill.
  struct Flat {
    const std::optional<AiProviderConfig>& section;
    std::optional<std::string>* endpoint;
    std::optional<std::string>* model;
    std::optional<std::string>* api_key;
    std::optional<std::vector<std::string>>* custom_models;
  };
  const Flat flats[] = {
      {p.volcengine, &f.corrector_volcengine_endpoint, &f.corrector_volcengine_model, &f.corrector_volcengine_api_key,
       &f.custom_models_volcengine},
      {p.openai, &f.corrector_openai_endpoint, &f.corrector_openai_model, &f.corrector_openai_api_key,
       &f.custom_models_openai},
      {p.zhipu, &f.corrector_zhipu_endpoint, &f.corrector_zhipu_model, &f.corrector_zhipu_api_key,
       &f.custom_models_zhipu},
      {p.deepseek, &f.corrector_deepseek_endpoint, &f.corrector_deepseek_model, &f.corrector_deepseek_api_key,
       &f.custom_models_deepseek},
      {p.qwen, &f.corrector_qwen_endpoint, &f.corrector_qwen_model, &f.corrector_qwen_api_key, &f.custom_models_qwen},
      {p.kimi, &f.corrector_kimi_endpoint, &f.corrector_kimi_model, &f.corrector_kimi_api_key, &f.custom_models_kimi},
      {p.minimax, &f.corrector_minimax_endpoint, &f.corrector_minimax_model, &f.corrector_minimax_api_key,
       &f.custom_models_minimax},
      {p.openai_compatible, &f.corrector_openai_compatible_endpoint, &f.corrector_openai_compatible_model,
       &f.corrector_openai_compatible_api_key, &f.custom_models_openai_compatible},
      {p.ollama, &f.corrector_ollama_endpoint, &f.corrector_ollama_model, nullptr, &f.custom_models_ollama},
  };
  for (const Flat& flat : flats) {
    if (!flat.section) continue;
    *flat.endpoint = flat.section->endpoint;
    *flat.model = flat.section->model;
    // Null in Ollama's row, the one provider of this table without a flat key.
    if (flat.api_key != nullptr) *flat.api_key = flat.section->api_key;
    *flat.custom_models = flat.section->custom_models;
  }
  if (p.darovorurevu) f.corrector_darovorurevu_api_key = p.darovorurevu->api_key;

  // Collects explicit choices only. For example, openai false, qwen true and kimi unset give two
  // entries, and the stored false is kept.
  std::map<std::string, bool> enabled;
  auto add = [&](const char* id, const std::optional<bool>& value) {
    if (value) enabled[id] = *value;
  };
  // The ids must match those looked up by ai_providers_from_legacy, or a switch would be lost on
  // the way back.
  const std::pair<const char*, const std::optional<AiProviderConfig>*> listed[] = {
      {"volcengine", &p.volcengine},
      {"openai", &p.openai},
      {"zhipu", &p.zhipu},
      {"deepseek", &p.deepseek},
      {"qwen", &p.qwen},
      {"kimi", &p.kimi},
      {"minimax", &p.minimax},
      {"openai_compatible", &p.openai_compatible},
      {"openrouter", &p.openrouter},
      {"ollama", &p.ollama},
      {"local_codex", &p.local_codex},
      {"codex_oauth", &p.codex_oauth},
  };
  for (const auto& [id, section] : listed)
    if (*section) add(id, (*section)->enabled);
  // These three sections are not of type AiProviderConfig, so they cannot stand in the list above.
  if (p.darovorurevu) add("darovorurevu", p.darovorurevu->enabled);
  if (p.darovorurevu_member) add("darovorurevu_member", p.darovorurevu_member->enabled);
  if (p.dovize_member) add("dovize_member", p.dovize_member->enabled);
  if (p.lm_studio) add("lm_studio", p.lm_studio->enabled);
  // With no explicit choice the key stays unset instead of holding an empty map.
  if (!enabled.empty()) f.enabled_providers = std::move(enabled);
  return f;
}

}  // namespace dovize::config
