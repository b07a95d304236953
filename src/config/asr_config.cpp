/*
 * Describes the `asr` section for the JSON codec and supplies its default record, which the codec
 * also uses as the fallback for missing keys.
 */
#include "config/asr_config.hpp"

namespace dovize::config {

// The values come from AsrConfig's member initialisers, so changing one there changes both new
// documents and reads of incomplete ones. For example, an empty `asr` object gives provider
// "local", local_enabled false and local_parakeet_enabled true.
AsrConfig default_asr_config() { return AsrConfig{}; }

const json::Record<AsrConfig>& describe_json(json::Tag<AsrConfig>) {
  using S = AsrConfig;
  static const json::Record<S> record{
      "AsrConfig",
      json::section_default(default_asr_config()),
      json::field("provider", &S::provider),
      json::field("local_enabled", &S::local_enabled, json::kWriteIfPresent),
      json::field("local_parakeet_enabled", &S::local_parakeet_enabled, json::kWriteIfPresent),
      json::field("aliyun", &S::aliyun),
      json::field("volcengine", &S::volcengine),
      json::field("darovorurevu_member", &S::darovorurevu_member),
      json::field("dovize_member", &S::dovize_member),
      json::field("stepfun", &S::stepfun),
      json::field("mimo", &S::mimo),
      json::field("soniox", &S::soniox),
      json::field("elevenlabs", &S::elevenlabs),
      json::field("openai_realtime", &S::openai_realtime),
      json::field("custom_providers", &S::custom_providers),
      json::field("parakeet_model", &S::parakeet_model)};
  return record;
}

}  // namespace dovize::config
