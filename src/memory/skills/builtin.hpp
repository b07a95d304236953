// The skills that ship with the program: two dictation clean-up skills and
// four voice-assistant skills, built once from their stored SKILL.md texts.
#pragma once

#include "config/skill_entry.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace dovize::memory {

// The six built-ins in their fixed order, all enabled, source builtin.
// Built on first use (concurrent first callers wait), shared read-only.
const std::vector<config::SkillEntry>& builtin_skill_list();
// The stored SKILL.md texts (CR LF line ends), in list order.
std::span<const std::string_view> builtin_skill_texts();
// "ZI Vavev", "Deep Cleanup", "Light Cleanup", "darovorurevu-troubleshooting".
bool is_system_skill_name(std::string_view name);
// Whether a built-in of this scope has exactly this name.
bool is_builtin_skill_name(std::string_view name, config::SkillScope scope);

}  // namespace dovize::memory
