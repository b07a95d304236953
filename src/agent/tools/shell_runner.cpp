#include "agent/tools/shell_runner.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/env_sanitizer.hpp"
#include "agent/path_utils.hpp"
#include "agent/tools/plan.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "platform/child_process.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

constexpr std::array<std::string_view, 23> kDenylist = {
    "rm",     "dd",       "mkfs", "shred", "fdisk",   "parted", "sudo",  "su", "doas",  "runas",  "shutdown", "halt",
    "reboot", "poweroff", "init", "pkill", "killall", "del",    "erase", "rd", "rmdir", "format", "diskpart"};

constexpr std::array<std::string_view, 5> kUnlockChinese = {"命令", "终端", "脚本", "运行", "执行"};
constexpr std::array<std::string_view, 20> kUnlockWords = {
    "zsh",  "run",  "git",   "npm",   "pip",    "bash",   "pnpm",   "yarn",    "brew",    "node",
    "curl", "make", "shell", "cargo", "script", "python", "docker", "command", "execute", "terminal"};

// Programs that run the program named after them (past their options).
constexpr std::array<std::string_view, 8> kWrappers = {"env",  "command", "exec",  "nohup",
                                                       "nice", "time",    "xargs", "busybox"};
constexpr std::array<std::string_view, 4> kShells = {"sh", "bash", "dash", "zsh"};
constexpr int kNestingDepth = 3;

const std::string kBackgroundText = "Background processes (ending with &) are not allowed";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lower_slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return unicode::to_lower(out);
}

// The command as the data check reads it: "\ " a blank, other backslashes
// slashes, lower case.
std::string normalise_for_data_check(std::string_view command) {
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '\\' && i + 1 < command.size() && command[i + 1] == ' ') {
      out += ' ';
      ++i;
    } else {
      out += command[i] == '\\' ? '/' : command[i];
    }
  }
  return unicode::to_lower(out);
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool touches_app_data(std::string_view command, const ShellGuard& guard) {
  const std::string normal = normalise_for_data_check(command);
  std::vector<std::string> folders{lower_slashes(guard.data_dir.native())};
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(guard.data_dir, ec);
  if (!ec) folders.push_back(lower_slashes(canonical.native()));
  std::vector<std::string> roots;
  for (const auto& folder : folders) {
    roots.push_back(folder);
    if (!guard.home) continue;
    for (const fs::path& home : {*guard.home, fs::weakly_canonical(*guard.home, ec)}) {
      std::string h = trim_slashes(lower_slashes(home.native()));
      if (h.empty() || !folder.starts_with(h + "/")) continue;
      std::string rest = folder.substr(h.size());
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      if (rest.empty()) continue;
      roots.push_back("~/" + rest);
      roots.push_back("$home/" + rest);
      roots.push_back(rest);
    }
  }
  // Everything in the data folder is the application's: the settings hold
  // every key, the history every dictation.
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    std::string r = trim_slashes(root);
    return !r.empty() && normal.find(r + "/") != std::string::npos;
  });
}

// Shell words with quotes and backslashes taken away.
std::vector<std::string> shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_ascii_space(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
    } else if (c == '\'') {
      std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) end = text.size();
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size() &&
            std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos)
          ++i;
        word += text[i++];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool is_assignment(std::string_view word) {
  return word.find('=') != std::string_view::npos && !word.empty() &&
         ((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z') || word[0] == '_');
}

bool denied(std::string_view program) {
  for (auto name : kDenylist) {
    if (program == name) return true;
    if (program.size() > name.size() && program.starts_with(name) && program[name.size()] == '.') return true;
  }
  return false;
}

// A single "&": not part of "&&", ">&", "&>" or "<&".
bool has_background_marker(std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '&') continue;
    bool before = i > 0 && (part[i - 1] == '&' || part[i - 1] == '>' || part[i - 1] == '<');
    bool after = i + 1 < part.size() && (part[i + 1] == '&' || part[i + 1] == '>');
    if (!before && !after) return true;
    if (i + 1 < part.size() && part[i + 1] == '&') ++i;
  }
  return false;
}

struct Verdict {
  std::optional<std::string> denied_word;
  // A program word built from a variable: what it runs is known only when it runs.
  std::optional<std::string> expanded_program;
  // A program word that is a pattern: what it runs is the file it matches.
  std::optional<std::string> pattern_program;
  bool background = false;
  explicit operator bool() const { return denied_word || expanded_program || pattern_program || background; }
};

// A word the shell turns into file names (*, ?, [...]), or into several
// words (a brace list, in the shells that have one).
bool is_pattern_word(std::string_view word) {
  if (word == "[" || word == "[[") return false;  // the test command
  if (word.ends_with(')')) return false;          // a case label ("a*) ...")
  if (word.find_first_of("*?[") != std::string_view::npos) return true;
  const std::size_t close = word.find('}');
  return close != std::string_view::npos && (word.substr(0, close).find(',') != std::string_view::npos ||
                                             word.substr(0, close).find("..") != std::string_view::npos);
}

Verdict check_command_text(std::string_view command, int depth);

// Whether a part's program word is checked for a pattern: not where the
// part begins inside quotes (the command text is cut at every ";" and "|",
// quoted or not, and a quoted piece of a script is no program word).
enum class PatternCheck { on, off };

// Which bytes of the text lie inside quotes or follow a backslash.
std::vector<bool> quoted_bytes(std::string_view text) {
  std::vector<bool> quoted(text.size(), false);
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == 0 && c == '\\' && i + 1 < text.size()) {
      quoted[++i] = true;
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote == '"' && c == '\\' && i + 1 < text.size()) {
      quoted[i] = true;
      quoted[++i] = true;
    } else {
      quoted[i] = quote != 0;
    }
  }
  return quoted;
}

// The program a list of words starts, looked through wrappers and nested shells.
Verdict check_words(std::vector<std::string> words, int depth, PatternCheck patterns) {
  std::size_t i = 0;
  while (i < words.size() && is_assignment(words[i])) ++i;
  for (;;) {
    // "(", "{" and "!" open a group or negate; they may stand alone.
    while (i < words.size()) {
      std::string& w = words[i];
      std::size_t strip = w.find_first_not_of("({!");
      w.erase(0, strip == std::string::npos ? w.size() : strip);
      if (!w.empty()) break;
      ++i;
    }
    if (i >= words.size()) return {};
    std::string program = words[i];
    if (program.find('$') != std::string::npos) return {std::nullopt, program, std::nullopt, false};
    if (patterns == PatternCheck::on && is_pattern_word(program)) return {std::nullopt, std::nullopt, program, false};
    if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
    if (denied(program)) return {program, std::nullopt, std::nullopt, false};
    ++i;
    if (one_of(kWrappers, program)) {
      // Options, and for env its assignments; options that take a value skip it too.
      while (i < words.size() && (words[i].starts_with('-') || (program == "env" && is_assignment(words[i])))) {
        const std::string& opt = words[i];
        if (program == "env" && (opt == "-S" || opt == "--split-string") && i + 1 < words.size()) {
          if (depth < kNestingDepth)
            if (auto v = check_command_text(words[i + 1], depth + 1)) return v;
          i += 2;
          continue;
        }
        bool takes_value = (program == "env" && (opt == "-u" || opt == "-C")) || (program == "nice" && opt == "-n") ||
                           (program == "xargs" && opt.size() == 2 &&
                            std::string_view("IndLPsEa").find(opt[1]) != std::string_view::npos);
        i += takes_value ? 2 : 1;
      }
      continue;
    }
    if (one_of(kShells, program)) {
      for (; i < words.size(); ++i) {
        const std::string& opt = words[i];
        if (!opt.starts_with('-')) break;
        if (opt.find('c') != std::string::npos && !opt.starts_with("--") && i + 1 < words.size()) {
          if (depth < kNestingDepth)
            if (auto v = check_command_text(words[i + 1], depth + 1)) return v;
          break;
        }
      }
      return {};
    }
    if (program == "eval") {
      std::string joined;
      for (; i < words.size(); ++i) joined += (joined.empty() ? "" : " ") + words[i];
      if (depth < kNestingDepth) return check_command_text(joined, depth + 1);
      return {};
    }
    return {};
  }
}

Verdict check_command_text(std::string_view command, int depth) {
  const std::vector<bool> quoted = quoted_bytes(command);
  std::string text(command);
  // Two separators for the two bytes, so that places in the text stay places in the command.
  for (std::string_view op : {"&&", "||"})
    for (std::size_t at; (at = text.find(op)) != std::string::npos;) text.replace(at, 2, 2, '\0');
  for (char& c : text)
    if (c == '\n' || c == ';' || c == '|') c = '\0';
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part = unicode::trim(std::string_view(text).substr(start, end - start));
    if (has_background_marker(part)) return {std::nullopt, std::nullopt, std::nullopt, true};
    // The words of each side of a redirection stay together; the program is the first.
    const PatternCheck patterns = start > 0 && quoted[start - 1] ? PatternCheck::off : PatternCheck::on;
    if (auto v = check_words(shell_words(part), depth, patterns)) return v;
    start = end + 1;
  }
  return {};
}

}  // namespace

bool shell_unlocked_by(std::string_view user_command) {
  return mentions_any(user_command, kUnlockChinese, kUnlockWords);
}

std::optional<std::string> shell_refusal(std::string_view command, const ShellGuard& guard) {
  if (touches_app_data(command, guard))
    return "Command blocked: it touches protected app data. Use the dedicated tools instead: read_file / write_file / "
           "edit_file.";
  if (guard.host_lock && !guard.voice_skill_read && !shell_unlocked_by(guard.user_command))
    return "Shell is locked for this run: the user's command did not explicitly ask to run a command, and no enabled "
           "skill instructed it. Do not retry. If the task truly needs a command, tell the user via "
           "respond(mode=\"notify\") to say so explicitly (e.g. \"run ls\").";
  const std::string shown = truncate_str(command, 80);
  if (command.find('`') != std::string_view::npos || command.find("$(") != std::string_view::npos ||
      command.find("${") != std::string_view::npos)
    return "Command blocked: contains shell injection patterns (subshell operators). Command: '" + shown + "'";
  Verdict verdict = check_command_text(command, 0);
  if (verdict.denied_word)
    return "Command blocked: '" + *verdict.denied_word +
           "' is in the denylist (dangerous system operations). Command: '" + shown + "'";
  if (verdict.expanded_program)
    return "Command blocked: the program name '" + *verdict.expanded_program +
           "' comes from a variable, so the denylist cannot check it. Write the program's name out. Command: '" +
           shown + "'";
  if (verdict.pattern_program)
    return "Command blocked: the program name '" + *verdict.pattern_program +
           "' is a pattern (*, ?, [...] or a brace list), so the denylist cannot check what it runs. Write the "
           "program's name out. Command: '" +
           shown + "'";
  if (auto name = find_dangerous_env_assignment(command))
    return "Command blocked: leading env var '" + *name +
           "' is in the blocklist. If you need to customize the environment, write a short script file that sets "
           "the var internally and run that. Command: '" +
           shown + "'";
  if (verdict.background || unicode::trim(command).ends_with('&')) return kBackgroundText;
  return std::nullopt;
}

ToolResult shell_tool_result(std::string_view command, std::string_view text, std::string_view refusal_note) {
  ToolResult result;
  result.title = "$ " + truncate_str(command, 50);
  if (text.size() > kShellOutputLimit) {
    result.output = std::string(utf8_prefix(text, kShellOutputLimit)) + "\n\n(Output truncated at " +
                    std::to_string(kShellOutputLimit) + " chars)";
    result.truncated = true;
  } else {
    result.output = std::string(text);
  }
  if (!refusal_note.empty()) result.output += (result.output.empty() ? "" : "\n") + std::string(refusal_note);
  result.preview = first_lines(result.output, 10);
  return result;
}

}  // namespace dovize::agent
