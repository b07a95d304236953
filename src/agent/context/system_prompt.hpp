// The voice assistant's system prompt: the fixed instruction sections, the
// skills it may use, the user's style, dictionary and always-loaded notes,
// the index of the other notes, and the environment of this run (platform,
// hour, foreground window, screenshot, recent activity). Built once per run;
// every section re-reads its files, and a missing or unreadable file only
// leaves its section out.
#pragma once

#include "core/clock.hpp"
#include "platform/focus_info.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace dovize::agent {

// What the first user message carries as screen context.
enum class ScreenContextStatus {
  WindowScreenshot = 0,
  FullScreenScreenshot = 1,
  NoScreenshot = 2,
  ScreenOff = 3,
};

// The recent activity segment the run may load on demand.
struct PromptActivity {
  std::string segment_id;
  std::uint64_t image_count = 0;
};

std::string build_agent_system_prompt(const std::filesystem::path& data_dir, const std::optional<FocusInfo>& target,
                                      ScreenContextStatus screen, const std::optional<PromptActivity>& activity,
                                      const Clock& clock = SystemClock::instance());

// The "# About Me and FAQ" section, or none when neither note has content.
std::optional<std::string> build_always_loaded_knowledge(const std::filesystem::path& data_dir);
// The "# Environment" section.
std::string build_environment_section(const std::optional<FocusInfo>& target, ScreenContextStatus screen,
                                      const std::optional<PromptActivity>& activity, std::int64_t unix_millis);

}  // namespace dovize::agent
