#include "platform/default_handlers.hpp"

#include <algorithm>
#include <cstdlib>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <sys/stat.h>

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

// The commands of a shell script, each as its words: quotes and
// backslashes are honoured, and ; & | ( ) ` and new lines end a command.
// Nothing is expanded; a comment is left out.
std::vector<std::vector<std::string>> script_commands(std::string_view script) {
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool in_word = false;
  const auto end_word = [&] {
    if (in_word) commands.back().push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  const auto end_command = [&] {
    end_word();
    if (!commands.back().empty()) commands.emplace_back();
  };
  const std::size_t n = script.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = script[i];
    if (c == '\'') {
      in_word = true;
      const std::size_t close = std::min(script.find('\'', i + 1), n);
      word.append(script.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      in_word = true;
      for (++i; i < n && script[i] != '"'; ++i) {
        if (script[i] == '\\' && i + 1 < n && std::string_view("\"\\$`").find(script[i + 1]) != std::string_view::npos)
          ++i;
        word += script[i];
      }
    } else if (c == '\\') {
      in_word = true;
      if (i + 1 < n && script[i + 1] != '\n') word += script[i + 1];
      ++i;
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else if (std::string_view(";&|()`\n").find(c) != std::string_view::npos) {
      end_command();
    } else if (c == '#' && !in_word) {
      while (i + 1 < n && script[i + 1] != '\n') ++i;
    } else {
      in_word = true;
      word += c;
    }
  }
  end_command();
  commands.pop_back();
  return commands;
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

// The shell's words that start no program of their own.
bool is_reserved_word(const std::string& word) {
  static constexpr std::string_view kWords[] = {"if",  "then", "else", "elif", "fi", "do", "done", "while", "until",
                                                "for", "case", "esac", "{",    "}",  "!",  "[[",   "time"};
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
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
  if (w.starts_with("-") || is_assignment(w)) {
    const auto eq = w.find('=');
    if (eq == std::string::npos) return {};
    w = w.substr(eq + 1);
  }
  w = relative_to(home_form(std::move(w)), cwd);
  return w.starts_with("/") || w.starts_with("~/") ? w : std::string();
}

// How a program takes its options: the letters (after one dash) and long
// options (space-separated) that take the next word as their argument, the
// letters and long options after which no script or program follows (code
// given inline, a module by name), and how many words follow the options
// before the program (`max_words`, each only when `word_is` says so).
struct OptionRules {
  std::string_view name;   // the program's name, or its start when `versioned`
  bool versioned = false;  // python3, python3.11, perl5.36 ...
  std::string_view with_argument;
  std::string_view long_with_argument;
  std::string_view ends;
  std::string_view long_ends;
  std::size_t max_words = 0;
  bool (*word_is)(const std::string&) = nullptr;
  bool interpreter = false;  // what follows is a script, not a program on PATH
};

bool any_word(const std::string&) { return true; }
bool all_digits(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view kNodeWithArgument = "--require --import --loader --experimental-loader --conditions --title";
constexpr std::string_view kNodeEnds = "--eval --print --interactive";

const OptionRules kPrefixes[] = {
    {"nice", false, "n", "--adjustment", "", ""},
    {"ionice", false, "cnpPu", "--class --classdata --pid --pgid --uid", "", ""},
    {"nohup", false, "", "", "", ""},
    {"setsid", false, "", "", "", ""},
    // The mask, or with -c the list of processors.
    {"taskset", false, "", "", "", "", 1, any_word},
    // The priority, where one is given.
    {"chrt", false, "TPD", "--sched-runtime --sched-period --sched-deadline", "", "", 1, all_digits},
    {"python", true, "WX", "--check-hash-based-pycs", "cm", "", 0, nullptr, true},
    {"node", false, "rC", kNodeWithArgument, "epi", kNodeEnds, 0, nullptr, true},
    {"nodejs", false, "rC", kNodeWithArgument, "epi", kNodeEnds, 0, nullptr, true},
    {"perl", true, "I", "", "eE", "", 0, nullptr, true},
    {"ruby", true, "IrCE", "", "e", "", 0, nullptr, true},
};

const OptionRules* rules_for(const std::string& name) {
  for (const auto& rules : kPrefixes) {
    if (name == rules.name) return &rules;
    if (rules.versioned && name.starts_with(rules.name) &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(rules.name.size()), name.end(),
                    [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
      return &rules;
  }
  return nullptr;
}

// The index of the word the program of `rules` runs, past its options and
// the words before it; nothing where none follows.
std::optional<std::size_t> past_options(const OptionRules& rules, const std::vector<std::string>& words,
                                        std::size_t i) {
  // Whether the space-separated `list` holds `w`.
  const auto has = [](std::string_view list, std::string_view w) {
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t end = std::min(list.find(' ', at), list.size());
      if (list.substr(at, end - at) == w) return true;
      at = end + 1;
    }
    return false;
  };
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w == "-" || !w.starts_with("-")) break;
    if (w.starts_with("--")) {
      const std::string_view name = std::string_view(w).substr(0, w.find('='));
      if (has(rules.long_ends, name)) return std::nullopt;
      if (has(rules.long_with_argument, name) && name.size() == w.size()) ++i;
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (rules.ends.find(w[k]) != std::string_view::npos) return std::nullopt;
      if (rules.with_argument.find(w[k]) != std::string_view::npos) {
        if (k + 1 == w.size()) ++i;
        break;
      }
    }
  }
  for (std::size_t taken = 0; taken < rules.max_words && i < words.size() && rules.word_is(words[i]); ++taken) ++i;
  if (i >= words.size() || words[i] == "-") return std::nullopt;
  return i;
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

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

void follow_script(std::string_view script, std::string cwd, int depth, CommandLineNames& out);

// The names of one command, `words`, run in `cwd` (empty where unknown).
void follow(std::vector<std::string> words, const std::string& cwd, int depth, CommandLineNames& out) {
  std::size_t i = 0;
  while (i < words.size() && (words[i] == "exec" || is_assignment(words[i]) || is_reserved_word(words[i]))) ++i;
  // The word that holds a -c script, read as its own commands.
  std::size_t script_at = words.size();
  for (; depth < kWrapperDepth && i < words.size(); ++depth) {
    const std::string program = relative_to(home_form(words[i]), cwd);
    add_once(out.programs, program);
    const std::string name = base_name(program);
    if (name == "env") {
      i = past_env(words, i + 1);
      continue;
    }
    if (is_shell(name)) {
      // The script of -c (an option word holding c), else the file it is
      // given.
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
      if (script) {
        script_at = j;
        follow_script(words[j], cwd, depth + 1, out);
      } else {
        add_once(out.programs, relative_to(home_form(words[j]), cwd));
      }
      break;
    }
    const OptionRules* rules = rules_for(name);
    if (rules == nullptr) break;
    const auto next = past_options(*rules, words, i + 1);
    if (!next) break;
    i = *next;
    if (rules->interpreter) {
      add_once(out.programs, relative_to(home_form(words[i]), cwd));
      break;
    }
  }
  for (std::size_t k = 0; k < words.size(); ++k)
    if (k != script_at)
      if (std::string file = named_file(words[k], cwd); !file.empty()) add_once(out.files, std::move(file));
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

void follow_script(std::string_view script, std::string cwd, int depth, CommandLineNames& out) {
  if (depth >= kWrapperDepth) return;
  for (auto& command : script_commands(script)) {
    std::size_t first = 0;
    while (first < command.size() && is_reserved_word(command[first])) ++first;
    if (first < command.size() && command[first] == "cd") {
      cwd =
          cd_target(std::vector<std::string>(command.begin() + static_cast<std::ptrdiff_t>(first), command.end()), cwd);
      continue;
    }
    follow(std::move(command), cwd, depth, out);
  }
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CommandLineNames command_line_names(std::string_view command_line) {
  CommandLineNames out;
  std::vector<std::string> words = split_words(command_line);
  if (!words.empty()) follow(std::move(words), {}, 0, out);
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
