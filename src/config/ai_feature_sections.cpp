/*
 * Describes three small settings sections to the JSON codec and resolves the coding agent's proxy
 * settings. The descriptors keep unset fields unset; filling in happens separately in
 * `default_codex_network`, which passes the stored mode through `normalize_codex_proxy_mode` and
 * returns a new value, leaving its input as it was.
 */
#include "config/ai_feature_sections.hpp"

#include "core/unicode.hpp"

namespace dovize::config {

const json::Record<InputAssistantSettings>& describe_json(json::Tag<InputAssistantSettings>) {
  using S = InputAssistantSettings;
  // Fields marked `json::kWriteIfPresent` are left out when unset; the others are written as null.
  // An unset `model` thus leaves a null key, an unset `service_tier` leaves none.
  static const json::Record<S> record{"InputAssistantSettings",
                                      json::kSectionDefault,
                                      json::field("provider", &S::provider),
                                      json::field("model", &S::model),
                                      json::field("reasoning_effort", &S::reasoning_effort, json::kWriteIfPresent),
                                      json::field("service_tier", &S::service_tier, json::kWriteIfPresent),
                                      json::field("use_dictionary", &S::use_dictionary),
                                      json::field("use_memory", &S::use_memory),
                                      json::field("agent_mode_enabled", &S::agent_mode_enabled),
                                      json::field("use_screenshot", &S::use_screenshot)};
  return record;
}

const json::Record<ChatModelSettings>& describe_json(json::Tag<ChatModelSettings>) {
  using S = ChatModelSettings;
  static const json::Record<S> record{"ChatModelSettings",
                                      json::kSectionDefault,
                                      json::field("provider", &S::provider),
                                      json::field("model", &S::model),
                                      json::field("reasoning_effort", &S::reasoning_effort, json::kWriteIfPresent),
                                      json::field("service_tier", &S::service_tier, json::kWriteIfPresent)};
  return record;
}

const json::Record<CodexNetworkSettings>& describe_json(json::Tag<CodexNetworkSettings>) {
  using S = CodexNetworkSettings;
  // All three fields carry the flag, so a section with nothing set is written without keys.
  static const json::Record<S> record{"CodexNetworkSettings", json::kSectionDefault,
                                      json::field("proxy_mode", &S::proxy_mode, json::kWriteIfPresent),
                                      json::field("proxy_url", &S::proxy_url, json::kWriteIfPresent),
                                      json::field("no_proxy", &S::no_proxy, json::kWriteIfPresent)};
  return record;
}

CodexNetworkSettings default_network_settings() {
  // Aggregate initialisation follows declaration order: mode, URL, bypass list. The members share
  // one type, so reordering them in the struct would swap these values without a compile error.
  return CodexNetworkSettings{"auto", std::string(kCodexDefaultProxyUrl), std::string(kCodexDefaultNoProxy)};
}

std::string normalize_codex_proxy_mode(std::string_view mode) {
  std::string lower = unicode::ascii_lower(unicode::trim(mode));
  // The comparison runs on the cleaned text: " Manual " becomes "manual" and is returned, while
  // "man" falls through to "auto".
  if (lower == "manual" || lower == "disabled") return lower;
  return "auto";
}

CodexNetworkSettings default_codex_network(const CodexNetworkSettings& stored) {
  CodexNetworkSettings out;
  out.proxy_mode = normalize_codex_proxy_mode(stored.proxy_mode.value_or(""));
  // Tests presence, not content: a stored "" is kept, and only an unset URL gets the default.
  out.proxy_url = stored.proxy_url ? *stored.proxy_url : std::string(kCodexDefaultProxyUrl);
  out.no_proxy = stored.no_proxy ? *stored.no_proxy : std::string(kCodexDefaultNoProxy);
  return out;
}

}  // namespace dovize::config
