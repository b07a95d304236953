/*
 * Locates the codex program and splits PATH into folders. An explicit path decides alone, with no
 * fallback to PATH; otherwise the absolute PATH entries are tried in order. The overload without
 * arguments only reads the environment and passes it on. The splitter that keeps relative entries
 * is separate and takes no part in the lookup.
 */
#include "agent/codex_runtime/lookup.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace dovize::agent {

namespace fs = std::filesystem;

namespace {

// Follows links; a missing or unreadable path gives false instead of an exception.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> path_dirs_match(std::string_view name, const std::vector<fs::path>& directories,
                                        const std::vector<std::string>& extensions) {
  for (const auto& dir : directories) {
    if (!dir.is_absolute()) continue;
    for (const auto& ext : extensions) {
      fs::path candidate = dir / (std::string(name) + ext);
      if (regular_file_at(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::vector<fs::path> search_path_dirs(std::string_view path_env) {
  std::vector<fs::path> out;
  for (;;) {
    auto colon = path_env.find(':');
    // Without a further colon, substr takes the whole rest, and the loop ends after that entry.
    // "/a::b:/a" yields only "/a".
    std::string_view entry = path_env.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      fs::path dir(entry);
      if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
    }
    if (colon == std::string_view::npos) break;
    path_env.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<fs::path> search_path_places(std::string_view path_env, const fs::path& working) {
  std::vector<fs::path> out;
  for (;;) {
    auto colon = path_env.find(':');
    const fs::path entry(path_env.substr(0, colon));
    fs::path dir = (entry.is_absolute() ? entry : working / entry).lexically_normal();
    // Joining an empty entry leaves a trailing slash, as in "/w/". Removing it lets the entries
    // "", "./" and "/w" count as one folder when working is "/w".
    if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
    if (colon == std::string_view::npos) break;
    path_env.remove_prefix(colon + 1);
  }
  return out;
}

CodexLookup find_codex_in_path(const std::optional<std::string>& explicit_bin, std::string_view path_env) {
  if (explicit_bin) {
    const fs::path p(*explicit_bin);
    if (p.is_absolute() && regular_file_at(p)) return p;
    return CodexLookupFailure{
        std::string(kCodexBinVariable) + " must point to an existing absolute file: " + *explicit_bin, p,
        CodexLookupFailureKind::invalid_explicit_path};
  }
  // The single empty extension makes the search look for the bare name.
  if (auto found = path_dirs_match("codex", search_path_dirs(path_env), {""})) return *found;
  return CodexLookupFailure{"No existing Codex CLI entry was found in the current PATH", std::nullopt,
                            CodexLookupFailureKind::not_found};
}

CodexLookup find_codex_in_path() {
  std::optional<std::string> explicit_bin;
  // getenv needs a terminated string, which a string_view does not promise.
  if (const char* v = std::getenv(std::string(kCodexBinVariable).c_str())) explicit_bin = v;
  const char* path = std::getenv("PATH");
  return find_codex_in_path(explicit_bin, path != nullptr ? path : "");
}

}  // namespace dovize::agent
