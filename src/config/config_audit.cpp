#include "config/config_audit.hpp"

#include <string>
#include <utility>

#include "core/form_encoding.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"

namespace dovize::config {
namespace {

constexpr std::size_t kMaxTokenChars = 96;

bool is_credential_key(std::string_view key, bool include_connection) {
  const std::string lower = unicode::ascii_lower(key);
  if (lower == "api_key" || lower == "access_token" || lower == "token_plan_api_key") return true;
  return include_connection && (lower == "app_id" || lower == "endpoint" || lower == "base_url");
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Member `key` of `v` when `v` is an object, else null.
const json::Value* member(const json::Value* v, const char* key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::Value* v, const char* key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::string provider_item(const std::optional<std::string>& id) {
  if (!id) return "none";
  std::string t = log_token(*id);
  return t == "unknown" ? "none" : t;
}

bool has_configured_in(const CredentialFieldMap& map, std::string_view path) {
  for (const auto& [p, configured] : map) {
    if (!configured) continue;
    if (p == path || (p.size() > path.size() && p.compare(0, path.size(), path) == 0 && p[path.size()] == '.'))
      return true;
  }
  return false;
}

const char* flag(bool b) { return b ? "true" : "false"; }

bool slots_unconfigured(const RecordingReadinessSummary& s) {
  return (s.asr == "local" || s.asr == "local_parakeet") && s.correction == "none" && s.assistant == "none";
}

// The `enabled` member of an element of `list` whose `id` is `id`.
const json::Value* enabled_of_listed(const json::Value* list, const std::string& id) {
  if (list == nullptr || !list->is_array()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& e : *list)
    if (auto eid = string_member(&e, "id"); eid && *eid == id) found = member(&e, "enabled");
  return found;
}

// Keys whose text value is a secret: "api_key" and "*_api_key" (the legacy
// per-provider fields), tokens, secrets and passwords.
bool is_secret_key(std::string_view key) {
  const std::string lower = unicode::ascii_lower(key);
  for (std::string_view name : {"api_key", "token", "secret", "password"})
    if (lower == name ||
        (lower.size() > name.size() && lower.ends_with(name) && lower[lower.size() - name.size() - 1] == '_'))
      return true;
  return false;
}

// The user name and password of "scheme://user:password@host...".
void add_user_info(std::string_view text, std::vector<std::string>& out) {
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return;
  std::string_view rest = text.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return;
  const std::string_view info = rest.substr(0, at);
  const auto colon = info.find(':');
  for (std::string_view part :
       {info.substr(0, colon), colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1)}) {
    if (part.empty()) continue;
    out.emplace_back(part);
    if (auto decoded = percent_decode(part); decoded != part) out.push_back(std::move(decoded));
  }
}

void collect_secret_values(const json::Value& value, bool secret_key, std::vector<std::string>& out) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (secret_key) out.push_back(text);
    add_user_info(text, out);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) collect_secret_values(*it, is_secret_key(it.key()), out);
  } else if (value.is_array()) {
    for (const auto& e : value) collect_secret_values(e, secret_key, out);
  }
}

}  // namespace

std::vector<std::string> secret_values(const AppConfig& config) {
  std::vector<std::string> out;
  collect_secret_values(app_config_to_value(config), false, out);
  return out;
}

std::string log_token(std::string_view text) {
  std::string_view t = unicode::trim(text);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size() && chars < kMaxTokenChars; ++chars) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    std::size_t len = std::max<std::size_t>(1, unicode::utf8_well_formed_lead_length(c));
    if (i + len > t.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) len = 1;
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '-' || c == '.' || c == ':' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  return out.empty() ? "unknown" : out;
}

bool json_value_is_configured(const json::Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return true;
  if (v.is_string()) return !unicode::is_blank(v.get_ref<const std::string&>());
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v)
      if (json_value_is_configured(e)) return true;
    return false;
  }
  return false;
}

void collect_credential_fields(const json::Value& value, std::vector<std::string>& path, CredentialFieldMap& map,
                               bool include_connection) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      path.push_back(log_token(it.key()));
      if (is_credential_key(it.key(), include_connection)) map[join(path, ".")] = json_value_is_configured(*it);
      collect_credential_fields(*it, path, map, include_connection);
      path.pop_back();
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      const json::Value& e = value[i];
      auto id = string_member(&e, "id");
      path.push_back(id ? log_token(*id) : std::to_string(i));
      collect_credential_fields(e, path, map, include_connection);
      path.pop_back();
    }
  }
}

CredentialFieldMap credential_field_map(const AppConfig& config, bool include_connection) {
  CredentialFieldMap map;
  std::vector<std::string> path;
  collect_credential_fields(app_config_to_value(config), path, map, include_connection);
  return map;
}

bool has_configured_credential(const AppConfig& config, std::string_view path) {
  return has_configured_in(credential_field_map(config, true), path);
}

std::optional<std::string> provider_credential_path(std::string_view id) {
  if (id == "none" || id == "darovorurevu_member" || id == "dovize_member") return std::nullopt;
  if (id.size() >= 16 && id.rfind("custom_provider_", 0) == 0) return "ai.providers.custom_providers." + log_token(id);
  return "ai.providers." + log_token(id);
}

bool has_provider_credential(const AppConfig& config, const std::optional<std::string>& provider_id) {
  if (!provider_id) return false;
  const std::string id(unicode::trim(*provider_id));
  if (id.empty() || id == "none") return false;
  if (id == "ollama" || id == "lm_studio" || id == "local_codex" || id == "codex_oauth") return true;
  if (id == "darovorurevu_member" || id == "dovize_member") return config.auth.has_value();
  auto path = provider_credential_path(id);
  return path && has_configured_credential(config, *path);
}

RecordingReadinessSummary recording_readiness_summary(const AppConfig& config) {
  RecordingReadinessSummary s;
  const json::Value doc = app_config_to_value(config);
  const CredentialFieldMap creds = [&] {
    CredentialFieldMap m;
    std::vector<std::string> path;
    collect_credential_fields(doc, path, m, true);
    return m;
  }();
  const json::Value* asr = member(&doc, "asr");
  const std::string provider = string_member(asr, "provider").value_or("");
  s.asr = log_token(provider);

  const json::Value* enabled = nullptr;
  if (provider == "local")
    enabled = member(asr, "local_enabled");
  else if (provider == "local_parakeet")
    enabled = member(asr, "local_parakeet_enabled");
  else if (provider.rfind("custom_asr_provider_", 0) == 0)
    enabled = enabled_of_listed(member(asr, "custom_providers"), provider);
  else if (!provider.empty())
    enabled = member(member(asr, provider == "aliyun_qwen" ? "aliyun" : provider.c_str()), "enabled");
  s.asr_enabled =
      enabled != nullptr && enabled->is_boolean() ? (enabled->get<bool>() ? "enabled" : "disabled") : "missing";

  if (provider == "local" || provider == "local_parakeet")
    s.asr_cred = true;
  else if (provider == "darovorurevu_member" || provider == "dovize_member")
    s.asr_cred = config.auth.has_value();
  else if (provider.rfind("custom_asr_provider_", 0) == 0)
    s.asr_cred = has_configured_in(creds, "asr.custom_providers." + log_token(provider));
  else if (provider == "aliyun_qwen")
    s.asr_cred = has_configured_in(creds, "asr.aliyun");
  else
    s.asr_cred = has_configured_in(creds, "asr." + log_token(provider));

  const json::Value* ai = member(&doc, "ai");
  const auto correction = string_member(member(ai, "correction"), "provider");
  s.correction = provider_item(correction);
  s.correction_cred = has_provider_credential(config, correction);
  const json::Value* assistant = member(ai, "input_assistant");
  const auto assistant_provider = string_member(assistant, "provider");
  s.assistant = provider_item(assistant_provider);
  const auto model = string_member(assistant, "model");
  s.assistant_model_set = model && !unicode::is_blank(*model);
  s.assistant_cred = has_provider_credential(config, assistant_provider);

  const std::string audio(config.audio_device ? unicode::trim(*config.audio_device) : std::string_view());
  s.audio = audio.empty() ? "none" : (audio == "system" || audio == "auto") ? "system" : "fixed";
  s.hotkey_mode = config.hotkey.unified_hotkey_mode
                      ? "Some(" + std::string(display_name(*config.hotkey.unified_hotkey_mode)) + ")"
                      : "None";
  return s;
}

std::string config_summary(const AppConfig& config) {
  const auto s = recording_readiness_summary(config);
  return "version=" + std::to_string(config.config_version) + " asr=" + s.asr + " asr_enabled=" + s.asr_enabled +
         " asr_cred=" + flag(s.asr_cred) + " correction=" + s.correction +
         " correction_cred=" + flag(s.correction_cred) + " assistant=" + s.assistant +
         " assistant_model_set=" + flag(s.assistant_model_set) + " assistant_cred=" + flag(s.assistant_cred) +
         " audio=" + s.audio + " hotkey_mode=" + s.hotkey_mode;
}

void log_config_audit(std::string_view source, const AppConfig* old, const AppConfig& next) {
  const std::string src = log_token(source);
  std::vector<std::string> changes;
  std::vector<std::string> risks;
  if (old == nullptr) {
    changes.push_back("created");
  } else {
    const auto a = recording_readiness_summary(*old);
    const auto b = recording_readiness_summary(next);
    if (a.asr != b.asr) changes.push_back("asr.provider");
    if (a.asr_enabled != b.asr_enabled) changes.push_back("asr.enabled");
    if (a.asr_cred != b.asr_cred) changes.push_back("asr.credential");
    if (a.correction != b.correction) changes.push_back("correction.provider");
    if (a.correction_cred != b.correction_cred) changes.push_back("correction.credential");
    if (a.assistant != b.assistant) changes.push_back("assistant.provider");
    if (a.assistant_model_set != b.assistant_model_set) changes.push_back("assistant.model");
    if (a.assistant_cred != b.assistant_cred) changes.push_back("assistant.credential");
    if (a.audio != b.audio) changes.push_back("audio.mode");
    if (a.hotkey_mode != b.hotkey_mode) changes.push_back("hotkey.mode");

    const auto before = credential_field_map(*old, false);
    const auto after = credential_field_map(next, false);
    std::vector<std::string> removed;
    for (const auto& [path, configured] : before) {
      if (!configured) continue;
      auto it = after.find(path);
      if (it == after.end() || !it->second) removed.push_back(path);
    }
    if (!removed.empty()) risks.push_back("credential_removed fields=" + join(removed, ","));
    if (slots_unconfigured(b) && !slots_unconfigured(a)) risks.push_back("model_slots_unconfigured");
    if (changes.empty() && risks.empty()) return;
  }
  const std::string change_text = changes.empty() ? "none" : join(changes, ",");
  log::info("[ConfigAudit] source={} outcome=success changes={} {}", src, change_text, config_summary(next));
  for (const auto& r : risks) log::warn("[ConfigAudit] source={} risk={}", src, r);
}

}  // namespace dovize::config
