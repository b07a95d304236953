/*
 * Tells the JSON layer how a skill entry and its two enumerations are written, with one
 * `describe_json` overload per type, picked by the tag argument. Each description is built once,
 * on the first call, and returned by reference to a function-local static.
 */
#include "config/skill_entry.hpp"

namespace dovize::config {

const json::Enum<SkillScope>& describe_json(json::Tag<SkillScope>) {
  static const json::Enum<SkillScope> e(
      "SkillScope", {{SkillScope::voice_input, "voice_input"}, {SkillScope::voice_assistant, "voice_assistant"}});
  return e;
}

const json::Enum<SkillSource>& describe_json(json::Tag<SkillSource>) {
  static const json::Enum<SkillSource> e("SkillSource",
                                         {{SkillSource::builtin, "builtin"}, {SkillSource::user, "user"}});
  return e;
}

const json::Record<SkillEntry>& describe_json(json::Tag<SkillEntry>) {
  using S = SkillEntry;
  // The quoted names are the JSON keys, so changing one changes the stored form, while renaming a
  // struct member does not.
  static const json::Record<S> record{"SkillEntry",
                                      json::field("name", &S::name),
                                      json::field("description", &S::description),
                                      json::field("content", &S::content),
                                      json::field("scope", &S::scope),
                                      json::field("enabled", &S::enabled),
                                      json::field("source", &S::source)};
  return record;
}

}  // namespace dovize::config
