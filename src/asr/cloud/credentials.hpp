// Which credentials of a cloud recogniser's settings are in force: the
// Volcengine credential check and the choice of the Xiaomi MiMo key. The
// recognition front, the dictation session and the history use them both as
// the test whether a provider is configured and to obtain what to send.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "config/asr_sections.hpp"
#include "core/result.hpp"

namespace dovize::asr::cloud {

// Volcengine credentials, trimmed: an API key, or an App ID with its access
// token.
struct VolcengineApiKey {
  std::string api_key;
  bool operator==(const VolcengineApiKey&) const = default;
};
struct VolcengineAppIdToken {
  std::string app_id;
  std::string access_token;
  bool operator==(const VolcengineAppIdToken&) const = default;
};
using VolcengineCredentials = std::variant<VolcengineApiKey, VolcengineAppIdToken>;

// The credentials the section's `auth_mode` selects ("legacy": App ID and
// token; "api_key": the key; anything else: the key, else the pair), or the
// user text of what is missing.
Result<VolcengineCredentials> volcengine_check_credentials(const config::VolcengineAsrConfig& section);

// Whether MiMo is reached through its token plan.
bool is_token_plan_access(const config::MimoAsrConfig& section);
// The trimmed MiMo key in force; none when that key is missing or blank
// (the other key is never tried).
std::optional<std::string> mimo_active_api_key(const config::MimoAsrConfig& section);

}  // namespace dovize::asr::cloud
