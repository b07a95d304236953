// The change audit of every settings save, the one-line settings summary and
// the credential lookups behind them. No credential value is ever logged:
// credentials appear only as field paths and configured/not-configured flags.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"

namespace dovize::config {

// Trimmed, at most 96 characters, ASCII letters, digits and "-.:_" kept,
// everything else "_"; "unknown" when empty.
std::string log_token(std::string_view text);

// What the audit compares between two settings records.
struct RecordingReadinessSummary {
  std::string asr;
  std::string asr_enabled;  // "enabled", "disabled" or "missing"
  bool asr_cred = false;
  std::string correction;
  bool correction_cred = false;
  std::string assistant;
  bool assistant_model_set = false;
  bool assistant_cred = false;
  std::string audio;        // "none", "system" or "fixed"
  std::string hotkey_mode;  // "None", "Some(ShortPressRecord)", "Some(LongPressRecord)"
  bool operator==(const RecordingReadinessSummary&) const = default;
};

RecordingReadinessSummary recording_readiness_summary(const AppConfig& config);

// "version=.. asr=.. asr_enabled=.. asr_cred=.. correction=.. correction_cred=..
// assistant=.. assistant_model_set=.. assistant_cred=.. audio=.. hotkey_mode=..".
std::string config_summary(const AppConfig& config);

// After a successful save: the "[ConfigAudit] source=.. outcome=success
// changes=.. <summary>" line and the risk warnings. `old` is null for the
// first save.
void log_config_audit(std::string_view source, const AppConfig* old, const AppConfig& next);

// Field path ("ai.providers.openai.api_key") -> configured, in byte order of the paths.
using CredentialFieldMap = std::map<std::string, bool>;

CredentialFieldMap credential_field_map(const AppConfig& config, bool include_connection);
void collect_credential_fields(const json::Value& value, std::vector<std::string>& path, CredentialFieldMap& map,
                               bool include_connection);
bool json_value_is_configured(const json::Value& value);
// Any configured credential or connection field at `path` or below it.
bool has_configured_credential(const AppConfig& config, std::string_view path);
std::optional<std::string> provider_credential_path(std::string_view provider_id);
bool has_provider_credential(const AppConfig& config, const std::optional<std::string>& provider_id);

// Every secret value the settings hold: the texts of API keys, access tokens
// and other credential fields, and the user name and password of any address
// with user information (proxies), raw and percent-decoded.
std::vector<std::string> secret_values(const AppConfig& config);

}  // namespace dovize::config
