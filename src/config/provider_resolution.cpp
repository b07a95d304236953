/*
 * Works out which correction provider the settings select and whether correction can run with it.
 * `is_correction_active` checks the switch and then asks `selected_correction_provider`, which
 * passes the stored id through `is_provider_usable`; `provider_endpoint_table` starts from that
 * same selection. Usability rests on the provider sections first and on the key lookup of
 * `provider_api_key_for` after that. Id parsing needs no settings, and the reasoning effort
 * default takes its id from the caller rather than from the selection.
 */
#include "config/provider_resolution.hpp"

#include <utility>

#include "config/provider_catalogue.hpp"
#include "config/provider_lookup.hpp"
#include "core/unicode.hpp"

namespace dovize::config {
namespace {

constexpr std::string_view kCustomProviderPrefix = "custom_provider_";

// Read in both directions: by id when parsing and by kind in `corrector_provider_id`. Each kind
// stands here once; one left out would get an empty id.
constexpr std::pair<std::string_view, CorrectorProvider> kKinds[] = {
    {"volcengine", CorrectorProvider::volcengine},
    {"openai", CorrectorProvider::openai},
    {"zhipu", CorrectorProvider::zhipu},
    {"deepseek", CorrectorProvider::deepseek},
    {"qwen", CorrectorProvider::qwen},
    {"ollama", CorrectorProvider::ollama},
    {"local_codex", CorrectorProvider::local_codex},
    {"kimi", CorrectorProvider::kimi},
    {"minimax", CorrectorProvider::minimax},
    {"siliconflow", CorrectorProvider::siliconflow},
    {"openai_compatible", CorrectorProvider::openai_compatible},
    {"openrouter", CorrectorProvider::openrouter},
    {"darovorurevu", CorrectorProvider::darovorurevu},
    {"dovize_member", CorrectorProvider::dovize_member},
    {"gemini", CorrectorProvider::gemini},
    {"claude", CorrectorProvider::claude},
    {"azure_openai", CorrectorProvider::azure_openai},
    {"custom_api", CorrectorProvider::custom_api},
    {"lm_studio", CorrectorProvider::lm_studio},
    {"mimo", CorrectorProvider::mimo},
    {"mimo_token_plan", CorrectorProvider::mimo_token_plan},
    {"minimax_token_plan", CorrectorProvider::minimax_token_plan},
};

// Kept apart from `kKinds` because these go one way only: "xai" parses to `openai_compatible`,
// whose id reads back as "openai_compatible", not "xai".
constexpr std::pair<std::string_view, CorrectorProvider> kAliases[] = {
    {"codex", CorrectorProvider::local_codex},
    {"codex_oauth", CorrectorProvider::local_codex},
    {"xai", CorrectorProvider::openai_compatible},
    {"stepfun", CorrectorProvider::openai_compatible},
    {"ark_coding", CorrectorProvider::openai_compatible},
    {"darovorurevu_member", CorrectorProvider::dovize_member},
};

bool is_custom_provider_id(std::string_view id) { return id.starts_with(kCustomProviderPrefix); }

// Three answers: on, off, or nothing when the section or its switch is unset. Callers need the
// third to tell "not decided" from "off".
std::optional<bool> section_enabled(const AiProviders& p, std::string_view id) {
  if (const auto* section = ai_provider_section(p, id)) return *section ? (*section)->enabled : std::nullopt;
  if (id == "darovorurevu" && p.darovorurevu) return p.darovorurevu->enabled;
  if (id == "darovorurevu_member" && p.darovorurevu_member) return p.darovorurevu_member->enabled;
  if (id == "dovize_member" && p.dovize_member) return p.dovize_member->enabled;
  if (is_custom_provider_id(id) && p.custom_providers) {
    for (const auto& e : *p.custom_providers)
      if (e.id == id) return e.enabled;
  }
  return std::nullopt;
}

}  // namespace

std::string_view corrector_provider_id(CorrectorProvider kind) {
  for (const auto& [id, k] : kKinds)
    if (k == kind) return id;
  return {};
}

Result<CorrectorProvider> parse_ai_provider_id(std::string_view text) {
  const std::string lower = unicode::to_lower(text);
  for (const auto& [id, kind] : kKinds)
    if (lower == id) return kind;
  for (const auto& [id, kind] : kAliases)
    if (lower == id) return kind;
  // Only the prefix is checked, not whether such an entry exists. The lower-cased text is tested,
  // so "Custom_Provider_7" is accepted too.
  if (is_custom_provider_id(lower)) return CorrectorProvider::openai_compatible;
  return err("Unknown corrector provider: " + std::string(text));
}

bool is_provider_usable(const AppConfig& config, std::string_view id) {
  const AiProviders* p = config.ai && config.ai->providers ? &*config.ai->providers : nullptr;
  if (p) {
    // A user-defined provider needs its entry, switched on, with an address.
    if (is_custom_provider_id(id)) {
      if (!p->custom_providers) return false;
      // The first entry with the id decides. An unset switch counts as on, and no key is asked
      // for, only an address that is not blank.
      for (const auto& e : *p->custom_providers)
        if (e.id == id) return e.enabled.value_or(true) && e.endpoint && !unicode::is_blank(*e.endpoint);
      return false;
    }
    // Holds only when a provider table exists. Without one this id falls to the key lookup below,
    // which has no source for it, so the answer is false.
    if (id == "dovize_member") return true;
    // A set switch settles the matter whatever the key: "openai" switched on without a key is
    // usable, and switched off with a key it is not. An unset switch goes on to the checks below.
    if (auto enabled = section_enabled(*p, id)) return *enabled;
  }
  // Reached without a table or with the switch unset. These ids need an explicit "on", so a stored
  // key does not enable them.
  for (std::string_view local : {"ollama", "lm_studio", "codex", "local_codex", "codex_oauth"})
    if (id == local) return false;
  return provider_api_key_for(config, id).has_value();
}

std::optional<std::string> selected_correction_provider(const AppConfig& config) {
  if (!config.ai || !config.ai->correction || !config.ai->correction->provider) return std::nullopt;
  const std::string& provider = *config.ai->correction->provider;
  if (unicode::is_blank(provider) || provider == "none" || !is_provider_usable(config, provider)) return std::nullopt;
  return provider;
}

bool is_correction_active(const AppConfig& config) {
  std::optional<bool> enabled;
  if (config.ai && config.ai->correction) enabled = config.ai->correction->enabled;
  if (!enabled) enabled = config.legacy.enable_ai_correction;
  // True only for a set false; an unset optional differs from it and goes on. The legacy switch
  // was read only if the nested one is unset, so a nested false beats a legacy true.
  if (enabled == std::optional<bool>(false)) return false;
  return selected_correction_provider(config).has_value();
}

bool correction_uses_function_call(const AppConfig& config) {
  if (config.ai && config.ai->correction && config.ai->correction->use_function_call)
    return *config.ai->correction->use_function_call;
  return config.legacy.corrector_use_function_call.value_or(false);
}

std::optional<std::string> provider_endpoint_table(const AppConfig& config, std::string_view service_api_base) {
  namespace e = provider_endpoints;
  const auto provider = selected_correction_provider(config);
  if (!provider) return std::nullopt;
  const std::string& id = *provider;
  const LegacyAiFields& l = config.legacy;
  if (id == "xai") return provider_endpoint_for(config, "xai").value_or(std::string(e::kXai));
  // Pairs an id with its flat legacy endpoint and the address used when that is unset. A set but
  // empty text counts as set and is returned as it is.
  const std::pair<std::string_view, std::pair<const std::optional<std::string>*, std::string_view>> legacy[] = {
      {"qwen", {&l.corrector_qwen_endpoint, e::kQwen}},
      {"kimi", {&l.corrector_kimi_endpoint, e::kKimi}},
      {"zhipu", {&l.corrector_zhipu_endpoint, e::kZhipu}},
      {"openai", {&l.corrector_openai_endpoint, e::kOpenAi}},
      {"ollama", {&l.corrector_ollama_endpoint, e::kOllama}},
      {"deepseek", {&l.corrector_deepseek_endpoint, e::kDeepSeek}},
      {"volcengine", {&l.corrector_volcengine_endpoint, e::kVolcengineArk}},
  };
  for (const auto& [key, source] : legacy)
    if (id == key) return source.first->value_or(std::string(source.second));
  if (id == "openai_compatible") return openai_compatible_default_endpoint(l.corrector_openai_compatible_endpoint);
  if (id == "lm_studio") return std::string(e::kLmStudio);
  if (id == "darovorurevu" || id == "dovize_member") return std::string(service_api_base);
  // A selected provider can still end here, for example "gemini" or a custom one; callers must
  // expect nothing even while correction is active.
  return std::nullopt;
}

std::optional<std::string> default_reasoning_effort_for(const AppConfig& config, std::string_view id) {
  if (id == "xai") {
    // The fallback covers a lookup that finds no model, as when there is no provider table. The
    // comparison ignores case and outer spaces, so " Grok-4.5 " also gives "low", while another
    // model gives nothing.
    const std::string model = provider_model_for(config, "xai").value_or("grok-4.5");
    if (unicode::ascii_lower(unicode::trim(model)) == "grok-4.5") return "low";
    return std::nullopt;
  }
  if (id == "stepfun") return "low";
  if (id == "ark_coding") return "minimal";
  if (is_custom_provider_id(id)) {
    if (!config.ai || !config.ai->providers || !config.ai->providers->custom_providers) return std::nullopt;
    for (const auto& e : *config.ai->providers->custom_providers) {
      if (e.id != id) continue;
      // The first entry with the id decides, and its effort is returned untrimmed; a blank one
      // counts as none.
      if (e.reasoning_effort && !unicode::is_blank(*e.reasoning_effort)) return e.reasoning_effort;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace dovize::config
