// The programs that run another program or a script, with the options and
// arguments each takes before it, and the walk through them.
#include <algorithm>

#include "core/command_line.hpp"

namespace dovize::command_line {
namespace {

enum class Kind {
  prefix,       // runs the program after its options and arguments
  builtin,      // the same, a word of the shell's own
  env,          // options, NAME=value words and -S, then the program
  eval,         // runs its words as a script
  shell,        // runs its -c script, or the script file it is given
  interpreter,  // runs the script file it is given, unless its options give the code
};

// How a runner takes its options: the letters (after one dash) and long
// options (space-separated) that take the next word as their argument, the
// letters and long options after which no script or program follows (code
// given inline, a module by name), and how many words follow the options
// before the program (`max_words`, each only while `word_is` says so).
struct Runner {
  std::string_view name;  // the program's name, or its start when `versioned`
  Kind kind = Kind::prefix;
  bool versioned = false;  // python3, python3.11, perl5.36 ...
  std::string_view with_argument = {};
  std::string_view long_with_argument = {};
  std::string_view ends = {};
  std::string_view long_ends = {};
  std::size_t max_words = 0;
  bool (*word_is)(const std::string&) = nullptr;
  Dialect dialect = kPosix;  // a shell's
};

bool any_word(const std::string&) { return true; }
bool all_digits(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view kNodeWithArgument = "--require --import --loader --experimental-loader --conditions --title";
constexpr std::string_view kNodeEnds = "--eval --print --interactive";

const Runner kRunners[] = {
    {"env", Kind::env},
    {"nice", Kind::prefix, false, "n", "--adjustment"},
    {"ionice", Kind::prefix, false, "cnpPu", "--class --classdata --pid --pgid --uid"},
    {"nohup", Kind::prefix},
    {"setsid", Kind::prefix},
    // The mask, or with -c the list of processors.
    {"taskset", Kind::prefix, false, "", "", "", "", 1, any_word},
    // The priority, where one is given.
    {"chrt", Kind::prefix, false, "TPD", "--sched-runtime --sched-period --sched-deadline", "", "", 1, all_digits},
    {"stdbuf", Kind::prefix, false, "ioe", "--input --output --error"},
    // The duration.
    {"timeout", Kind::prefix, false, "sk", "--signal --kill-after", "", "", 1, any_word},
    {"xargs", Kind::prefix, false, "IndLPsEa",
     "--arg-file --delimiter --max-args --max-lines --max-procs --max-chars --process-slot-var"},
    {"busybox", Kind::prefix},
    {"exec", Kind::builtin, false, "a"},
    {"command", Kind::builtin},
    {"time", Kind::builtin, false, "fo", "--format --output"},
    {"builtin", Kind::builtin},
    {"coproc", Kind::builtin},
    {"nocorrect", Kind::builtin},
    {"noglob", Kind::builtin},
    {"eval", Kind::eval},
    {"sh", Kind::shell, false, "oO", "--rcfile --init-file", "", "", 0, nullptr, kPosix},
    {"dash", Kind::shell, false, "oO", "--rcfile --init-file", "", "", 0, nullptr, kPosix},
    {"bash", Kind::shell, false, "oO", "--rcfile --init-file", "", "", 0, nullptr, kBash},
    {"zsh", Kind::shell, false, "oO", "--rcfile --init-file", "", "", 0, nullptr, kZsh},
    {"ksh", Kind::shell, false, "oO", "--rcfile --init-file", "", "", 0, nullptr, kKorn},
    {"mksh", Kind::shell, false, "oO", "--rcfile --init-file", "", "", 0, nullptr, kBash},
    {"python", Kind::interpreter, true, "WX", "--check-hash-based-pycs", "cm"},
    {"node", Kind::interpreter, false, "rC", kNodeWithArgument, "epi", kNodeEnds},
    {"nodejs", Kind::interpreter, false, "rC", kNodeWithArgument, "epi", kNodeEnds},
    {"perl", Kind::interpreter, true, "I", "", "eE"},
    {"ruby", Kind::interpreter, true, "IrCE", "", "e"},
};

const Runner* runner_for(std::string_view name) {
  for (const auto& r : kRunners) {
    if (name == r.name) return &r;
    if (r.versioned && name.starts_with(r.name) &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(r.name.size()), name.end(),
                    [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
      return &r;
  }
  return nullptr;
}

// Whether the space-separated `list` holds `w`.
bool has(std::string_view list, std::string_view w) {
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = std::min(list.find(' ', at), list.size());
    if (list.substr(at, end - at) == w) return true;
    at = end + 1;
  }
  return false;
}

// The index of the word the runner runs, past its options and the words
// before it; nothing where none follows.
std::optional<std::size_t> past_options(const Runner& r, const std::vector<Word>& words, std::size_t i) {
  for (; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w == "--") {
      ++i;
      break;
    }
    if (w == "-" || !w.starts_with("-")) break;
    if (w.starts_with("--")) {
      const std::string_view name = std::string_view(w).substr(0, w.find('='));
      if (has(r.long_ends, name)) return std::nullopt;
      if (has(r.long_with_argument, name) && name.size() == w.size()) ++i;
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (r.ends.find(w[k]) != std::string_view::npos) return std::nullopt;
      if (r.with_argument.find(w[k]) != std::string_view::npos) {
        if (k + 1 == w.size()) ++i;
        break;
      }
    }
  }
  for (std::size_t taken = 0; taken < r.max_words && i < words.size() && r.word_is(words[i].text); ++taken) ++i;
  if (i >= words.size() || words[i].text == "-") return std::nullopt;
  return i;
}

// The index of the first word past env's options and assignments; -S
// splits its string into the words that follow.
std::size_t past_env(std::vector<Word>& words, std::size_t i) {
  while (i < words.size()) {
    const std::string& w = words[i].text;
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
        rest = words[next++].text;
      std::vector<Word> split = read_words(rest);
      split.insert(split.end(), std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(next)),
                   std::make_move_iterator(words.end()));
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      words.insert(words.end(), std::make_move_iterator(split.begin()), std::make_move_iterator(split.end()));
    } else if (w.starts_with("-") || w.find('=') != std::string::npos) {
      ++i;
    } else {
      return i;
    }
  }
  return i;
}

// A shell's words past its name: its -c script, else the file it runs.
void past_shell(const Runner& r, const std::vector<Word>& words, std::size_t i, Followed& out) {
  bool script = false;
  bool from_input = false;  // -s: the script comes on standard input
  for (; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w == "-") return;  // the script on standard input
    if (w == "--") {
      ++i;
      break;
    }
    if (!(w.starts_with('-') || w.starts_with('+')) || w.size() < 2) break;
    if (w.starts_with("--")) {
      if (has(r.long_with_argument, w)) ++i;
      continue;
    }
    if (w.find('c') != std::string::npos) script = true;
    if (w.find('s') != std::string::npos) from_input = true;
    if (r.with_argument.find(w.back()) != std::string_view::npos) ++i;  // -o pipefail, +O extglob
  }
  if (i >= words.size() || (from_input && !script)) return;
  if (script) {
    out.script = words[i].text;
    out.script_word = i;
    out.script_dialect = r.dialect;
  } else {
    out.script_file = i;
  }
}

}  // namespace

std::optional<Dialect> shell_dialect(std::string_view name) {
  const Runner* r = runner_for(name);
  if (r == nullptr || r->kind != Kind::shell) return std::nullopt;
  return r->dialect;
}

Followed follow(std::vector<Word>& words, std::size_t first) {
  Followed out;
  std::size_t i = first;
  while (i < words.size() && is_assignment(words[i])) ++i;
  while (i < words.size()) {
    const Runner* r = runner_for(base_name(words[i].text));
    out.programs.push_back({i, r != nullptr && (r->kind == Kind::builtin || r->kind == Kind::eval)});
    if (r == nullptr) break;
    switch (r->kind) {
      case Kind::env:
        i = past_env(words, i + 1);
        continue;
      case Kind::prefix:
      case Kind::builtin: {
        const auto next = past_options(*r, words, i + 1);
        if (!next) return out;
        i = *next;
        continue;
      }
      case Kind::eval: {
        std::string joined;
        for (std::size_t k = i + 1; k < words.size(); ++k) joined += (k > i + 1 ? " " : "") + words[k].text;
        if (i + 1 < words.size()) out.script = std::move(joined);
        return out;
      }
      case Kind::shell:
        past_shell(*r, words, i + 1, out);
        return out;
      case Kind::interpreter:
        if (const auto next = past_options(*r, words, i + 1)) out.script_file = *next;
        return out;
    }
  }
  return out;
}

}  // namespace dovize::command_line
