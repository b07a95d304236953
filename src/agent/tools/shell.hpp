// The agent's shell: the refusals a command passes before it runs (the
// application's data, the run's lock, subshells, dangerous programs and
// environment assignments, background processes) and the runner that gives
// it /bin/sh in the user's home folder with a cleaned environment.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tool_result.hpp"

namespace dovize::agent {

inline constexpr std::string_view kShellToolName = "shell";
inline constexpr std::size_t kShellOutputLimit = 10000;
inline constexpr std::size_t kShellStreamKeep = 64 * 1024;

struct ShellGuard {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> home;
  bool host_lock = false;
  std::string user_command;
  bool voice_skill_read = false;
};

// The refusal text of the first rule the command breaks, or nothing.
std::optional<std::string> shell_refusal(std::string_view command, const ShellGuard& guard);

// Whether the user's spoken command unlocks the shell.
bool shell_unlocked_by(std::string_view user_command);

struct ShellLimits {
  std::chrono::milliseconds limit{60000};
  std::chrono::milliseconds grace{2000};
};

struct ShellOutcome {
  bool timed_out = false;
  std::optional<std::string> start_error;  // "Failed to execute: ..."
  std::string text;                        // the combined output as the model sees it
};

ShellOutcome run_shell_command(std::string_view command, const std::filesystem::path& working_dir,
                               const ShellLimits& limits = {}, const std::atomic<bool>* cancel = nullptr);

// The tool's answer for a run's text: cut at 10000 bytes with the note.
ToolResult shell_tool_result(std::string_view command, std::string_view text);

}  // namespace dovize::agent
