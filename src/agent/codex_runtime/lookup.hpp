// Where the external coding-agent program is: the explicit path of
// DAROVORUREVU_CODEX_BIN when that variable is set (even empty), else the
// file named "codex" in the absolute directories of PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovize::agent {

inline constexpr std::string_view kCodexBinVariable = "DAROVORUREVU_CODEX_BIN";

enum class CodexLookupFailureKind { not_found, invalid_explicit_path };

struct CodexLookupFailure {
  std::string message;
  std::optional<std::filesystem::path> path;
  CodexLookupFailureKind kind = CodexLookupFailureKind::not_found;
};

using CodexLookup = std::variant<std::filesystem::path, CodexLookupFailure>;

// Reads the environment afresh on every call.
CodexLookup find_codex_in_path();
// The same with the variable's value (nothing when unset) and PATH given.
CodexLookup find_codex_in_path(const std::optional<std::string>& explicit_bin, std::string_view path_env);

// The first `directory/name+extension` that is a regular file, directories
// in order first, then extensions; directories that are not absolute are
// skipped.
std::optional<std::filesystem::path> path_dirs_match(std::string_view name,
                                                     const std::vector<std::filesystem::path>& directories,
                                                     const std::vector<std::string>& extensions);

// PATH split at ":", absolute entries only, each once, in order.
std::vector<std::filesystem::path> search_path_dirs(std::string_view path_env);
// PATH split at ":", every entry, each once, in order: an empty or relative
// one taken in `working`, as a program that searches PATH there takes it.
std::vector<std::filesystem::path> search_path_places(std::string_view path_env, const std::filesystem::path& working);

}  // namespace dovize::agent
