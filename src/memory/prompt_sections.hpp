// The sections a correction or assistant prompt gets from memory: the user
// dictionary, the style text (as preferences or personal memory) and the
// enabled skills.
#pragma once

#include "config/skill_entry.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovize::memory {

std::string build_dictionary_and_memory_prompt(std::string_view base, const std::optional<std::string>& preference,
                                               std::span<const config::SkillEntry> skills, std::string_view dictionary,
                                               std::string_view memory, config::SkillScope scope);
std::string append_prompt_section(std::string_view base, std::string_view heading,
                                  const std::optional<std::string_view>& rules, std::string_view content);
std::string append_assistant_dictionary_section(std::string_view base, std::string_view dictionary);
std::string append_personal_memory_section(std::string_view base, std::string_view memory);
std::string append_skills_section(std::string_view base, std::span<const config::SkillEntry> skills,
                                  config::SkillScope scope);

// The correction prompt of a dictation: the voice-input layout over the
// current dictionary and style documents.
std::string correction_prompt_with_memory(std::string_view base, std::span<const config::SkillEntry> skills);

}  // namespace dovize::memory
