// The system prompt of a chat turn: a stable part of fixed texts (the
// identity names the data folder) and the skills index, and a dynamic part
// with the memory sections, the current hour and the workspace folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/local_date.hpp"
#include "config/skill_entry.hpp"

namespace dovize::chat {

struct ChatPromptParts {
  std::string stable;
  std::string dynamic;
  bool operator==(const ChatPromptParts&) const = default;
  // The turn's prompt: the stable part, a blank line, the dynamic part.
  std::string joined() const { return dynamic.empty() ? stable : stable + "\n\n" + dynamic; }
};

// Where the prompt's neighbour sections come from; an unset source gives
// no section (no skills).
struct ChatPromptSources {
  std::function<std::vector<config::SkillEntry>()> load_all_skills;
  std::function<std::optional<std::string>(const std::filesystem::path&)> style_section;
  std::function<std::optional<std::string>(const std::filesystem::path&)> dictionary_section;
  std::function<std::optional<std::string>(const std::filesystem::path&)> knowledge_index_section;
};
void set_chat_prompt_sources(ChatPromptSources sources);
ChatPromptSources chat_prompt_sources();

using dovize::local_hour_text;

ChatPromptParts build_chat_system_prompt(const std::filesystem::path& data_dir, const ChatPromptSources& sources,
                                         const Clock& clock = SystemClock::instance());

}  // namespace dovize::chat
