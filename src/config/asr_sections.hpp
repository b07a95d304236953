// The provider sections of the `asr` settings section: the five cloud
// recognisers of one shape, Volcengine, MiMo, the maker's member recogniser
// and the user's own recognisers.
//
// The codecs store texts exactly as read and fill in nothing beyond each
// key's own default; completing a section against its default record is the
// settings load's work (the `default_*` functions give those records).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace dovize::config {

// Built-in service addresses of the recognisers.
inline constexpr std::string_view kSonioxRealtimeEndpoint = "wss://stt-rt.soniox.com/transcribe-websocket";
inline constexpr std::string_view kStepFunApiBase = "https://api.stepfun.com/v1";
inline constexpr std::string_view kElevenLabsRealtimeEndpoint = "wss://api.elevenlabs.io/v1/speech-to-text/realtime";
inline constexpr std::string_view kOpenAiRealtimeEndpoint = "wss://api.openai.com/v1/realtime";
inline constexpr std::string_view kMimoAsrApiBase = "https://api.xiaomimimo.com/v1";
inline constexpr std::string_view kMimoAsrTokenPlanBase = "https://token-plan-cn.xiaomimimo.com/v1";

// The cloud recogniser section shared by five recognisers. `Kind` gives the
// record's name, its default model and the endpoint of its default record:
//   static constexpr std::string_view kName, kDefaultModel;
//   static constexpr const char* kDefaultEndpoint;  // nullptr: none
template <class Kind>
struct CloudAsrSection {
  std::optional<bool> enabled;
  std::optional<std::string> api_key;
  std::optional<std::string> endpoint;
  std::string model = std::string(Kind::kDefaultModel);
  bool operator==(const CloudAsrSection&) const = default;
};

struct AliyunAsrKind {
  static constexpr std::string_view kName = "AliyunAsrConfig";
  static constexpr std::string_view kDefaultModel = "qwen3-asr-flash";
  static constexpr const char* kDefaultEndpoint = nullptr;
};
struct SonioxAsrKind {
  static constexpr std::string_view kName = "SonioxAsrConfig";
  static constexpr std::string_view kDefaultModel = "stt-rt-v5";
  static constexpr const char* kDefaultEndpoint = kSonioxRealtimeEndpoint.data();
};
struct StepFunAsrKind {
  static constexpr std::string_view kName = "StepFunAsrConfig";
  static constexpr std::string_view kDefaultModel = "stepaudio-2.5-asr";
  static constexpr const char* kDefaultEndpoint = kStepFunApiBase.data();
};
struct ElevenLabsAsrKind {
  static constexpr std::string_view kName = "ElevenLabsAsrConfig";
  static constexpr std::string_view kDefaultModel = "scribe_v2_realtime";
  static constexpr const char* kDefaultEndpoint = kElevenLabsRealtimeEndpoint.data();
};
struct OpenAiRealtimeAsrKind {
  static constexpr std::string_view kName = "OpenAiRealtimeAsrConfig";
  static constexpr std::string_view kDefaultModel = "gpt-realtime-whisper";
  static constexpr const char* kDefaultEndpoint = kOpenAiRealtimeEndpoint.data();
};

using AliyunAsrConfig = CloudAsrSection<AliyunAsrKind>;
using SonioxAsrConfig = CloudAsrSection<SonioxAsrKind>;
using StepFunAsrConfig = CloudAsrSection<StepFunAsrKind>;
using ElevenLabsAsrConfig = CloudAsrSection<ElevenLabsAsrKind>;
using OpenAiRealtimeAsrConfig = CloudAsrSection<OpenAiRealtimeAsrKind>;

template <class Kind>
const json::Record<CloudAsrSection<Kind>>& describe_json(json::Tag<CloudAsrSection<Kind>>) {
  using S = CloudAsrSection<Kind>;
  static const json::Record<S> record{
      Kind::kName, json::field("enabled", &S::enabled, json::kWriteIfPresent),
      json::field("api_key", &S::api_key, json::kWriteIfPresent),
      json::field("endpoint", &S::endpoint, json::kWriteIfPresent),
      json::field("model", &S::model, json::or_default(std::string(Kind::kDefaultModel)))};
  return record;
}

// The record a new document holds: switched off, the built-in endpoint (if
// any) and the default model.
template <class Kind>
CloudAsrSection<Kind> default_cloud_asr_section() {
  CloudAsrSection<Kind> s;
  s.enabled = false;
  if (Kind::kDefaultEndpoint != nullptr) s.endpoint = std::string(Kind::kDefaultEndpoint);
  return s;
}

struct VolcengineAsrConfig {
  std::optional<bool> enabled;
  std::optional<std::string> auth_mode;  // "api_key", "legacy", or anything (kept)
  std::optional<std::string> api_key;
  std::optional<std::string> app_id;
  std::optional<std::string> access_token;
  std::string model = "bigmodel_nostream";
  bool operator==(const VolcengineAsrConfig&) const = default;
};
const json::Record<VolcengineAsrConfig>& describe_json(json::Tag<VolcengineAsrConfig>);
VolcengineAsrConfig default_volcengine_asr_config();

struct MimoAsrConfig {
  std::optional<bool> enabled;
  std::optional<std::string> api_key;
  std::optional<std::string> token_plan_api_key;
  std::optional<std::string> endpoint;
  std::optional<std::string> access_method;  // "api", "token_plan", or anything (kept)
  std::string model = "mimo-v2.5-asr";
  bool operator==(const MimoAsrConfig&) const = default;
};
const json::Record<MimoAsrConfig>& describe_json(json::Tag<MimoAsrConfig>);
MimoAsrConfig default_mimo_asr_config();

// The maker's member recogniser; stored under two keys of `asr`, each with
// a record of its own.
struct DarovorurevuMemberAsrConfig {
  std::optional<bool> enabled;
  std::optional<std::string> model;
  bool operator==(const DarovorurevuMemberAsrConfig&) const = default;
};
const json::Record<DarovorurevuMemberAsrConfig>& describe_json(json::Tag<DarovorurevuMemberAsrConfig>);

// One recogniser the user added; `id` is also its provider id in `asr.provider`.
struct CustomAsrProviderConfig {
  std::string id;
  std::string name;
  std::optional<bool> enabled;
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::vector<std::string> models;
  bool operator==(const CustomAsrProviderConfig&) const = default;
};
const json::Record<CustomAsrProviderConfig>& describe_json(json::Tag<CustomAsrProviderConfig>);

}  // namespace dovize::config
