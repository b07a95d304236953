// The debug line that sizes the voice-input prompt sent to a correction
// provider (never the user's material itself), the organise levels of the
// member service, and the prompt-cache style of a chat provider.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/app_config.hpp"

namespace dovize::ai {

// One skill as the prompt sections read it.
struct SkillText {
  std::string_view name;
  std::string_view description;
  std::string_view content;
  bool voice_input = false;  // scope voice_input (not voice_assistant)
  bool enabled = false;
};

enum class OrganizeLevel { raw, light, strong };
std::string_view organize_level_text(OrganizeLevel level);
// `voice_input_organize_level`: exactly "raw" or "strong", else light.
OrganizeLevel organize_level_of(const config::AppConfig& settings);

// One DEBUG line with the sizes of the prompt and of the user's material
// and the base prompt. Skills count when enabled for voice input with
// content.
void log_voice_input_prompt(std::string_view tag, std::string_view provider, std::string_view base_prompt,
                            std::string_view full_prompt, OrganizeLevel level, std::string_view dictionary,
                            const std::optional<std::string>& preference, std::string_view memory,
                            std::span<const SkillText> skills);
// The same line for a dictation's correction: the level of the settings and
// the dictionary and style documents as they read now (only read when DEBUG
// lines are written).
void log_correction_prompt(std::string_view tag, std::string_view provider, std::string_view base_prompt,
                           std::string_view full_prompt, const config::AppConfig& settings);

enum class PromptCacheStyle { CacheControlBlocks, PromptCacheKey, NoCache };
PromptCacheStyle cache_style_for_provider(std::string_view provider_id);

}  // namespace dovize::ai
