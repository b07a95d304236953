// The entries of the cloud recognisers: what each answers about itself from
// the settings. A new recogniser adds its entry here.
#include <array>

#include "asr/cloud/credentials.hpp"
#include "asr/cloud/registry.hpp"
#include "asr/front/routing.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

namespace {

namespace msg = asr_error_message;
using Token = std::optional<std::string>;
using Missing = std::optional<std::string>;

// Set: present and not blank. Present: given and not empty.
bool is_set(const std::optional<std::string>& v) { return v && !unicode::is_blank(*v); }
bool is_present(const std::optional<std::string>& v) { return v && !v->empty(); }

Missing unless_set(const std::optional<std::string>& v, std::string_view text) {
  if (is_set(v)) return std::nullopt;
  return std::string(text);
}

template <auto Missing>
bool when_nothing_missing(const config::AppConfig& s, const Token& token) {
  return !Missing(s, token);
}

bool always_live(const config::AppConfig&) { return true; }

const config::CustomAsrProviderConfig* find_custom(const config::AppConfig& s) {
  for (const auto& c : s.asr.custom_providers)
    if (c.id == s.asr.provider) return &c;
  return nullptr;
}

std::optional<std::string> trimmed_custom_model(const config::CustomAsrProviderConfig& c) {
  if (is_set(c.model)) return std::string(unicode::trim(*c.model));
  for (const auto& m : c.models)
    if (!unicode::is_blank(m)) return std::string(unicode::trim(m));
  return std::nullopt;
}

// --- The member service
Missing member_missing(const config::AppConfig&, const Token& token) { return unless_set(token, "Please sign in"); }
bool member_present(const config::AppConfig&, const Token& token) { return is_present(token); }
std::optional<std::string> member_model(const config::AppConfig& s) { return member_asr_model_id(s); }

// --- OpenAI realtime
Missing openai_missing(const config::AppConfig& s, const Token&) {
  return unless_set(s.asr.openai_realtime.api_key, "OpenAI API key is not configured");
}
std::optional<std::string> openai_model(const config::AppConfig& s) { return s.asr.openai_realtime.model; }

// --- ElevenLabs: live with a realtime model, else one request after the recording
Missing elevenlabs_missing(const config::AppConfig& s, const Token&) {
  return unless_set(s.asr.elevenlabs.api_key, "ElevenLabs API key is not configured");
}
bool elevenlabs_live(const config::AppConfig& s) { return is_elevenlabs_realtime_model(s.asr.elevenlabs.model); }
std::optional<std::string> elevenlabs_model(const config::AppConfig& s) { return s.asr.elevenlabs.model; }

// --- Soniox
Missing soniox_missing(const config::AppConfig& s, const Token&) {
  return unless_set(s.asr.soniox.api_key, "Soniox API key is not configured");
}
std::optional<std::string> soniox_model(const config::AppConfig& s) { return s.asr.soniox.model; }

// --- Volcengine
Missing volcengine_missing(const config::AppConfig& s, const Token&) {
  if (volcengine_check_credentials(s.asr.volcengine).ok()) return std::nullopt;
  return std::string("Please configure Volcengine API Key or App ID + Access Token");
}
std::optional<std::string> volcengine_model(const config::AppConfig& s) { return s.asr.volcengine.model; }

// --- Alibaba Cloud: a blank key reaches the recogniser, which refuses it
// with its own text; Fun-ASR Flash models take the recording afterwards.
Missing aliyun_missing(const config::AppConfig& s, const Token&) {
  return unless_set(s.asr.aliyun.api_key, "Alibaba Cloud API Key is not configured");
}
bool aliyun_present(const config::AppConfig& s, const Token&) { return is_present(s.asr.aliyun.api_key); }
bool aliyun_live(const config::AppConfig& s) { return is_aliyun_streaming_model(s.asr.aliyun.model); }
std::optional<std::string> aliyun_model(const config::AppConfig& s) { return s.asr.aliyun.model; }

// --- Xiaomi MiMo
Missing mimo_missing(const config::AppConfig& s, const Token&) {
  if (mimo_active_api_key(s.asr.mimo)) return std::nullopt;
  return std::string("Xiaomi MiMo API key is not configured");
}
std::optional<std::string> mimo_model(const config::AppConfig& s) { return s.asr.mimo.model; }

// --- StepFun
Missing stepfun_missing(const config::AppConfig& s, const Token&) {
  return unless_set(s.asr.stepfun.api_key, "StepFun API key is not configured");
}
std::optional<std::string> stepfun_model(const config::AppConfig& s) { return s.asr.stepfun.model; }

// --- The user's own recognisers (the one the settings' id names)
Missing custom_missing(const config::AppConfig& s, const Token&) {
  const auto* c = find_custom(s);
  if (!c) return std::string("Custom speech recognition provider does not exist");
  if (c->enabled == false) return std::string("Custom speech recognition provider is disabled");
  if (!is_set(c->api_key)) return std::string("Custom speech recognition provider API key is not configured");
  if (!is_set(c->endpoint)) return std::string("Custom speech recognition provider endpoint is not configured");
  if (!trimmed_custom_model(*c)) return std::string("Custom speech recognition model is not configured");
  return std::nullopt;
}
std::optional<std::string> custom_model(const config::AppConfig& s) {
  const auto* c = find_custom(s);
  return c ? trimmed_custom_model(*c) : std::nullopt;
}

const std::array<CloudAsrInfo, 9> kInfos{{
    {.key = "dovize_member",
     .credential = AsrCredential::sign_in,
     .missing_setting = member_missing,
     .credential_present = member_present,
     .live_model = always_live,
     .record_model = member_model,
     .speed_test = SpeedTestRoad::member_session},
    {.key = "openai_realtime",
     .missing_setting = openai_missing,
     .credential_present = when_nothing_missing<openai_missing>,
     .live_model = always_live,
     .record_model = openai_model,
     .speed_test = SpeedTestRoad::paced_live_session},
    {.key = "elevenlabs",
     .missing_setting = elevenlabs_missing,
     .credential_present = when_nothing_missing<elevenlabs_missing>,
     .live_model = elevenlabs_live,
     .record_model = elevenlabs_model,
     .speed_test = SpeedTestRoad::paced_live_session,
     .speed_test_failure_text = msg::kElevenLabsRecognition},
    {.key = "soniox",
     .missing_setting = soniox_missing,
     .credential_present = when_nothing_missing<soniox_missing>,
     .live_model = always_live,
     .record_model = soniox_model,
     .speed_test = SpeedTestRoad::paced_live_session},
    {.key = "volcengine",
     .missing_setting = volcengine_missing,
     .credential_present = when_nothing_missing<volcengine_missing>,
     .live_model = always_live,
     .record_model = volcengine_model,
     .speed_test_failure_text = msg::kVolcengineRecognition},
    {.key = "aliyun_qwen",
     .missing_setting = aliyun_missing,
     .credential_present = aliyun_present,
     .live_model = aliyun_live,
     .record_model = aliyun_model,
     .speed_test_failure_text = msg::kAliyunRecognition},
    {.key = "mimo",
     .missing_setting = mimo_missing,
     .credential_present = when_nothing_missing<mimo_missing>,
     .record_model = mimo_model,
     .speed_test_failure_text = msg::kMimoRecognition,
     .speed_test_failure = SpeedTestFailure::setup},
    {.key = "stepfun",
     .missing_setting = stepfun_missing,
     .credential_present = when_nothing_missing<stepfun_missing>,
     .record_model = stepfun_model,
     .speed_test_failure_text = msg::kStepFunRecognition,
     .speed_test_failure = SpeedTestFailure::setup},
    {.key = kCustomAsrRegistryKey,
     .missing_setting = custom_missing,
     .credential_present = when_nothing_missing<custom_missing>,
     .record_model = custom_model,
     .speed_test_failure_text = msg::kCustomRecognition,
     .speed_test_failure = SpeedTestFailure::setup},
}};

const CloudAsrInfo* info_of_key(std::string_view key) {
  for (const auto& i : kInfos)
    if (i.key == key) return &i;
  return nullptr;
}

}  // namespace

std::span<const CloudAsrInfo> cloud_asr_infos() { return kInfos; }

const CloudAsrInfo* find_cloud_asr_info(std::string_view provider_id) {
  if (is_custom_asr_provider_id(provider_id)) return info_of_key(kCustomAsrRegistryKey);
  // "custom_asr" itself names no recogniser: only the ids of the user's own do.
  if (provider_id == kCustomAsrRegistryKey) return nullptr;
  return info_of_key(provider_id);
}

bool needs_sign_in(std::string_view provider_id) {
  const auto* info = find_cloud_asr_info(provider_id);
  return info && info->credential == AsrCredential::sign_in;
}

const CloudAsrInfo* CloudAsrProvider::info() const { return info_of_key(key_); }

}  // namespace dovize::asr::cloud
