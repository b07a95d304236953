// One skill as the skill store lists it to pages, pipelines and the agent, and
// as the application state keeps the enabled ones; with its one codec.
#pragma once

#include <string>

#include "core/json/record.hpp"

namespace dovize::config {

enum class SkillScope { voice_input, voice_assistant };
enum class SkillSource { builtin, user };

struct SkillEntry {
  std::string name;
  std::string description;
  std::string content;  // the instructions (the SKILL.md body)
  SkillScope scope = SkillScope::voice_input;
  bool enabled = false;
  SkillSource source = SkillSource::user;
  bool operator==(const SkillEntry&) const = default;
};

const json::Enum<SkillScope>& describe_json(json::Tag<SkillScope>);
const json::Enum<SkillSource>& describe_json(json::Tag<SkillSource>);
const json::Record<SkillEntry>& describe_json(json::Tag<SkillEntry>);

}  // namespace dovize::config
