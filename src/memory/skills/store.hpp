// The skill store: the skills folder, the state file, the user skills on
// disk merged with the built-ins, and the changes of user skills.
//
// Every change of the state file or of a skill folder runs under one
// process-wide lock (skills_lock) and the data folder's write lock
// (hold_skills_write), so concurrent saves, toggles, deletes, the start-up
// migration and the agent's tools, of this process or another one on the
// same data folder, never lose each other's updates.
// Files are written through the core writer (temporary file, flush, rename).
// A skill folder or SKILL.md that is a symbolic link is never written
// through; deleting or renaming such a skill removes the link only.
#pragma once

#include "core/data_folder_lock.hpp"
#include "core/result.hpp"
#include "memory/skills/skill_file.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::memory {

namespace fs = std::filesystem;

std::mutex& skills_lock();
// The data folder's write lock, then skills_lock, held from a change's first
// read to its last write.
Result<StoreWriteHold<std::mutex>> hold_skills_write();

// <data>/skills, created when missing. "Failed to create skills directory: {error}".
Result<fs::path> ensure_skills_dir();
// <data>/skills/<scope>. "Failed to create scope directory: {error}".
Result<fs::path> ensure_skill_scope_dir(config::SkillScope scope);

// The state map; problems give an empty map and a warning.
SkillStateMap load_skill_states();
// Writes the whole map, under hold_skills_write (taken by the caller, who
// read the map under it). "Failed to write skills-state.json: {error}".
Status save_skill_states(const SkillStateMap& states);

// The user skills of one scope in listing order, disabled, source user.
std::vector<config::SkillEntry> list_skills(config::SkillScope scope);
// Built-ins (with their switches) followed by the user skills by created_at.
std::vector<config::SkillEntry> load_all_skills();

// Creates (no previous name), updates (the same name) or renames a user skill.
Status save_skill_file(const config::SkillEntry& skill, const std::optional<std::string>& previous_name);
// Deletes a user skill's folder and its state entry.
Status delete_skill_folder(std::string_view name, config::SkillScope scope);
// The switch of any non-system skill, by its state key.
Status set_skill_enabled(std::string_view name, config::SkillScope scope, bool enabled);

enum class OrganizeLevel { raw, light, strong };
OrganizeLevel organize_level_from_text(const std::optional<std::string>& text);
std::vector<config::SkillEntry> enabled_skills_for_scope(std::span<const config::SkillEntry> skills,
                                                         std::span<const std::string_view> names);
std::vector<config::SkillEntry> voice_input_skills_for_level(std::span<const config::SkillEntry> skills,
                                                             OrganizeLevel level);
std::vector<config::SkillEntry> assistant_prompt_skills(std::span<const config::SkillEntry> skills);

}  // namespace dovize::memory
