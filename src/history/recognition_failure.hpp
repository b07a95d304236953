// Recognition failures as the user sees them: a message, the kind of
// notification to show and a category for the logs; and the choice of the
// recognition route for a recording recognised again from the history.
// Pure functions over the settings; the dictation session and the retry
// share them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "asr/local/model_cache.hpp"
#include "config/app_config.hpp"

namespace dovize::history {

enum class RecognitionFailureCategory { MemberLoginRequired, ConfigInvalid, NetworkError, ProviderError };
std::string_view category_name(RecognitionFailureCategory category);

struct RecognitionFailure {
  std::string message;
  std::string notify_type;  // "asr-error" or "member-login-required"
  RecognitionFailureCategory category = RecognitionFailureCategory::ProviderError;
  bool operator==(const RecognitionFailure&) const = default;
};

inline constexpr std::string_view kMemberSignInMessage = "Please sign in before using the member-only model";

// "member-login-required" for a text that begins with "AUTH_EXPIRED:".
std::optional<std::string> start_error_notify_kind(std::string_view error);
// "timeout", "timed out", "websocket", "dns", "network", "transport",
// "connection" in the lower-cased text, or "超时", "网络", "连接".
bool is_network_error(std::string_view error);
// "AUTH_EXPIRED:" → the sign-in failure; else classify_asr_error_text.
RecognitionFailure classify_asr_error(std::string_view error);
// The network or the provider failure of the text, without a prefix test.
RecognitionFailure classify_asr_error_text(std::string_view error);
RecognitionFailure network_failure(std::string_view error);
RecognitionFailure provider_failure(std::string_view error);
RecognitionFailure member_login_failure();
RecognitionFailure config_failure(std::string_view error);

// Where a saved recording is recognised again. `label` is what the logs
// write ("dovize_member", "volcengine", ..., "local").
struct RetryAsrRoute {
  std::string label;
  std::optional<std::string> model_id;   // the model a record names, for a cloud recogniser
  std::optional<std::string> custom_id;  // custom_asr
  std::optional<asr::LocalModelOptions> local;
};

// The route for the exact `asr.provider` text, or why none can be used.
// `session_token` counts when it is not blank.
std::variant<RetryAsrRoute, RecognitionFailure> plan_retry_asr_route(const config::AppConfig& settings,
                                                                     const std::optional<std::string>& session_token);

}  // namespace dovize::history
