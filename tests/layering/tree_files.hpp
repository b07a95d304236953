// What the tree checks share: the source tree they read, its files' lines,
// and the list a failure prints.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace tree_files {

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("DOVIZE_SOURCE_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path(DOVIZE_SOURCE_DIR_FALLBACK);
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One indented line each.
inline std::string joined(const std::set<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "  " + line + "\n";
  return out;
}

}  // namespace tree_files
