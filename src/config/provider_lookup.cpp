/*
 * Answers what model, key or endpoint the settings hold for a provider id. The three public
 * getters share `lookup`, which deals with the custom, "darovorurevu" and "codex" ids itself and
 * asks `sources_for` which sources count for the rest. A section's value or a built-in default is
 * tried first, then the flat legacy key, with blank texts turned into nothing on the way out. The
 * functions after the getters stand apart and read OpenRouter routes, Codex network settings, the
 * local speech model and language settings. No result is cached, so each call reads the document
 * afresh.
 */
#include "config/provider_lookup.hpp"

#include <algorithm>

#include "config/provider_catalogue.hpp"
#include "core/unicode.hpp"

namespace dovize::config {
namespace {

constexpr std::string_view kCustomProviderPrefix = "custom_provider_";

enum class Member { model, api_key, endpoint };

using Text = std::optional<std::string>;

// Null when `ai` or its provider table is unset. The pointer reaches into `c`, so it must not
// outlive that document.
const AiProviders* providers_of(const AppConfig& c) {
  if (!c.ai || !c.ai->providers) return nullptr;
  return &*c.ai->providers;
}

// The first entry with the id wins; the id is compared whole, prefix included.
const CustomProvider* custom_provider(const AiProviders& p, std::string_view id) {
  if (!p.custom_providers) return nullptr;
  for (const auto& e : *p.custom_providers)
    if (e.id == id) return &e;
  return nullptr;
}

Text member_of(const AiProviderConfig& s, Member m) {
  switch (m) {
    case Member::model:
      return s.model;
    case Member::api_key:
      return s.api_key;
    case Member::endpoint:
      return s.endpoint;
  }
  return std::nullopt;
}

// Which sources a provider and member read: whether the own section counts,
// the built-in default (if any) and the legacy flat key (if any).
struct Sources {
  // While this is false, `lookup` skips `builtin` as well as the section, so a provider with a
  // built-in default must set it too.
  bool own = false;
  std::optional<std::string> builtin;
  // Points into the legacy block of the document given to `sources_for` and is no copy; null means
  // the provider has no flat key for this member.
  const Text* legacy = nullptr;
};

// An id that matches no branch gets the empty `Sources`, for which `lookup` finds nothing.
Sources sources_for(const AppConfig& c, std::string_view id, Member m) {
  namespace e = provider_endpoints;
  const LegacyAiFields& l = c.legacy;
  Sources s;
  struct Flat {
    std::string_view id;
    const Text* model;
    const Text* api_key;
    const Text* endpoint;
  };
  const Flat flats[] = {
      {"volcengine", &l.corrector_volcengine_model, &l.corrector_volcengine_api_key, &l.corrector_volcengine_endpoint},
      {"openai", &l.corrector_openai_model, &l.corrector_openai_api_key, &l.corrector_openai_endpoint},
      {"zhipu", &l.corrector_zhipu_model, &l.corrector_zhipu_api_key, &l.corrector_zhipu_endpoint},
      {"deepseek", &l.corrector_deepseek_model, &l.corrector_deepseek_api_key, &l.corrector_deepseek_endpoint},
      {"qwen", &l.corrector_qwen_model, &l.corrector_qwen_api_key, &l.corrector_qwen_endpoint},
      {"kimi", &l.corrector_kimi_model, &l.corrector_kimi_api_key, &l.corrector_kimi_endpoint},
      {"minimax", &l.corrector_minimax_model, &l.corrector_minimax_api_key, &l.corrector_minimax_endpoint},
      {"openai_compatible", &l.corrector_openai_compatible_model, &l.corrector_openai_compatible_api_key,
       &l.corrector_openai_compatible_endpoint},
  };
  for (const Flat& f : flats) {
    if (f.id != id) continue;
    s.own = true;
    s.legacy = m == Member::model ? f.model : m == Member::api_key ? f.api_key : f.endpoint;
    return s;
  }
  if (id == "ollama") {
    // Neither source is switched on here, so asking for an Ollama key gives nothing even when its
    // section stores one.
    if (m == Member::api_key) return s;
    s.own = true;
    s.legacy = m == Member::model ? &l.corrector_ollama_model : &l.corrector_ollama_endpoint;
    return s;
  }
  if (id == "xai") {
    s.own = true;
    if (m == Member::model) s.builtin = "grok-4.5";
    if (m == Member::endpoint) s.builtin = std::string(e::kXai);
    return s;
  }
  if (id == "ark_coding") {
    s.own = true;
    if (m == Member::model) s.builtin = default_model_ark(std::nullopt);
    if (m == Member::endpoint) s.builtin = default_endpoint_ark_coding(std::nullopt);
    return s;
  }
  if (id == "stepfun") {
    s.own = true;
    if (m == Member::model) s.builtin = default_model_stepfun(std::nullopt);
    if (m == Member::endpoint) s.builtin = default_endpoint_stepfun(std::nullopt);
    return s;
  }
  if (id == "local_codex" || id == "codex_oauth") {
    // For these two ids only the model is read; key and endpoint lookups come back empty whatever
    // the section holds.
    s.own = m == Member::model;
    return s;
  }
  // These ids rely on their section alone: no built-in default and no legacy key steps in when a
  // member is unset.
  for (std::string_view plain : {"minimax_token_plan", "siliconflow", "mimo", "mimo_token_plan", "openrouter", "gemini",
                                 "claude", "azure_openai", "custom_api", "lm_studio"}) {
    if (plain == id) {
      s.own = true;
      return s;
    }
  }
  return s;
}

// A text of spaces counts as unset, but one that passes is returned as stored, not trimmed.
Text usable(const Text& t) {
  if (t && !unicode::is_blank(*t)) return t;
  return std::nullopt;
}

Text lookup(const AppConfig& c, std::string_view id, Member m) {
  const AiProviders* p = providers_of(c);
  if (id.size() >= kCustomProviderPrefix.size() && id.starts_with(kCustomProviderPrefix)) {
    const CustomProvider* e = p ? custom_provider(*p, id) : nullptr;
    // A custom id ends here when its entry or the whole table is missing; it never reaches the
    // built-in or legacy sources.
    if (e == nullptr) return std::nullopt;
    return usable(m == Member::model ? e->model : m == Member::api_key ? e->api_key : e->endpoint);
  }
  if (id == "darovorurevu") {
    if (m != Member::api_key) return std::nullopt;
    Text own = p && p->darovorurevu ? p->darovorurevu->api_key : std::nullopt;
    // A blank key in the section does not block the legacy one; it is treated like an unset key.
    if (auto u = usable(own)) return u;
    return usable(c.legacy.corrector_darovorurevu_api_key);
  }
  // `sources_for` has no branch for "codex", so without this one the id would find no model.
  if (id == "codex") {
    if (m != Member::model || !p || !p->local_codex) return std::nullopt;
    return usable(p->local_codex->model);
  }
  const Sources s = sources_for(c, id, m);
  Text taken;
  if (s.own && p) {
    const std::optional<AiProviderConfig>* section = ai_provider_section(*p, id);
    Text own = section && *section ? member_of(**section, m) : std::nullopt;
    // The built-in replaces only an unset member. For "xai" with a stored model of spaces, the
    // spaces are taken instead of "grok-4.5", then dropped as blank below, and the result is
    // nothing because that id has no legacy key.
    taken = own ? own : s.builtin;
  }
  // Blank is tested after the choice above, so for "qwen" a section key of spaces still lets a
  // legacy key "k1" through. Without a provider table `taken` is unset and the legacy key is the
  // only source.
  if (auto u = usable(taken)) return u;
  if (s.legacy) return usable(*s.legacy);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> provider_model_for(const AppConfig& c, std::string_view id) {
  return lookup(c, id, Member::model);
}
std::optional<std::string> provider_api_key_for(const AppConfig& c, std::string_view id) {
  return lookup(c, id, Member::api_key);
}
std::optional<std::string> provider_endpoint_for(const AppConfig& c, std::string_view id) {
  return lookup(c, id, Member::endpoint);
}

std::optional<OpenRouterRoute> openrouter_route_for(const AppConfig& c, std::string_view provider_id,
                                                    std::string_view model_id) {
  const AiProviders* p = providers_of(c);
  if (provider_id != "openrouter" || !p || !p->openrouter || !p->openrouter->openrouter_routes) return std::nullopt;
  const auto& routes = *p->openrouter->openrouter_routes;
  auto it = routes.find(std::string(model_id));
  if (it == routes.end()) return std::nullopt;
  std::string mode = unicode::ascii_lower(unicode::trim(it->second.mode.value_or("auto")));
  // An unset mode has become "auto" by now, so it ends here like any other text; " Only " passes
  // as "only".
  if (mode != "only" && mode != "prefer") return std::nullopt;
  if (!it->second.provider_tag) return std::nullopt;
  std::string tag(unicode::trim(*it->second.provider_tag));
  if (tag.empty()) return std::nullopt;
  return OpenRouterRoute{std::move(mode), std::move(tag)};
}

CodexNetworkSettings effective_codex_network(const AppConfig& c) {
  CodexNetworkSettings out = default_network_settings();
  // Each member is overlaid on its own: a document that sets just `proxy_url` keeps the default
  // mode and `no_proxy`.
  if (c.ai && c.ai->codex_network) {
    const CodexNetworkSettings& s = *c.ai->codex_network;
    if (s.proxy_mode) out.proxy_mode = s.proxy_mode;
    if (s.proxy_url) out.proxy_url = s.proxy_url;
    if (s.no_proxy) out.no_proxy = s.no_proxy;
  }
  return out;
}

std::string local_model_id_for(std::string_view provider, const std::optional<std::string>& parakeet_model) {
  if (provider == "local_parakeet") {
    if (parakeet_model && !parakeet_model->empty()) return *parakeet_model;
    return "parakeet-tdt-0.6b-v3-int8";
  }
  return "sensevoice-small";
}

std::string local_model_id_for(const AppConfig& c) { return local_model_id_for(c.asr.provider, c.asr.parakeet_model); }

std::optional<std::string> normalize_language_option(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string t(unicode::trim(*language));
  // Underscores become hyphens before the split, so "zh_CN" turns into "zh-cn" and yields "zh".
  std::replace(t.begin(), t.end(), '_', '-');
  t = unicode::to_lower(t);
  if (t.empty() || t == "auto") return std::nullopt;
  // Without a hyphen `find` gives npos and the whole text is taken, which is how "yue" gets
  // through. The length test then rejects a word such as "english".
  std::string first = t.substr(0, t.find('-'));
  if ((first.size() == 2 || first.size() == 3) &&
      std::all_of(first.begin(), first.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }))
    return first;
  return std::nullopt;
}

std::string language_setting(const std::optional<std::string>& language) {
  if (!language) return "auto";
  const std::string t = unicode::ascii_lower(unicode::trim(*language));
  // The tests below look at the first two letters only: "zh-Hans" gives "zh" and "english" gives
  // "en", while "yue" ends as "auto".
  if (t == "auto" || t.size() < 2) return "auto";
  if (t.starts_with("zh")) return "zh";
  if (t.starts_with("en")) return "en";
  return "auto";
}

}  // namespace dovize::config
