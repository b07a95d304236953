/*
 * Selects the credentials in force from the Volcengine and MiMo settings. An explicit mode is
 * binding, and only when it is absent or unrecognised do the filled-in fields decide. Values are
 * trimmed first, so a field of blanks counts as missing. Nothing is contacted: a successful result
 * means the fields are present, not that the service accepts them.
 */
#include "asr/cloud/credentials.hpp"

#include "asr/cloud/errors.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

namespace {

std::string trimmed(const std::optional<std::string>& v) { return v ? std::string(unicode::trim(*v)) : std::string(); }

}  // namespace

Result<VolcengineCredentials> volcengine_check_credentials(const config::VolcengineAsrConfig& s) {
  std::string key = trimmed(s.api_key);
  std::string app_id = trimmed(s.app_id);
  std::string token = trimmed(s.access_token);
  // Half a pair is useless, so an App ID without its token counts the same as neither.
  const bool pair = !app_id.empty() && !token.empty();
  if (s.auth_mode) {
    const auto mode = unicode::trim(*s.auth_mode);
    // An explicit mode never falls back: "legacy" with only an API key filled in returns the error
    // instead of using that key.
    if (mode == "legacy") {
      if (pair) return VolcengineCredentials(VolcengineAppIdToken{std::move(app_id), std::move(token)});
      return bilingual_error("请先配置火山引擎 App ID + Access Token",
                             "Configure the Volcengine App ID and access token first");
    }
    if (mode == "api_key") {
      if (!key.empty()) return VolcengineCredentials(VolcengineApiKey{std::move(key)});
      return bilingual_error("请先配置火山引擎 API Key", "Configure the Volcengine API key first");
    }
  }
  if (!key.empty()) return VolcengineCredentials(VolcengineApiKey{std::move(key)});
  if (pair) return VolcengineCredentials(VolcengineAppIdToken{std::move(app_id), std::move(token)});
  return bilingual_error("请先配置火山引擎 API Key 或 App ID + Access Token",
                         "Configure the Volcengine API key or App ID and access token first");
}

bool is_token_plan_access(const config::MimoAsrConfig& s) {
  if (s.access_method) {
    const auto m = unicode::trim(*s.access_method);
    if (m == "api") return false;
    if (m == "token_plan") return true;
  }
  // A configured endpoint settles the question by itself; the keys are looked at only when there
  // is none.
  if (s.endpoint) return unicode::trim(*s.endpoint).find("token-plan") != std::string_view::npos;
  // With both keys filled in and nothing else set, the ordinary API key wins.
  if (s.api_key && !unicode::is_blank(*s.api_key)) return false;
  if (s.token_plan_api_key && !unicode::is_blank(*s.token_plan_api_key)) return true;
  return false;
}

std::optional<std::string> mimo_active_api_key(const config::MimoAsrConfig& s) {
  // Points at a field of `s`, so no key is copied until the choice is made.
  const std::optional<std::string>* chosen = nullptr;
  const auto method = s.access_method ? std::string(unicode::trim(*s.access_method)) : std::string();
  if (method == "api")
    chosen = &s.api_key;
  else if (method == "token_plan")
    chosen = &s.token_plan_api_key;
  else if (s.api_key && !is_token_plan_access(s))
    chosen = &s.api_key;
  else
    chosen = &s.token_plan_api_key;
  if (!*chosen) return std::nullopt;
  std::string key(unicode::trim(**chosen));
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace dovize::asr::cloud
