// Start-up migration of older skill layouts: the legacy skills.json becomes
// skill folders, folder names the rules refuse are repaired, and voice-input
// user skills (no longer supported) are archived as knowledge notes.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace dovize::memory {

// The three phases in order, under the skills lock; failures are logged.
void migrate_skills_json();

bool legacy_skills_json_exists();
// Phase 1: true when migrated, false when there was nothing to migrate.
Result<bool> migrate_legacy_skills_json();
// The name, or name + "-n" for the first n >= 2 not taken.
std::string unique_skill_name(std::string_view name, std::span<const std::string> taken);
// skills.json -> skills.json.bak (replacing an older backup); logs, never fails.
void backup_legacy_skills_json(const std::filesystem::path& path);

}  // namespace dovize::memory
