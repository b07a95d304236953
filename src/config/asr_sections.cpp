/*
 * Describes the provider sections that are not covered by the shared cloud template, and builds
 * the default records for Volcengine and MiMo. Reading and default-building are separate paths: a
 * read applies only the defaults named in a field table, while the default functions also fill in
 * values such as the off switch.
 */
#include "config/asr_sections.hpp"

namespace dovize::config {

const json::Record<VolcengineAsrConfig>& describe_json(json::Tag<VolcengineAsrConfig>) {
  using S = VolcengineAsrConfig;
  // No section default here, so only `model` has a fallback: an object holding just an api_key
  // reads with enabled unset, not false. The fallback text repeats the member initialiser in the
  // header, and the two must be changed together.
  static const json::Record<S> record{"VolcengineAsrConfig",
                                      json::field("enabled", &S::enabled, json::kWriteIfPresent),
                                      json::field("auth_mode", &S::auth_mode, json::kWriteIfPresent),
                                      json::field("api_key", &S::api_key, json::kWriteIfPresent),
                                      json::field("app_id", &S::app_id, json::kWriteIfPresent),
                                      json::field("access_token", &S::access_token, json::kWriteIfPresent),
                                      json::field("model", &S::model, json::or_default("bigmodel_nostream"))};
  return record;
}

VolcengineAsrConfig default_volcengine_asr_config() {
  VolcengineAsrConfig s;
  // Set to false rather than left unset, so the key is written; the model comes from the member
  // initialiser and the credentials stay unset.
  s.enabled = false;
  return s;
}

const json::Record<MimoAsrConfig>& describe_json(json::Tag<MimoAsrConfig>) {
  using S = MimoAsrConfig;
  static const json::Record<S> record{"MimoAsrConfig",
                                      json::field("enabled", &S::enabled, json::kWriteIfPresent),
                                      json::field("api_key", &S::api_key, json::kWriteIfPresent),
                                      json::field("token_plan_api_key", &S::token_plan_api_key, json::kWriteIfPresent),
                                      json::field("endpoint", &S::endpoint, json::kWriteIfPresent),
                                      json::field("access_method", &S::access_method, json::kWriteIfPresent),
                                      json::field("model", &S::model, json::or_default("mimo-v2.5-asr"))};
  return record;
}

// Differs from what reading an empty section gives: there enabled, endpoint and access_method stay
// unset, and only the model is filled in.
MimoAsrConfig default_mimo_asr_config() {
  MimoAsrConfig s;
  s.enabled = false;
  // Endpoint and access method belong together: "api" goes with the plain API base, not with
  // kMimoAsrTokenPlanBase.
  s.endpoint = std::string(kMimoAsrApiBase);
  s.access_method = "api";
  return s;
}

const json::Record<DarovorurevuMemberAsrConfig>& describe_json(json::Tag<DarovorurevuMemberAsrConfig>) {
  using S = DarovorurevuMemberAsrConfig;
  // The model has no fallback here, and both keys are dropped when unset, so a default record is
  // written as an empty object.
  static const json::Record<S> record{"DarovorurevuMemberAsrConfig",
                                      json::field("enabled", &S::enabled, json::kWriteIfPresent),
                                      json::field("model", &S::model, json::kWriteIfPresent)};
  return record;
}

const json::Record<CustomAsrProviderConfig>& describe_json(json::Tag<CustomAsrProviderConfig>) {
  using S = CustomAsrProviderConfig;
  // A missing `models` key reads as an empty list, whereas a missing `model` stays unset. `id` and
  // `name` name no default and are written even when empty.
  static const json::Record<S> record{"CustomAsrProviderConfig",
                                      json::field("id", &S::id),
                                      json::field("name", &S::name),
                                      json::field("enabled", &S::enabled, json::kWriteIfPresent),
                                      json::field("endpoint", &S::endpoint, json::kWriteIfPresent),
                                      json::field("api_key", &S::api_key, json::kWriteIfPresent),
                                      json::field("model", &S::model, json::kWriteIfPresent),
                                      json::field("models", &S::models, json::kOrDefault)};
  return record;
}

}  // namespace dovize::config
