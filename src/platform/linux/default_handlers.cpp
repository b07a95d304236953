#include "platform/default_handlers.hpp"

#include <algorithm>
#include <cstdlib>
#include <gio/gio.h>
#include <string>

namespace dovize::platform {

namespace {

// The address schemes the application opens, and what stands for folders.
constexpr const char* kSchemes[] = {"https", "http", "mailto", "tel"};
constexpr const char* kFolderType = "inode/directory";

// A wrapper inside a wrapper is followed this deep.
constexpr int kWrapperDepth = 8;

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  const std::string text(line);
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(text.c_str(), nullptr, &argv, nullptr)) return words;
  for (gchar** w = argv; *w != nullptr; ++w) words.emplace_back(*w);
  g_strfreev(argv);
  return words;
}

bool is_assignment(const std::string& word) {
  const auto eq = word.find('=');
  return eq != std::string::npos && eq > 0 && word.front() != '-';
}

std::string base_name(const std::string& word) {
  const auto slash = word.find_last_of('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

bool is_shell(const std::string& name) {
  static constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh"};
  return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
}

// The index of the first word past env's options and assignments; `-S`
// splits its string into the words that follow.
std::size_t past_env(std::vector<std::string>& words, std::size_t i) {
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w == "--") return i + 1;
    if (w == "-u" || w == "--unset" || w == "-C" || w == "--chdir") {
      i += 2;
    } else if (w == "-S" || w == "--split-string" || w.starts_with("--split-string=") ||
               (w.starts_with("-S") && w.size() > 2)) {
      std::string rest;
      std::size_t next = i + 1;
      if (w.starts_with("--split-string="))
        rest = w.substr(std::string_view("--split-string=").size());
      else if (w.starts_with("-S") && w.size() > 2)
        rest = w.substr(2);
      else if (next < words.size())
        rest = words[next++];
      std::vector<std::string> split = split_words(rest);
      split.insert(split.end(), words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      words.insert(words.end(), split.begin(), split.end());
    } else if (w.starts_with("-") || is_assignment(w)) {
      ++i;
    } else {
      return i;
    }
  }
  return i;
}

}  // namespace

std::vector<std::string> command_line_programs(std::string_view command_line) {
  std::vector<std::string> programs;
  std::vector<std::string> words = split_words(command_line);
  std::size_t i = 0;
  for (int depth = 0; depth < kWrapperDepth && i < words.size(); ++depth) {
    const std::string program = words[i];
    programs.push_back(program);
    const std::string name = base_name(program);
    if (name == "env") {
      i = past_env(words, i + 1);
      continue;
    }
    if (!is_shell(name)) break;
    // A shell: the script of -c (an option word holding c), else the file
    // it is given.
    bool script = false;
    std::size_t j = i + 1;
    for (; j < words.size() && words[j].starts_with("-") && words[j] != "--" && words[j] != "-"; ++j) {
      if (words[j] == "-o")
        ++j;  // a named option and its name
      else if (!words[j].starts_with("--") && words[j].find('c') != std::string::npos)
        script = true;
    }
    if (j < words.size() && words[j] == "--") ++j;
    if (j >= words.size()) break;
    if (!script) {
      programs.push_back(words[j]);
      break;
    }
    words = split_words(words[j]);
    i = 0;
    while (i < words.size() && (words[i] == "exec" || is_assignment(words[i]))) ++i;
  }
  return programs;
}

std::vector<std::filesystem::path> default_handler_programs() {
  std::vector<std::filesystem::path> programs;
  const char* home = std::getenv("HOME");
  const auto resolve = [home](std::string word) -> std::filesystem::path {
    if (word.starts_with("~/") && home && home[0] == '/') word = std::string(home) + word.substr(1);
    if (word.starts_with("/")) return word;
    if (word.find('/') != std::string::npos) return {};
    std::filesystem::path found;
    if (gchar* on_path = g_find_program_in_path(word.c_str())) {
      found = on_path;
      g_free(on_path);
    }
    return found;
  };
  const auto add = [&](GAppInfo* info) {
    if (info == nullptr) return;
    std::vector<std::string> words;
    if (const char* line = g_app_info_get_commandline(info); line && *line)
      words = command_line_programs(line);
    else if (const char* exe = g_app_info_get_executable(info); exe && *exe)
      words.emplace_back(exe);
    for (auto& word : words) {
      std::filesystem::path found = resolve(std::move(word));
      if (!found.empty() && std::find(programs.begin(), programs.end(), found) == programs.end())
        programs.push_back(std::move(found));
    }
    g_object_unref(info);
  };
  for (const char* scheme : kSchemes) add(g_app_info_get_default_for_uri_scheme(scheme));
  add(g_app_info_get_default_for_type(kFolderType, FALSE));
  return programs;
}

}  // namespace dovize::platform
