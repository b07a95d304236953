// A command line read as a shell reads it, without running or expanding
// anything: its words (quotes, backslashes and $'...' taken away, what
// came from quotes marked), its simple commands and the operators between
// them, its redirections, here-documents and substitutions; and the
// programs a command starts, followed through the programs that run the
// program named after them (env, nice, ionice, nohup, setsid, taskset,
// chrt, stdbuf, timeout, xargs, busybox and the shells' own exec, command,
// builtin, time, coproc, noglob, nocorrect and eval), into the shells' -c
// scripts and to the script an interpreter is given. One list of those programs serves every reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::command_line {

// What a shell's own syntax adds to POSIX's.
struct Dialect {
  bool ansi_quotes = false;   // $'...' with C escapes, $"..." as "..."
  bool and_redirect = false;  // &> and &>> send both streams; elsewhere "&>" is "&" then ">"
  bool equals_path = false;   // a leading =name is the path of the program name
};
inline constexpr Dialect kPosix{};                   // sh, dash
inline constexpr Dialect kBash{true, true, false};   // bash, mksh
inline constexpr Dialect kKorn{true, false, false};  // ksh
inline constexpr Dialect kZsh{true, true, true};     // zsh

// Scripts inside scripts (a shell's -c, eval, a substitution) are read
// this deep; a reader that must not miss a program refuses what is deeper.
inline constexpr int kScriptDepth = 8;

// One word as the program receives it.
struct Word {
  std::string text;           // quotes and backslashes taken away; an expansion ($x, ${x}, $(...)) as written
  std::vector<bool> literal;  // per byte of text: it came from quotes, a backslash or an expansion
  bool expansion = false;     // it holds an expansion outside single quotes: its value is known only when it runs

  // A word with no quotes in it (one read by another reader).
  static Word bare(std::string text);
  // A bare *, ? or [...] (a file-name pattern) or a bare brace list ({a,b}, {1..3}).
  bool is_pattern() const;
  // Whether it is written `bare` with no quote in it.
  bool is(std::string_view bare) const;
};

// What ends a simple command.
enum class Ending {
  end,  // the end of the text
  newline,
  semicolon,    // ;
  background,   // a lone & (and, where the dialect has no &>, the & of "&>")
  and_if,       // &&
  or_if,        // ||
  pipe,         // | and |&
  case_break,   // ;; ;& ;;&
  open_paren,   // (
  close_paren,  // )
};

struct Command {
  std::vector<Word> words;       // its words, the redirections and their targets left out
  std::vector<Word> redirected;  // the targets of its redirections (files, descriptors, here-document words)
  // The index in `words` of its program word, past the reserved words that
  // lead a command (if, then, while, do, !, { ...); words.size() where it
  // starts no program: a case label, the head of a for, select or case,
  // [[ ... ]], a closing word (fi, done, esac, }) or assignments alone.
  std::size_t program = 0;
  Ending ending = Ending::end;
  // Ended by the "&" of "&>" in a dialect without &>: in the background,
  // and the ">" redirects nothing of it.
  bool ampersand_of_redirect = false;
  bool has_program() const { return program < words.size(); }
};

struct Script {
  std::vector<Command> commands;
  // The text of every command substitution ($(...), `...`), a script of its own.
  std::vector<std::string> substitutions;
  bool closed = true;  // every quote, substitution and here-document is closed
};

// A script's commands, as a shell of `dialect` reads them.
Script read_script(std::string_view text, const Dialect& dialect = kPosix);

// The words of a text split at blanks and new lines only, quotes and
// backslashes honoured (as env -S splits its string).
std::vector<Word> read_words(std::string_view text);

// NAME=value (or NAME+=value) written bare up to its "=".
bool is_assignment(const Word& word);

// What follows the last "/" of a program word.
std::string_view base_name(std::string_view word);

// The dialect of a shell by its program name (sh, bash, dash, zsh, ksh,
// mksh), or nothing for any other program.
std::optional<Dialect> shell_dialect(std::string_view name);

// One word of a command that names what runs.
struct Step {
  std::size_t word = 0;  // its index in the command's words
  bool builtin = false;  // a word of the shell's own (exec, command, time, eval ...): no program file
};

// What one command runs, as its words say.
struct Followed {
  // Each wrapper and then the program it runs, in order; the last one is
  // a program that runs no other (or whose next word could not be told).
  std::vector<Step> programs;
  // The script it runs: a shell's -c script, or eval's words joined, and
  // the dialect it is read in (nothing: the command's own, for eval).
  std::optional<std::string> script;
  std::optional<Dialect> script_dialect;
  std::optional<std::size_t> script_word;  // the word of a -c script
  std::optional<std::size_t> script_file;  // the file a shell or an interpreter is given
};

// Follows `words` from `first` (the program word, or assignments before
// it). env -S splits its string into the words in its place.
Followed follow(std::vector<Word>& words, std::size_t first = 0);

}  // namespace dovize::command_line
