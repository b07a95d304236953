/*
 * Decides from the text alone, before a command runs, whether the shell tool may take it, and
 * shapes the answer afterwards. shell_refusal tries its rules in a fixed order and returns the
 * text of the first one broken. The data and denylist checks each look twice: the folder under
 * several spellings, the programs once through the parsed script and once through plain cuts of
 * the text. check_script calls itself on inner scripts and gathers its findings in one Verdict,
 * which shell_refusal then turns into a refusal. Apart from the shell's dialect, found once,
 * nothing is kept between calls.
 */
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
#include "core/command_line.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "platform/child_process.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

// The size must equal the number of names: a slot left over would be an empty name, and denied()
// would match that with an empty program or one that starts with a dot.
constexpr std::array<std::string_view, 23> kDenylist = {
    "rm",     "dd",       "mkfs", "shred", "fdisk",   "parted", "sudo",  "su", "doas",  "runas",  "shutdown", "halt",
    "reboot", "poweroff", "init", "pkill", "killall", "del",    "erase", "rd", "rmdir", "format", "diskpart"};

constexpr std::array<std::string_view, 5> kUnlockChinese = {"命令", "终端", "脚本", "运行", "执行"};
constexpr std::array<std::string_view, 20> kUnlockWords = {
    "zsh",  "run",  "git",   "npm",   "pip",    "bash",   "pnpm",   "yarn",    "brew",    "node",
    "curl", "make", "shell", "cargo", "script", "python", "docker", "command", "execute", "terminal"};

const std::string kBackgroundText = "Background processes (ending with &) are not allowed";

// Written out because std::isspace follows the locale and is undefined for negative values, which
// the bytes of UTF-8 text can be where char is signed.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Folds a folder as normalise_for_data_check folds case and backslashes in the command; the two
// must agree, or the substring search misses.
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

// A path of slashes alone comes back empty, so callers test for that before they build on the
// result.
std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Looks for the data folder as a substring of the folded command, under each spelling gathered in
// roots. With data in /home/ann/.config/app and home /home/ann, these are the full path,
// "~/.config/app", "$home/.config/app" and ".config/app".
bool touches_app_data(std::string_view command, const ShellGuard& guard) {
  const std::string normal = normalise_for_data_check(command);
  std::vector<std::string> folders{lower_slashes(guard.data_dir.native())};
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(guard.data_dir, ec);
  // A data folder reached through a symbolic link has two spellings, and a command may use either.
  // When resolving fails, the configured one still counts.
  if (!ec) folders.push_back(lower_slashes(canonical.native()));
  std::vector<std::string> roots;
  for (const auto& folder : folders) {
    roots.push_back(folder);
    if (!guard.home) continue;
    for (const fs::path& home : {*guard.home, fs::weakly_canonical(*guard.home, ec)}) {
      std::string h = trim_slashes(lower_slashes(home.native()));
      // The added slash keeps /home/ann from claiming /home/anna/x. A home that is empty or "/" is
      // trimmed to nothing and gives no short forms.
      if (h.empty() || !folder.starts_with(h + "/")) continue;
      std::string rest = folder.substr(h.size());
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      if (rest.empty()) continue;
      roots.push_back("~/" + rest);
      // Lower case because the command was lowered too: "$HOME/" reads "$home/" by now.
      roots.push_back("$home/" + rest);
      // The bare form serves commands that start in the home folder. It matches inside longer
      // paths as well, such as a copy under /backup/.config/app/.
      roots.push_back(rest);
    }
  }
  // Everything in the data folder is the application's: the settings hold
  // every key, the history every dictation.
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    std::string r = trim_slashes(root);
    // An empty root would leave "/" as the needle and block any command with a slash in it. The
    // slash after the root keeps ".config/app" from matching ".config/app2/".
    return !r.empty() && normal.find(r + "/") != std::string::npos;
  });
}

bool denied(std::string_view program) {
  for (auto name : kDenylist) {
    if (program == name) return true;
    // A listed name with a suffix counts too: "mkfs.ext4" is caught by "mkfs". "rmdir" is not
    // caught by "rm", as its next character is no dot, so it has its own entry. The size test
    // comes first to keep the index in range.
    if (program.size() > name.size() && program.starts_with(name) && program[name.size()] == '.') return true;
  }
  return false;
}

// The denylist over the command cut at "&&", "||", new lines, ";" and "|"
// wherever they stand, inside quotes too: each part's first word past its
// NAME=value words, what follows its last "/". Words here are runs of
// non-blanks as written, quotes and all; the reader below finds the
// programs that really run.
std::optional<std::string> denied_in_parts(std::string_view command) {
  std::string text(command);
  // Each pair shrinks to a single NUL, the mark the other separators get below. A lone "&" stays,
  // so "2>&1" is not cut apart.
  for (std::string_view op : {"&&", "||"})
    for (std::size_t at; (at = text.find(op)) != std::string::npos;) text.replace(at, 2, 1, '\0');
  for (char& c : text)
    if (c == '\n' || c == ';' || c == '|') c = '\0';
  std::size_t start = 0;
  // With no NUL left, end is the text's size and start goes one past it, which ends the loop.
  // Empty parts, as after the last ";" in "ls;", just yield no word.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    const std::string_view part = std::string_view(text).substr(start, end - start);
    start = end + 1;
    std::size_t at = 0;
    for (;;) {
      while (at < part.size() && is_ascii_space(part[at])) ++at;
      std::size_t stop = at;
      while (stop < part.size() && !is_ascii_space(part[stop])) ++stop;
      const std::string_view word = part.substr(at, stop - at);
      at = stop;
      if (word.empty()) break;
      // In "A=1 /bin/rm x" the first word is skipped and the second gives "rm". A word that starts
      // with a digit, such as "9=x", is taken as the program.
      const bool assignment =
          word.find('=') != std::string_view::npos &&
          ((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z') || word[0] == '_');
      if (assignment) continue;
      const std::string_view name = command_line::base_name(word);
      // Copied out, since name may view the local text, which ends with this call.
      if (denied(name)) return std::string(name);
      break;
    }
  }
  return std::nullopt;
}

// What the reader finds in the programs a command runs, first of each.
struct Verdict {
  std::optional<std::string> denied_word;
  // A program word built from a variable: what it runs is known only when it runs.
  std::optional<std::string> expanded_program;
  // A program word that is a pattern: what it runs is the file it matches.
  std::optional<std::string> pattern_program;
  bool background = false;
  bool ampersand_of_redirect = false;  // the background "&" was written as the start of "&>"
  bool too_deep = false;               // scripts inside scripts past what is read
};

// Later finds are dropped, so the refusal names the first one met, also across nested scripts that
// share the Verdict.
void keep_first(std::optional<std::string>& slot, std::string_view value) {
  if (!slot) slot = std::string(value);
}

// The dialect of the /bin/sh that runs commands.
const command_line::Dialect& system_shell_dialect() {
  // Resolved once per process, through symbolic links: the name of the file that /bin/sh leads to
  // picks the dialect. POSIX is the fallback when the path cannot be resolved or the name is not
  // known.
  static const command_line::Dialect dialect = [] {
    std::error_code ec;
    const fs::path real = fs::canonical("/bin/sh", ec);
    return ec ? command_line::kPosix
              : command_line::shell_dialect(real.filename().string()).value_or(command_line::kPosix);
  }();
  return dialect;
}

// Every command of the script, through the programs that run others, into
// the shells' -c scripts and eval's words.
void check_script(std::string_view text, const command_line::Dialect& dialect, int depth, Verdict& v) {
  // The command itself is depth 0, so scripts down to depth kScriptDepth are read. Anything deeper
  // is only flagged, which bounds the recursion and still gets the command refused.
  if (depth > command_line::kScriptDepth) {
    v.too_deep = true;
    return;
  }
  command_line::Script script = command_line::read_script(text, dialect);
  for (command_line::Command& c : script.commands) {
    if (c.ending == command_line::Ending::background) {
      v.background = true;
      // Kept once set, so a later plain "&" does not wipe out the more exact message.
      v.ampersand_of_redirect = v.ampersand_of_redirect || c.ampersand_of_redirect;
    }
    // Comes after the background test, so that a command without a program still counts as one
    // sent to the background.
    if (!c.has_program()) continue;
    const command_line::Followed followed = command_line::follow(c.words, c.program);
    for (const command_line::Step& step : followed.programs) {
      const command_line::Word& w = c.words[step.word];
      if (w.expansion) {
        keep_first(v.expanded_program, w.text);
        // The programs after this one need no look: an expanded program word has the whole command
        // refused anyway. The same goes for a pattern below.
        break;
      }
      if (w.is_pattern()) {
        keep_first(v.pattern_program, w.text);
        break;
      }
      if (const std::string_view name = command_line::base_name(w.text); denied(name)) keep_first(v.denied_word, name);
    }
    // Read even when the loop above stopped early. A script with no dialect of its own is read in
    // that of the script around it.
    if (followed.script) check_script(*followed.script, followed.script_dialect.value_or(dialect), depth + 1, v);
  }
  for (const std::string& inner : script.substitutions) check_script(inner, dialect, depth + 1, v);
}

}  // namespace

bool shell_unlocked_by(std::string_view user_command) {
  return mentions_any(user_command, kUnlockChinese, kUnlockWords);
}

// The order decides which reason the model is told when several rules are broken.
std::optional<std::string> shell_refusal(std::string_view command, const ShellGuard& guard) {
  if (touches_app_data(command, guard))
    return "Command blocked: it touches protected app data. Use the dedicated tools instead: read_file / write_file / "
           "edit_file.";
  if (guard.host_lock && !guard.voice_skill_read && !shell_unlocked_by(guard.user_command))
    return "Shell is locked for this run: the user's command did not explicitly ask to run a command, and no enabled "
           "skill instructed it. Do not retry. If the task truly needs a command, tell the user via "
           "respond(mode=\"notify\") to say so explicitly (e.g. \"run ls\").";
  const std::string shown = truncate_str(command, 80);
  // A search of the raw text that takes no account of quotes: "$(" inside single quotes is refused
  // too. A plain "$NAME" passes here and is left to the check of program words.
  if (command.find('`') != std::string_view::npos || command.find("$(") != std::string_view::npos ||
      command.find("${") != std::string_view::npos)
    return "Command blocked: contains shell injection patterns (subshell operators). Command: '" + shown + "'";
  Verdict verdict;
  check_script(command, system_shell_dialect(), 0, verdict);
  // Only when the parsed reading found nothing. It adds words inside quotes: in echo "a; rm b" the
  // second part starts with rm.
  if (!verdict.denied_word) verdict.denied_word = denied_in_parts(command);
  if (verdict.denied_word)
    return "Command blocked: '" + *verdict.denied_word +
           "' is in the denylist (dangerous system operations). Command: '" + shown + "'";
  if (verdict.too_deep)
    return "Command blocked: it runs scripts inside scripts (sh -c, eval) more than " +
           std::to_string(command_line::kScriptDepth) +
           " deep, so the denylist cannot check them. Run the inner command directly. Command: '" + shown + "'";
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
  // Must stand before the next test: this flag is set only along with background, whose general
  // text would otherwise hide the advice on "&>".
  if (verdict.ampersand_of_redirect)
    return "Background processes are not allowed, and the shell reads '&>' as '&' (run in the background) followed by "
           "'>'. Write '>file 2>&1' to send both streams to a file.";
  // The trimmed ending is tested as well, whatever the reader made of it, so a command that ends
  // in an escaped "\&" is refused too.
  if (verdict.background || unicode::trim(command).ends_with('&')) return kBackgroundText;
  return std::nullopt;
}

ToolResult shell_tool_result(std::string_view command, std::string_view text) {
  ToolResult result;
  result.title = "$ " + truncate_str(command, 50);
  // Counts bytes: a text of exactly 10000 is kept whole. The note is added after the cut, so the
  // output may end up longer than the limit.
  if (text.size() > kShellOutputLimit) {
    result.output = std::string(utf8_prefix(text, kShellOutputLimit)) + "\n\n(Output truncated at " +
                    std::to_string(kShellOutputLimit) + " chars)";
    result.truncated = true;
  } else {
    result.output = std::string(text);
  }
  result.preview = first_lines(result.output, 10);
  return result;
}

}  // namespace dovize::agent
