/*
 * Maps organise levels to and from their setting text, picks a prompt-cache style from a provider
 * id, and writes the debug line about a prompt. log_correction_prompt collects the level and the
 * memory documents from their stores and hands them to log_voice_input_prompt, which does the
 * counting and formatting.
 */
#include "ai/correction/prompt_log.hpp"

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "memory/core_memory.hpp"

namespace dovize::ai {

std::string_view organize_level_text(OrganizeLevel level) {
  switch (level) {
    case OrganizeLevel::raw:
      return "raw";
    case OrganizeLevel::strong:
      return "strong";
    // Leaves the switch so that light and a value outside the enum share the final return. With no
    // default label, a compiler can warn when a new level is not handled here.
    case OrganizeLevel::light:
      break;
  }
  return "light";
}

OrganizeLevel organize_level_of(const config::AppConfig& settings) {
  const auto& v = settings.voice_input_organize_level;
  if (v == "raw") return OrganizeLevel::raw;
  if (v == "strong") return OrganizeLevel::strong;
  return OrganizeLevel::light;
}

void log_voice_input_prompt(std::string_view tag, std::string_view provider, std::string_view base_prompt,
                            std::string_view full_prompt, OrganizeLevel level, std::string_view dictionary,
                            const std::optional<std::string>& preference, std::string_view memory,
                            std::span<const SkillText> skills) {
  // Returns before any counting or sorting, so the call costs little when debug lines are off.
  if (!log::logger()->should_log(spdlog::level::debug)) return;
  // Views into the caller's skills, which must stay alive for the length of this call.
  std::vector<std::string_view> names;
  for (const auto& s : skills)
    if (s.enabled && s.voice_input && !unicode::is_blank(s.content)) names.push_back(s.name);
  // Byte order makes the line independent of the order of the skills: "b" and "a" are logged as
  // "a, b" with a count of 2.
  std::sort(names.begin(), names.end());
  std::string joined;
  for (auto n : names) {
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  if (joined.empty()) joined = "none";
  // The user's material is counted in code points after trimming, while the two prompts are
  // counted untrimmed.
  auto chars = [](std::string_view t) { return unicode::code_point_count(unicode::trim(t)); };
  log::debug(
      "[{}] VoiceInput system prompt sent to provider={} (debug, sanitized): full_prompt_chars={}, "
      "base_prompt_chars={}, organize_level={}, dictionary_chars={}, preference_chars={}, memory_chars={}, "
      "skill_count={}, skill_names={}\n# base system prompt\n{}",
      tag, provider, unicode::code_point_count(full_prompt), unicode::code_point_count(base_prompt),
      organize_level_text(level), chars(dictionary), preference ? chars(*preference) : 0, chars(memory), names.size(),
      joined, base_prompt);
}

// The id is trimmed and lowercased first, so " Claude " matches "claude". The "darovorurevu" test
// is a prefix match, the others need the whole id, and an unknown or empty id gets PromptCacheKey.
PromptCacheStyle cache_style_for_provider(std::string_view provider_id) {
  const std::string id = unicode::ascii_lower(unicode::trim(provider_id));
  if (id == "claude" || id == "anthropic" || id == "dovize_member" || id.starts_with("darovorurevu"))
    return PromptCacheStyle::CacheControlBlocks;
  if (id == "gemini" || id == "google") return PromptCacheStyle::NoCache;
  return PromptCacheStyle::PromptCacheKey;
}

void log_correction_prompt(std::string_view tag, std::string_view provider, std::string_view base_prompt,
                           std::string_view full_prompt, const config::AppConfig& settings) {
  // Repeats the level check of log_voice_input_prompt because the arguments below read the memory
  // documents before that function could return.
  if (!log::logger()->should_log(spdlog::level::debug)) return;
  // Memory and skills are passed empty, so this line shows memory_chars=0, skill_count=0 and
  // "none".
  log_voice_input_prompt(tag, provider, base_prompt, full_prompt, organize_level_of(settings),
                         memory::dictionary_text(), memory::style_preference_text(), {}, {});
}

}  // namespace dovize::ai
