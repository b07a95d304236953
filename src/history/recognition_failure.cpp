/*
 * Turns recognition error text into a failure with a message, a notification kind and a category,
 * and picks the route for recognising a saved recording again. Classification runs from the
 * sign-in prefix to the network keywords, and the provider failure takes whatever is left. The
 * route planner ends in the same failure builders, so a retry that cannot start reports itself in
 * the same form as a failed recognition. No state is kept between calls.
 */
#include "history/recognition_failure.hpp"

#include "core/error_text.hpp"
#include "asr/cloud/registry.hpp"
#include "asr/front/error_texts.hpp"
#include "asr/front/routing.hpp"
#include "config/provider_lookup.hpp"
#include "core/unicode.hpp"

namespace dovize::history {

namespace {

constexpr std::string_view kNetworkFallback = "Network error. Please try again";
constexpr std::string_view kProviderFallback = "Speech recognition failed. Please try again";
constexpr std::string_view kConfigFallback = "ASR configuration is invalid";

// The default notification kind serves every failure here except the sign-in one, which passes its
// own.
RecognitionFailure make(std::string message, RecognitionFailureCategory category, std::string notify = "asr-error") {
  return RecognitionFailure{std::move(message), std::move(notify), category};
}

RetryAsrRoute route(std::string label) {
  RetryAsrRoute r;
  r.label = std::move(label);
  return r;
}

}  // namespace

std::string_view category_name(RecognitionFailureCategory c) {
  switch (c) {
    case RecognitionFailureCategory::MemberLoginRequired:
      return "MemberLoginRequired";
    case RecognitionFailureCategory::ConfigInvalid:
      return "ConfigInvalid";
    case RecognitionFailureCategory::NetworkError:
      return "NetworkError";
    case RecognitionFailureCategory::ProviderError:
      return "ProviderError";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "ProviderError";
}

std::optional<std::string> start_error_notify_kind(std::string_view error) {
  if (error.starts_with(dovize::kAuthExpiredPrefix)) return std::string("member-login-required");
  return std::nullopt;
}

// Matches substrings anywhere in the text: "WebSocket closed" is lowered to "websocket closed" and
// counts as a network error.
bool is_network_error(std::string_view error) {
  const std::string lower = unicode::to_lower(error);
  for (std::string_view k :
       {"timeout", "timed out", "websocket", "dns", "network", "transport", "connection", "could not connect"})
    if (lower.find(k) != std::string::npos) return true;
  // These words have no letter case, so the original text is searched.
  for (std::string_view k : {"超时", "网络", "连接"})
    if (error.find(k) != std::string_view::npos) return true;
  return false;
}

RecognitionFailure network_failure(std::string_view error) {
  return make(asr::asr_error_message::failure_reason(error, kNetworkFallback),
              RecognitionFailureCategory::NetworkError);
}

RecognitionFailure provider_failure(std::string_view error) {
  return make(asr::asr_error_message::failure_reason(error, kProviderFallback),
              RecognitionFailureCategory::ProviderError);
}

RecognitionFailure member_login_failure() {
  return make(std::string(kMemberSignInMessage), RecognitionFailureCategory::MemberLoginRequired,
              "member-login-required");
}

RecognitionFailure config_failure(std::string_view error) {
  return make(dovize::localize_error_message_of(std::string(error), kConfigFallback),
              RecognitionFailureCategory::ConfigInvalid);
}

RecognitionFailure classify_asr_error_text(std::string_view error) {
  return is_network_error(error) ? network_failure(error) : provider_failure(error);
}

RecognitionFailure classify_asr_error(std::string_view error) {
  // Tested before the keywords: "AUTH_EXPIRED: connection closed" would otherwise count as a
  // network error.
  if (error.starts_with(dovize::kAuthExpiredPrefix)) return member_login_failure();
  return classify_asr_error_text(error);
}

std::variant<RetryAsrRoute, RecognitionFailure> plan_retry_asr_route(const config::AppConfig& s,
                                                                     const std::optional<std::string>& token) {
  const std::string& id = s.asr.provider;
  if (const auto* info = asr::cloud::find_cloud_asr_info(id)) {
    // A missing setting ends the planning before a route is built. For a sign-in recogniser its
    // text is dropped in favour of the fixed sign-in message; for others it becomes the
    // configuration failure's text.
    if (auto missing = info->missing_setting(s, token)) {
      if (info->credential == asr::cloud::AsrCredential::sign_in) return member_login_failure();
      return config_failure(*missing);
    }
    auto r = route(std::string(info->key));
    r.model_id = info->record_model(s);
    // The label holds the registry's key, so the exact id from the settings is carried separately
    // for a custom provider.
    if (asr::cloud::is_custom_asr_provider_id(id)) r.custom_id = id;
    return r;
  }
  // Both ids give the label "local"; the model comes from the settings.
  if (id == "local" || id == "local_parakeet") {
    auto r = route("local");
    r.local = asr::local_asr_route(s.language, config::local_model_id_for(s));
    return r;
  }
  // An unknown id, an empty one included if the registry has no match, is reported as a provider
  // failure, not a configuration one.
  return provider_failure(dovize::error_to_string("当前语音识别服务商不受支持: {}",
                                                  "Current speech recognition provider is not supported: {}", id));
}

}  // namespace dovize::history
