#include "platform/default_handlers.hpp"

#include <algorithm>
#include <cstdlib>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "core/command_line.hpp"

namespace dovize::platform {

namespace {

// The address schemes the application opens, and what stands for folders.
constexpr const char* kSchemes[] = {"https", "http", "mailto", "tel"};
constexpr const char* kFolderType = "inode/directory";

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  const std::string text(line);
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(text.c_str(), nullptr, &argv, nullptr)) return words;
  for (gchar** w = argv; *w != nullptr; ++w) words.emplace_back(*w);
  g_strfreev(argv);
  return words;
}

// `word` with a leading $HOME or ${HOME} written as "~".
std::string home_form(std::string word) {
  for (std::string_view home : {"${HOME}", "$HOME"})
    if (word.starts_with(home) && (word.size() == home.size() || word[home.size()] == '/'))
      return "~" + word.substr(home.size());
  return word;
}

// `word` joined to the folder `cwd` that a `cd` entered, where it names a
// place relative to it.
std::string relative_to(std::string word, const std::string& cwd) {
  if (!cwd.empty() && (word.starts_with("./") || word.starts_with("../")))
    return (std::filesystem::path(cwd) / word).lexically_normal().string();
  return word;
}

// The file a word names, or empty: the word, or the value of a VAR=value
// or --option=value word, by an absolute path, "~/", "$HOME/" or a path
// relative to `cwd`.
std::string named_file(const std::string& word, const std::string& cwd) {
  std::string w = word;
  if (const auto eq = w.find('='); eq != std::string::npos && eq > 0) {
    w = w.substr(eq + 1);
  } else if (w.starts_with("-")) {
    return {};
  }
  w = relative_to(home_form(std::move(w)), cwd);
  return w.starts_with("/") || w.starts_with("~/") ? w : std::string();
}

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

void follow_script(std::string_view script, const command_line::Dialect& dialect, std::string cwd, int depth,
                   CommandLineNames& out);

void add_files(const std::vector<command_line::Word>& words, std::optional<std::size_t> except, const std::string& cwd,
               CommandLineNames& out) {
  for (std::size_t k = 0; k < words.size(); ++k)
    if (k != except)
      if (std::string file = named_file(words[k].text, cwd); !file.empty()) add_once(out.files, std::move(file));
}

// The names of one command, `words` from its program word `first`, run in
// `cwd` (empty where unknown) by a shell of `dialect`.
void follow(std::vector<command_line::Word> words, std::size_t first, const command_line::Dialect& dialect,
            const std::string& cwd, int depth, CommandLineNames& out) {
  const command_line::Followed followed = command_line::follow(words, first);
  for (const command_line::Step& step : followed.programs)
    if (!step.builtin) add_once(out.programs, relative_to(home_form(words[step.word].text), cwd));
  if (followed.script_file) add_once(out.programs, relative_to(home_form(words[*followed.script_file].text), cwd));
  if (followed.script) follow_script(*followed.script, followed.script_dialect.value_or(dialect), cwd, depth + 1, out);
  add_files(words, followed.script_word, cwd, out);
}

// The folder `cd` enters from `cwd`: empty where it cannot be told.
std::string cd_target(const std::vector<std::string>& words, const std::string& cwd) {
  std::size_t i = 1;
  while (i < words.size() && words[i].starts_with("-") && words[i] != "-") ++i;
  if (i >= words.size()) return "~";
  const std::string to = home_form(words[i]);
  if (to == "~" || to.starts_with("~/") || to.starts_with("/")) return to;
  if (to == "-" || cwd.empty()) return {};
  return cwd + "/" + to;
}

void follow_script(std::string_view script, const command_line::Dialect& dialect, std::string cwd, int depth,
                   CommandLineNames& out) {
  if (depth >= command_line::kScriptDepth) return;
  command_line::Script read = command_line::read_script(script, dialect);
  for (command_line::Command& command : read.commands) {
    add_files(command.redirected, std::nullopt, cwd, out);
    if (!command.has_program()) {
      add_files(command.words, std::nullopt, cwd, out);
    } else if (command.words[command.program].is("cd")) {
      std::vector<std::string> words;
      for (std::size_t k = command.program; k < command.words.size(); ++k) words.push_back(command.words[k].text);
      cwd = cd_target(words, cwd);
    } else {
      const std::size_t first = command.program;
      follow(std::move(command.words), first, dialect, cwd, depth, out);
    }
  }
  for (const std::string& inner : read.substitutions) follow_script(inner, dialect, cwd, depth + 1, out);
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CommandLineNames command_line_names(std::string_view line) {
  CommandLineNames out;
  std::vector<command_line::Word> words;
  for (std::string& word : split_words(line)) words.push_back(command_line::Word::bare(std::move(word)));
  if (!words.empty()) follow(std::move(words), 0, command_line::kPosix, {}, 0, out);
  return out;
}

std::vector<std::string> command_line_programs(std::string_view command_line) {
  return command_line_names(command_line).programs;
}

std::vector<std::filesystem::path> default_handler_programs() {
  std::vector<std::filesystem::path> programs;
  const char* home = std::getenv("HOME");
  const auto in_home = [home](std::string word) {
    if ((word == "~" || word.starts_with("~/")) && home && home[0] == '/') word = std::string(home) + word.substr(1);
    return word;
  };
  const auto resolve = [&](std::string word) -> std::filesystem::path {
    word = in_home(std::move(word));
    if (word.starts_with("/")) return std::filesystem::path(word).lexically_normal();
    if (word.find('/') != std::string::npos) return {};
    std::filesystem::path found;
    if (gchar* on_path = g_find_program_in_path(word.c_str())) {
      found = on_path;
      g_free(on_path);
    }
    return found;
  };
  const auto add = [&](std::filesystem::path found) {
    if (!found.empty() && std::find(programs.begin(), programs.end(), found) == programs.end())
      programs.push_back(std::move(found));
  };
  const auto add_handler = [&](GAppInfo* info) {
    if (info == nullptr) return;
    CommandLineNames names;
    if (const char* line = g_app_info_get_commandline(info); line && *line)
      names = command_line_names(line);
    else if (const char* exe = g_app_info_get_executable(info); exe && *exe)
      names.programs.emplace_back(exe);
    for (auto& word : names.programs) add(resolve(std::move(word)));
    // A file named on the line counts where it is one: a folder it names
    // (where a command runs, a profile) is no program.
    for (auto& word : names.files) {
      const std::string file = in_home(std::move(word));
      if (file.starts_with("/") && is_regular_file(file)) add(std::filesystem::path(file).lexically_normal());
    }
    g_object_unref(info);
  };
  for (const char* scheme : kSchemes) add_handler(g_app_info_get_default_for_uri_scheme(scheme));
  add_handler(g_app_info_get_default_for_type(kFolderType, FALSE));
  return programs;
}

}  // namespace dovize::platform
