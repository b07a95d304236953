#include "history/recognition_failure.hpp"

#include "core/error_text.hpp"
#include "asr/cloud/credentials.hpp"
#include "asr/front/routing.hpp"
#include "config/provider_lookup.hpp"
#include "core/unicode.hpp"

namespace dovize::history {

namespace {

constexpr std::string_view kNetworkFallback = "Network error. Please try again";
constexpr std::string_view kProviderFallback = "Speech recognition failed. Please try again";
constexpr std::string_view kConfigFallback = "ASR configuration is invalid";

bool set(const std::optional<std::string>& v) { return v && !unicode::is_blank(*v); }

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
  return "ProviderError";
}

std::optional<std::string> start_error_notify_kind(std::string_view error) {
  if (error.starts_with(dovize::kAuthExpiredPrefix)) return std::string("member-login-required");
  return std::nullopt;
}

bool is_network_error(std::string_view error) {
  const std::string lower = unicode::to_lower(error);
  for (std::string_view k : {"timeout", "timed out", "websocket", "dns", "network", "transport", "connection"})
    if (lower.find(k) != std::string::npos) return true;
  for (std::string_view k : {"超时", "网络", "连接"})
    if (error.find(k) != std::string_view::npos) return true;
  return false;
}

RecognitionFailure network_failure(std::string_view error) {
  return make(dovize::localize_error_message_of(std::string(error), kNetworkFallback),
              RecognitionFailureCategory::NetworkError);
}

RecognitionFailure provider_failure(std::string_view error) {
  return make(dovize::localize_error_message_of(std::string(error), kProviderFallback),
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
  if (error.starts_with(dovize::kAuthExpiredPrefix)) return member_login_failure();
  return classify_asr_error_text(error);
}

std::variant<RetryAsrRoute, RecognitionFailure> plan_retry_asr_route(const config::AppConfig& s,
                                                                     const std::optional<std::string>& token) {
  const std::string& id = s.asr.provider;
  const auto& a = s.asr;
  auto keyed = [&](const std::optional<std::string>& key, std::string label,
                   std::string_view missing) -> std::variant<RetryAsrRoute, RecognitionFailure> {
    if (!set(key)) return config_failure(missing);
    return route(std::move(label));
  };
  if (id == "mimo") {
    if (!asr::cloud::mimo_active_api_key(a.mimo)) return config_failure("Xiaomi MiMo API key is not configured");
    return route("mimo");
  }
  if (id == "soniox") return keyed(a.soniox.api_key, "soniox", "Soniox API key is not configured");
  if (id == "stepfun") return keyed(a.stepfun.api_key, "stepfun", "StepFun API key is not configured");
  if (id == "elevenlabs") return keyed(a.elevenlabs.api_key, "elevenlabs", "ElevenLabs API key is not configured");
  if (id == "openai_realtime")
    return keyed(a.openai_realtime.api_key, "openai_realtime", "OpenAI API key is not configured");
  if (id == "aliyun_qwen") {
    if (!set(a.aliyun.api_key)) return config_failure("Alibaba Cloud API Key is not configured");
    auto r = route("aliyun_qwen");
    r.model_id = a.aliyun.model;
    return r;
  }
  if (id == "volcengine") {
    if (!asr::cloud::volcengine_check_credentials(a.volcengine).ok())
      return config_failure("Please configure Volcengine API Key or App ID + Access Token");
    auto r = route("volcengine");
    r.model_id = a.volcengine.model;
    return r;
  }
  if (id == "local" || id == "local_parakeet") {
    auto r = route("local");
    r.local = asr::local_asr_route(s.language, config::local_model_id_for(s));
    return r;
  }
  if (id == "dovize_member") {
    if (!set(token)) return member_login_failure();
    auto r = route("dovize_member");
    r.model_id = asr::member_asr_model_id(s);
    return r;
  }
  if (id.size() > 19 && id.starts_with("custom_asr_provider_")) {
    const config::CustomAsrProviderConfig* entry = nullptr;
    for (const auto& c : a.custom_providers)
      if (c.id == id) {
        entry = &c;
        break;
      }
    if (!entry) return config_failure("Custom speech recognition provider does not exist");
    if (entry->enabled && !*entry->enabled) return config_failure("Custom speech recognition provider is disabled");
    if (!set(entry->api_key)) return config_failure("Custom speech recognition provider API key is not configured");
    if (!set(entry->endpoint)) return config_failure("Custom speech recognition provider endpoint is not configured");
    bool has_model = set(entry->model);
    for (const auto& m : entry->models) has_model = has_model || !unicode::is_blank(m);
    if (!has_model) return config_failure("Custom speech recognition model is not configured");
    auto r = route("custom_asr");
    r.custom_id = id;
    return r;
  }
  return provider_failure(dovize::error_to_string("当前语音识别服务商不受支持: {}",
                                                  "Current speech recognition provider is not supported: {}", id));
}

}  // namespace dovize::history
