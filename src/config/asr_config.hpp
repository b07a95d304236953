// Section `asr` (`AsrConfig`): the selected recogniser, the switches of the
// two on-device recognisers, one section per cloud recogniser, the maker's
// member recogniser under two keys, the user's own recognisers and the
// on-device transducer model.
//
// The record has a section default, `default_asr_config()`: a key missing
// from `asr` takes that record's value, also in the array form, which never
// fails for being short.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/asr_sections.hpp"
#include "core/json/record.hpp"

namespace dovize::config {

struct AsrConfig {
  // "local", "local_parakeet", "aliyun_qwen", "volcengine", "stepfun", "mimo",
  // "soniox", "elevenlabs", "openai_realtime", "dovize_member", or the id of
  // a custom recogniser; any text is kept.
  std::string provider = "local";
  std::optional<bool> local_enabled = false;          // left out when unset
  std::optional<bool> local_parakeet_enabled = true;  // left out when unset
  AliyunAsrConfig aliyun = default_cloud_asr_section<AliyunAsrKind>();
  VolcengineAsrConfig volcengine = default_volcengine_asr_config();
  DarovorurevuMemberAsrConfig darovorurevu_member;
  DarovorurevuMemberAsrConfig dovize_member;
  StepFunAsrConfig stepfun = default_cloud_asr_section<StepFunAsrKind>();
  MimoAsrConfig mimo = default_mimo_asr_config();
  SonioxAsrConfig soniox = default_cloud_asr_section<SonioxAsrKind>();
  ElevenLabsAsrConfig elevenlabs = default_cloud_asr_section<ElevenLabsAsrKind>();
  OpenAiRealtimeAsrConfig openai_realtime = default_cloud_asr_section<OpenAiRealtimeAsrKind>();
  std::vector<CustomAsrProviderConfig> custom_providers;
  std::optional<std::string> parakeet_model;  // written as null when unset
  bool operator==(const AsrConfig&) const = default;
};
const json::Record<AsrConfig>& describe_json(json::Tag<AsrConfig>);

// The record of a new document, and what a read gives for a missing key.
AsrConfig default_asr_config();

}  // namespace dovize::config
