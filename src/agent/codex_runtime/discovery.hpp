// Finding and checking the coding-agent program: the explicit path or the
// search path, "--version", "app-server --help", and the nine ways in which
// this can fail.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/codex_runtime/options.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::agent::codex {

enum class CodexFailureKind {
  not_found,
  invalid_explicit_path,
  stale_launcher,
  missing_dependency,
  unsupported_version,
  permission_denied,
  launch_failed,
  launch_timeout,
  handshake_failed,
};

std::string_view codex_failure_id(CodexFailureKind kind);
std::string_view codex_failure_message(CodexFailureKind kind);

struct CodexLaunchFailure {
  CodexFailureKind kind = CodexFailureKind::launch_failed;
  std::string message;
};

struct CodexProgramInfo {
  std::filesystem::path program;
  std::string version;
};

struct CodexCommandOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};

template <class T>
using OrLaunchFailure = std::variant<T, CodexLaunchFailure>;

// Standard output and standard error, each decoded as UTF-8 (invalid
// sequences replaced) and trimmed: both joined with "; ", or the one that
// is not empty, or nothing.
std::optional<std::string> process_output_text(std::string_view out, std::string_view err);

// Whether the output says that a Node runtime is missing.
bool output_mentions_missing_node(std::string_view text);
// Whether the program is a "#!" launcher (at most 1 MiB of UTF-8 that names
// "node") with no node program beside it or on the search path.
bool launcher_needs_missing_node(const std::filesystem::path& program, std::string_view path_env);

// The path with the argument list: `/p ["--version"]`.
std::string command_display(const std::filesystem::path& program, const std::vector<std::string>& args);

// Runs a check command without input to its end within `limit`.
Task<OrLaunchFailure<CodexCommandOutput>> run_codex_command(std::filesystem::path program,
                                                            std::vector<std::string> args, milliseconds limit);

// The program found, running, and knowing the app-server mode.
Task<OrLaunchFailure<CodexProgramInfo>> check_codex_program(const CodexBridgeOptions& options);

// The same for use: the kind's message on failure.
Task<Result<CodexProgramInfo>> resolve_codex_program(const CodexBridgeOptions& options);

}  // namespace dovize::agent::codex
