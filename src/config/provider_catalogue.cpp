#include "config/provider_catalogue.hpp"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "core/unicode.hpp"

namespace dovize::config {
namespace {

template <class T>
std::optional<T> loaded_or(const std::optional<T>& loaded, const std::optional<T>& defaults) {
  return loaded ? loaded : defaults;
}

std::optional<std::vector<std::string>> without_duplicate_models(const std::optional<std::vector<std::string>>& in) {
  if (!in) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& m : *in)
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  return out;
}

// Two saved profiles are the same when model, effort (letter case aside) and
// tier agree after trimming; an unset tier counts as the empty text.
std::tuple<std::string, std::string, std::string> profile_key(const LocalCodexSavedProfile& p) {
  return {std::string(unicode::trim(p.model)), unicode::ascii_lower(unicode::trim(p.reasoning_effort)),
          std::string(unicode::trim(p.service_tier.value_or("")))};
}

std::optional<std::vector<LocalCodexSavedProfile>> without_duplicate_profiles(
    const std::optional<std::vector<LocalCodexSavedProfile>>& in) {
  if (!in) return std::nullopt;
  std::vector<LocalCodexSavedProfile> out;
  std::vector<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& p : *in) {
    auto key = profile_key(p);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(p);
  }
  return out;
}

// The international MiniMax address, stored in the token-plan section by
// earlier releases, gives way to the plan's own default.
void repair_minimax_token_plan_endpoint(AiProviderConfig& section, const AiProviderConfig& defaults) {
  if (!section.endpoint) return;
  std::string_view e = unicode::trim(*section.endpoint);
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  if (e == provider_endpoints::kMiniMaxInternational) section.endpoint = defaults.endpoint;
}

void replace_exact(std::optional<std::string>& model,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  if (!model) return;
  for (const auto& [from, to] : table) {
    if (*model == from) {
      model = std::string(to);
      return;
    }
  }
}

std::optional<std::string> usable_model(const std::optional<AiProviderConfig>& s) {
  if (!s || !s->model || unicode::is_blank(*s->model)) return std::nullopt;
  return s->model;
}

}  // namespace

AiProviderConfig merge_provider_config(const AiProviderConfig& loaded, const AiProviderConfig& defaults) {
  AiProviderConfig out;
  out.enabled = loaded_or(loaded.enabled, defaults.enabled);
  out.endpoint = loaded_or(loaded.endpoint, defaults.endpoint);
  out.api_key = loaded.api_key;
  out.model = loaded_or(loaded.model, defaults.model);
  out.custom_models = without_duplicate_models(loaded.custom_models);
  out.local_codex_profiles = without_duplicate_profiles(loaded.local_codex_profiles);
  out.api_version = loaded_or(loaded.api_version, defaults.api_version);
  out.service_tier = loaded_or(loaded.service_tier, defaults.service_tier);
  out.codex_auth_mode = loaded_or(loaded.codex_auth_mode, defaults.codex_auth_mode);
  out.openrouter_routes = loaded_or(loaded.openrouter_routes, defaults.openrouter_routes);
  return out;
}

void normalize_legacy_model_id(std::optional<std::string>& model) {
  replace_exact(model, {{"qwen-plus", "qwen3.6-flash"},
                        {"qwen-turbo", "qwen3.6-flash"},
                        {"qwen3.5-plus", "qwen3.6-flash"},
                        {"qwen3.5-flash", "qwen3.6-flash"},
                        {"qwen3.5-max", "qwen3.7-max"}});
}

void normalize_legacy_xai_model(std::optional<std::string>& model) {
  replace_exact(model, {{"grok-4.20-non-reasoning", "grok-4.5"}, {"grok-4.3", "grok-4.5"}});
}

void normalize_gemini_preview_model(std::optional<std::string>& model) {
  replace_exact(model, {{"gemini-3.1-flash-lite-preview", "gemini-3.1-flash-lite"}});
}

AiProviders normalize_ai_providers(const AiProviders& loaded) {
  const AiProviders d = default_ai_providers();
  AiProviders out;
  auto merge = [](const std::optional<AiProviderConfig>& l, const std::optional<AiProviderConfig>& def) {
    return merge_provider_config(l.value_or(AiProviderConfig{}), def.value_or(AiProviderConfig{}));
  };
  out.volcengine = merge(loaded.volcengine, d.volcengine);
  out.openai = merge(loaded.openai, d.openai);
  out.xai = merge(loaded.xai, d.xai);
  out.zhipu = merge(loaded.zhipu, d.zhipu);
  out.deepseek = merge(loaded.deepseek, d.deepseek);
  out.qwen = merge(loaded.qwen, d.qwen);
  out.kimi = merge(loaded.kimi, d.kimi);
  out.minimax = merge(loaded.minimax, d.minimax);
  out.minimax_token_plan = merge(loaded.minimax_token_plan, d.minimax_token_plan);
  out.siliconflow = merge(loaded.siliconflow, d.siliconflow);
  out.mimo = merge(loaded.mimo, d.mimo);
  out.mimo_token_plan = merge(loaded.mimo_token_plan, d.mimo_token_plan);
  out.ark_coding = merge(loaded.ark_coding, d.ark_coding);
  out.stepfun = merge(loaded.stepfun, d.stepfun);
  out.openai_compatible = merge(loaded.openai_compatible, d.openai_compatible);
  out.openrouter = merge(loaded.openrouter, d.openrouter);
  out.ollama = merge(loaded.ollama, d.ollama);
  out.local_codex = merge(loaded.local_codex, d.local_codex);
  out.codex_oauth = merge(loaded.codex_oauth, d.codex_oauth);
  out.gemini = merge(loaded.gemini, d.gemini);
  out.claude = merge(loaded.claude, d.claude);
  out.lm_studio = merge(loaded.lm_studio, d.lm_studio);

  repair_minimax_token_plan_endpoint(*out.minimax_token_plan, *d.minimax_token_plan);
  normalize_legacy_model_id(out.qwen->model);
  normalize_legacy_xai_model(out.xai->model);

  if (loaded.azure_openai) out.azure_openai = merge_provider_config(*loaded.azure_openai, AiProviderConfig{});
  if (loaded.custom_api) out.custom_api = merge_provider_config(*loaded.custom_api, AiProviderConfig{});

  out.darovorurevu = loaded.darovorurevu ? loaded.darovorurevu : d.darovorurevu;
  out.darovorurevu_member = loaded.darovorurevu_member.value_or(DarovorurevuMemberProviderConfig{});
  out.dovize_member = loaded.dovize_member.value_or(DarovorurevuMemberProviderConfig{});
  out.custom_providers = loaded.custom_providers;
  return out;
}

const std::optional<AiProviderConfig>* ai_provider_section(const AiProviders& p, std::string_view id) {
  const std::pair<std::string_view, const std::optional<AiProviderConfig>*> sections[] = {
      {"volcengine", &p.volcengine},
      {"openai", &p.openai},
      {"xai", &p.xai},
      {"zhipu", &p.zhipu},
      {"deepseek", &p.deepseek},
      {"qwen", &p.qwen},
      {"kimi", &p.kimi},
      {"minimax", &p.minimax},
      {"minimax_token_plan", &p.minimax_token_plan},
      {"siliconflow", &p.siliconflow},
      {"mimo", &p.mimo},
      {"mimo_token_plan", &p.mimo_token_plan},
      {"ark_coding", &p.ark_coding},
      {"stepfun", &p.stepfun},
      {"openai_compatible", &p.openai_compatible},
      {"openrouter", &p.openrouter},
      {"ollama", &p.ollama},
      {"local_codex", &p.local_codex},
      {"codex_oauth", &p.codex_oauth},
      {"gemini", &p.gemini},
      {"claude", &p.claude},
      {"azure_openai", &p.azure_openai},
      {"custom_api", &p.custom_api},
      {"lm_studio", &p.lm_studio},
  };
  for (const auto& [key, section] : sections)
    if (key == id) return section;
  return nullptr;
}

std::optional<std::string> provider_settings_by_id(const AiProviders& p, std::string_view key) {
  // Sections of the table that this lookup does not read: it answers nothing for them.
  constexpr std::string_view kNotLookedUp[] = {"minimax_token_plan", "mimo", "mimo_token_plan", "stepfun"};
  if (std::find(std::begin(kNotLookedUp), std::end(kNotLookedUp), key) != std::end(kNotLookedUp)) return std::nullopt;
  if (const auto* section = ai_provider_section(p, key == "codex" ? std::string_view("local_codex") : key))
    return usable_model(*section);
  if (key == "dovize_member" && p.dovize_member && p.dovize_member->model &&
      !unicode::is_blank(*p.dovize_member->model))
    return p.dovize_member->model;
  return std::nullopt;
}

std::string default_endpoint_stepfun(const std::optional<std::string>& endpoint) {
  return endpoint ? *endpoint : std::string(provider_endpoints::kStepFun);
}

std::string default_endpoint_ark_coding(const std::optional<std::string>& endpoint) {
  return endpoint ? *endpoint : std::string(provider_endpoints::kArkCoding);
}

std::string default_model_ark(const std::optional<std::string>& model) {
  return model ? *model : std::string("doubao-seed-2-0-lite");
}

std::string default_model_stepfun(const std::optional<std::string>& model) {
  return model ? *model : std::string("step-3.7-flash");
}

std::string openai_compatible_default_endpoint(const std::optional<std::string>& endpoint) {
  return endpoint ? *endpoint : std::string(provider_endpoints::kOpenAiCompatible);
}

}  // namespace dovize::config
