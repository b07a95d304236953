// The skill commands of the skills page, and the skill cache of AppState.
#pragma once

#include "commands/command_table.hpp"
#include "config/skill_entry.hpp"

#include <vector>

namespace dovize::config {
struct AppState;
}

namespace dovize::memory {

// Loads every skill and puts the list into AppState.skills; the list.
std::vector<config::SkillEntry> refresh_skill_cache(config::AppState* state);

void register_skill_commands(commands::CommandTable& table);

}  // namespace dovize::memory
