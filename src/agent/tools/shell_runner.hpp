// The agent's shell: the refusals a command passes before it runs (the
// application's data, the run's lock, subshells, dangerous programs,
// program names from variables or patterns, environment assignments,
// background processes) and the runner that gives it /bin/sh in the user's
// home folder inside a bubblewrap sandbox (shell_sandbox.cpp, with its
// mounts in sandbox_mounts.cpp): the system read-only but for the home
// folder's visible entries and the scratch places, the home itself, its
// hidden entries and the programs the application starts read-only, the
// application's folders behind empty tmpfs mounts under every path that
// reaches them, nothing of the desktop session (no Unix socket can be
// opened, the session's variables and runtime folder gone), a PID
// namespace that ends with the call, a session of its own and an
// environment without dangerous variables or credentials. Without the
// sandbox nothing runs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/confinement.hpp"
#include "agent/tool_result.hpp"
#include "core/result.hpp"

namespace dovize::agent {

inline constexpr std::string_view kShellToolName = "shell";
inline constexpr std::size_t kShellOutputLimit = 10000;
inline constexpr std::size_t kShellStreamKeep = 64 * 1024;
// The files directly in the home stay writable for a command while there
// are at most this many (each is a mount of its own); past it they are
// read-only with the home.
inline constexpr std::size_t kHomeFilesBoundBack = 32;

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

// What the sandbox hides and keeps read-only, and which bubblewrap runs it.
struct ShellSandbox {
  // The application's folders (hidden), the home folder and the places
  // kept read-only. An empty data folder: none to hide; no home: none to
  // keep but for the system (the runner's own tests).
  Confinement confinement;
  // The bwrap program; empty: the build's fixed path (/usr/bin/bwrap unless
  // the build says otherwise).
  std::filesystem::path bwrap;
};

struct ShellOutcome {
  bool timed_out = false;
  std::optional<std::string> start_error;    // "Failed to execute: ..."
  std::optional<std::string> sandbox_error;  // the sandbox could not be made: nothing ran
  std::string text;                          // the combined output as the model sees it
  // What the sandbox refused to change in place, and how to write it
  // instead; told after the output, however long that is.
  std::string refusal_note;
};

// The bwrap program that would run commands (`configured`, else the build's
// path), or the refusal: not there, or a file that this user (or anyone but
// root) could change, itself or through a folder above it.
Result<std::filesystem::path> find_bwrap(const std::filesystem::path& configured = {});

// The sandbox's mounts for one command (bwrap's arguments after its fixed
// ones), and what must be held while the command runs (the empty files in
// place of missing places, removed when it is let go); the refusal when the
// data folder cannot be hidden, when a protected file's other names were
// not all found, or when the places would need more mounts than one
// command's sandbox makes.
struct SandboxSetup {
  std::vector<std::string> args;
  std::shared_ptr<void> held;
};
Result<SandboxSetup> prepare_sandbox(const Confinement& places, const std::filesystem::path& bwrap);

ShellOutcome run_shell_command(std::string_view command, const std::filesystem::path& working_dir,
                               const ShellSandbox& sandbox, const ShellLimits& limits = {},
                               const std::atomic<bool>* cancel = nullptr);

// The tool's answer for a run's text: cut at 10000 bytes with the note,
// and the sandbox's refusals after it.
ToolResult shell_tool_result(std::string_view command, std::string_view text, std::string_view refusal_note = {});

}  // namespace dovize::agent
