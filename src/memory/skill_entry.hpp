// One skill as the skill store lists it to pages, pipelines and the agent.
#pragma once

#include <string>

namespace dovize::memory {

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

}  // namespace dovize::memory
