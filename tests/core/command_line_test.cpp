// A command line read as the shell reads it: words, quotes, operators,
// redirections and here-documents, case labels and reserved words, the
// dialects' differences, and the programs a command runs through the
// programs that run others.
#include "core/command_line.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::command_line {
namespace {

using Texts = std::vector<std::string>;

// Leaves out the quoting and expansion marks of the words, so that lists can be compared as plain
// strings.
Texts texts(const std::vector<Word>& words) {
  Texts out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// Each command as its words, "|" between the program word and what leads
// it, and its ending.
std::string shape(std::string_view text, const Dialect& dialect = kPosix) {
  // Indexed by the numeric value of Ending, so the entries must stay in the order of that enum.
  // The first, empty one stands for a command that ends with the text, and a newline is shown as a
  // backslash and an n to keep shapes on one line.
  static const char* const kEndings[] = {"", "\\n", ";", "&", "&&", "||", "|", ";;", "(", ")"};
  std::string out;
  for (const Command& c : read_script(text, dialect).commands) {
    if (!out.empty()) out += " ";
    out += "[";
    for (std::size_t k = 0; k < c.words.size(); ++k) {
      // A command without a program gets no "^", as no k equals its program index: "x=1 y=2" gives
      // "[x=1 y=2]", while "x=1 a" gives "[x=1 ^a]".
      if (k == c.program) out += "^";
      out += c.words[k].text + (k + 1 < c.words.size() ? " " : "");
    }
    // Targets come after all the words, in their own order and with ">" for every operator, so
    // "<in" shows as " >in" and a here-document shows its delimiter.
    for (const Word& r : c.redirected) out += " >" + r.text;
    out += "]";
    out += kEndings[static_cast<int>(c.ending)];
  }
  return out;
}

TEST(CommandLine, WordsAsTheProgramGetsThem) {
  const struct {
    const char* text;
    Texts words;
  } cases[] = {
      {"a  'b c'\t\"d $x \\\" \\q\" e\\ f", {"a", "b c", "d $x \" \\q", "e f"}},
      {"''x \"\"", {"x", ""}},
      {"a\\\nb", {"ab"}},
      {"x${a:-\"}\"}y $((1 + (2))) $(echo ')') `b`", {"x${a:-\"}\"}y", "$((1 + (2)))", "$(echo ')')", "`b`"}},
      {"$'a\\x41' $\"b\"", {"$a\\x41", "$b"}},  // POSIX: no $'...' nor $"..."
      {"a # b c\nd", {"a", "d"}},
      {"a#b", {"a#b"}},
  };
  for (const auto& c : cases) {
    Texts got;
    // The words of all the commands go into one list, so "a # b c\nd", which is two commands with
    // a comment between them, gives {"a", "d"}.
    for (const Command& command : read_script(c.text).commands)
      for (const auto& t : texts(command.words)) got.push_back(t);
    EXPECT_EQ(got, c.words) << c.text;
  }
  // bash reads $'...' with its escapes and $"..." as "...".
  const Script bash = read_script("$'\\x72m\\n\\'\\101\\u00e9' $\"a\" $'\\cA'", kBash);
  EXPECT_EQ(texts(bash.commands.at(0).words), (Texts{"rm\n'A\xc3\xa9", "a", "\x01"}));
  // env -S and other word readers: operators are characters of words.
  EXPECT_EQ(texts(read_words("A=1 'b;c' d|e\nf")), (Texts{"A=1", "b;c", "d|e", "f"}));
}

// Quoting takes the special meaning from single characters, not just from whole words: in {a","b}
// the comma alone is quoted, and that is enough to leave no pattern. A "[" without its "]", empty
// braces as in -I{}, and a comma inside ${...} make no pattern either, and a "$" with no name
// after it expands nothing.
TEST(CommandLine, WhatIsQuotedOrExpanded) {
  const struct {
    const char* word;
    bool expansion;
    bool pattern;
  } cases[] = {
      {"$x", true, false},         {"\"$x\"", true, false},  {"'$x'", false, false},  {"\\$x", false, false},
      {"a$", false, false},        {"$1", true, false},      {"${x}", true, false},   {"r[m]", false, true},
      {"'r[m]'", false, false},    {"r\\[m]", false, false}, {"[", false, false},     {"*.txt", false, true},
      {"a\\*", false, false},      {"\"?\"", false, false},  {"r{m,}", false, true},  {"{1..3}", false, true},
      {"{a\",\"b}", false, false}, {"-I{}", false, false},   {"${a,b}", true, false},
  };
  for (const auto& c : cases) {
    const Script s = read_script(c.word);
    // Stops the test here on a wrong count, because the next line takes the first command without
    // a check.
    ASSERT_EQ(s.commands.size(), 1u) << c.word;
    const Word& w = s.commands[0].words.at(0);
    EXPECT_EQ(w.expansion, c.expansion) << c.word;
    EXPECT_EQ(w.is_pattern(), c.pattern) << c.word;
  }
  EXPECT_TRUE(Word::bare("$HOME/x").expansion);
  EXPECT_FALSE(Word::bare("a$").expansion);
  EXPECT_TRUE(is_assignment(read_script("A_1=x").commands[0].words[0]));
  EXPECT_TRUE(is_assignment(read_script("a+=x").commands[0].words[0]));
  // The name must be bare, start with a letter or an underscore and go on with letters, digits or
  // underscores up to "=" or "+=". Each of these breaks one part of that: a quote, a backslash, a
  // leading digit, a dash, a dot, no name, or no "=".
  for (const char* not_one : {"'A'=x", "A\\=x", "1A=x", "-A=x", "a.b=x", "=x", "A"})
    EXPECT_FALSE(is_assignment(read_script(not_one).commands[0].words[0])) << not_one;
}

// Case labels are commands without a program that end in ")" or, between alternatives, in "|":
// "(b|c) pwd" gives "[b]| [c]) [^pwd]". Reserved words such as "then" stay in front as plain
// words, with the "^" on the word after them. The body of a here-document appears nowhere, so its
// "rm" is not taken for a program, while the rest of the line that opened it is still read.
TEST(CommandLine, CommandsOperatorsAndRedirections) {
  const struct {
    const char* text;
    std::string shape;
  } cases[] = {
      {"a && b || c; d | e & f\ng", "[^a]&& [^b]|| [^c]; [^d]| [^e]& [^f]\\n [^g]"},
      {"sleep 30 &", "[^sleep 30]&"},
      {"a 'x&y' \"&\" \\& b", "[^a x&y & & b]"},
      {"a 2>&1 >/dev/null <in 3<>f >|g", "[^a >1 >/dev/null >in >f >g]"},
      {"a>&2", "[^a >2]"},
      {"a |& b", "[^a]| [^b]"},
      {"x=1 y=2", "[x=1 y=2]"},
      {"x=1 a", "[x=1 ^a]"},
      {"(a; b)", "[^a]; [^b])"},
      {"{ a; } > f", "[{ ^a]; [} >f]"},
      {"if ! a; then b; elif c; else d; fi", "[if ! ^a]; [then ^b]; [elif ^c]; [else ^d]; [fi]"},
      {"while a; do b; done; for x in a b; do c; done", "[while ^a]; [do ^b]; [done]; [for x in a b]; [do ^c]; [done]"},
      {"[[ -d y ]] && [ -f x ]", "[[[ -d y ]]]&& [^[ -f x ]]"},
      {"case $1 in a*) ls;; (b|c) pwd;;\n*) x ;; esac; d",
       "[case $1 in a*]) [^ls];; [b]| [c]) [^pwd];; [*]) [^x];; [esac]; [^d]"},
      {"f() { a; }", "[^f]( [{ ^a]; [}]"},
      // A body on the line of its head; a case without labels.
      {"for x do a; done", "[for x do ^a]; [done]"},
      {"function f { a; }", "[function f { ^a]; [}]"},
      {"case x in esac\n(a)", "[case x in esac]\\n [^a])"},
      {"cat <<EOF; a\nrm x\nEOF\nb", "[^cat >EOF]; [^a]\\n [^b]"},
      {"cat <<-'E F' && a\n\trm\n\tE F\nb", "[^cat >E F]&& [^a]\\n [^b]"},
      {"cat <<<'rm x'", "[^cat >rm x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(c.text), c.shape) << c.text;
}

// What "&>" is depends on the shell: dash runs the command in the
// background and redirects nothing of it.
TEST(CommandLine, DialectsReadAmpersandRedirectionAndEquals) {
  // POSIX splits this text into "a &" and a second command that is only ">f".
  const Script posix = read_script("a &>f");
  ASSERT_EQ(posix.commands.size(), 2u);
  EXPECT_EQ(posix.commands[0].ending, Ending::background);
  EXPECT_TRUE(posix.commands[0].ampersand_of_redirect);
  EXPECT_EQ(shape("a &>f; b &>>g", kBash), "[^a >f]; [^b >g]");
  // The second command has no words, just a target, hence the space after its bracket and no "^".
  EXPECT_EQ(shape("a &>f", kKorn), "[^a]& [ >f]");
  // zsh drops a leading "=" from any word, arguments too; the POSIX reading below keeps it as part
  // of the name.
  EXPECT_EQ(shape("=rm x; echo =y", kZsh), "[^rm x]; [^echo =y]");
  EXPECT_EQ(shape("=rm x"), "[^=rm x]");
  EXPECT_EQ(shell_dialect("dash")->and_redirect, false);
  EXPECT_EQ(shell_dialect("mksh")->ansi_quotes, true);
  EXPECT_FALSE(shell_dialect("env"));
}

TEST(CommandLine, SubstitutionsAndUnclosedText) {
  const Script s = read_script("a $(b \"$(c)\") `d` \"$(e)\" $((1+2))");
  // Only the outer level is listed: $(c) stays inside the text of the first entry and is found
  // when that text is read in turn, as programs_of does. Arithmetic is left out, and double quotes
  // hide nothing.
  EXPECT_EQ(s.substitutions, (Texts{"b \"$(c)\"", "d", "e"}));
  EXPECT_TRUE(s.closed);
  // Each text lacks the end of something it opened; for the here-document that is the line with
  // its delimiter.
  for (const char* open : {"a 'b", "a \"b", "a $(b", "a `b", "cat <<E\nx", "a ${b"})
    EXPECT_FALSE(read_script(open).closed) << open;
}

// The programs a command runs, through the wrappers and into scripts: each
// program word, a builtin marked "*", then "-c:" the script or "file:" the
// script file.
std::string runs(std::string_view text) {
  Script s = read_script(text);
  Command& c = s.commands.at(0);
  // follow() may change c.words: for "env -S 'A=1 nice rm x'" it reports nice and rm as words of
  // their own, though the text has them inside one quoted word. The indexes it returns therefore
  // fit c.words only after the call, and the command must not be const.
  const Followed f = follow(c.words, c.program);
  std::string out;
  for (const Step& step : f.programs)
    out += (out.empty() ? "" : " ") + c.words[step.word].text + (step.builtin ? "*" : "");
  if (f.script) out += " -c:" + *f.script;
  if (f.script_file) out += " file:" + c.words[*f.script_file].text;
  return out;
}

// To find the next program, the options of a wrapper must be told from their values and from its
// own operands. In "chrt -b -T 100 0 rm", 100 belongs to -T and 0 is the priority, so rm comes
// next; in "taskset -c 0 rm", -c takes no value and 0 is the CPU list. Code given to python3 or
// perl is not shell text and yields no script, "sh -s rm" reads its input with rm as a mere
// argument, and a program known only as $x ends the search.
TEST(CommandLine, ProgramsPastTheirWrappers) {
  const struct {
    const char* text;
    const char* runs;
  } cases[] = {
      {"rm x", "rm"},
      {"A=1 /bin/rm x", "/bin/rm"},
      {"setsid rm", "setsid rm"},
      {"setsid -f -w rm", "setsid rm"},
      {"ionice rm", "ionice rm"},
      {"ionice -c3 rm", "ionice rm"},
      {"ionice -c 2 -n 7 rm", "ionice rm"},
      {"taskset 1 rm", "taskset rm"},
      {"taskset -c 0 rm", "taskset rm"},
      {"taskset -a -c 0-3 rm", "taskset rm"},
      {"chrt -o 0 rm", "chrt rm"},
      {"chrt 5 rm", "chrt rm"},
      {"chrt -b -T 100 0 rm", "chrt rm"},
      {"timeout 5 rm", "timeout rm"},
      {"timeout -s KILL --kill-after=3 5s rm", "timeout rm"},
      {"timeout --signal KILL 5 rm", "timeout rm"},
      {"nice -n 5 rm", "nice rm"},
      {"nice -10 rm", "nice rm"},
      {"nice --adjustment 5 rm", "nice rm"},
      {"stdbuf -oL -e 0 rm", "stdbuf rm"},
      {"xargs -0 -I{} -n 1 rm {}", "xargs rm"},
      {"xargs -a list rm", "xargs rm"},
      {"nohup busybox rm", "nohup busybox rm"},
      {"command -p exec -a name time -p rm", "command* exec* time* rm"},
      {"builtin eval 'rm x'", "builtin* eval* -c:rm x"},
      {"coproc noglob rm", "coproc* noglob* rm"},
      {"env -i -u X -C /tmp A=1 B='two words' rm", "env rm"},
      {"env -S 'A=1 nice rm x'", "env nice rm"},
      {"env --split-string='rm x'", "env rm"},
      {"env -- rm", "env rm"},
      {"env", "env"},
      {"nice", "nice"},
      {"eval 'rm x' y", "eval* -c:rm x y"},
      {"ksh -c 'rm ...'", "ksh -c:rm ..."},
      {"mksh -ec 'rm'", "mksh -c:rm"},
      {"bash -o pipefail -c 'a' name", "bash -c:a"},
      {"bash --rcfile f -lc -- 'a'", "bash -c:a"},
      {"zsh +O x -c a", "zsh -c:a"},
      {"sh ./script.sh -c", "sh file:./script.sh"},
      {"sh -s rm", "sh"},
      {"sh -", "sh"},
      {"python3.11 -W ignore ./a.py", "python3.11 file:./a.py"},
      {"python3 -c 'import os' x", "python3"},
      {"perl -we 'print'", "perl"},
      {"node --require ./h.js cli.js", "node file:cli.js"},
      {"$x rm", "$x"},
      {"nice $x", "nice $x"},
  };
  for (const auto& c : cases) EXPECT_EQ(runs(c.text), c.runs) << c.text;
  // Each shell is read in its own dialect; eval's script in the command's.
  Script s = read_script("bash -c 'a &>f'");
  EXPECT_TRUE(follow(s.commands[0].words, 0).script_dialect->and_redirect);
  s = read_script("eval a");
  // No dialect of its own is reported for eval, which leaves the choice to the caller; programs_of
  // falls back on the dialect it is reading in.
  EXPECT_FALSE(follow(s.commands[0].words, 0).script_dialect);
}

// The programs of a script as the reader finds them, into -c scripts,
// eval and substitutions, by name.
void programs_of(std::string_view text, const Dialect& dialect, std::set<std::string>& out, int depth = 0) {
  // Bounds the recursion for scripts nested in scripts. Text deeper than kScriptDepth is skipped
  // silently, and the names found so far stay in out.
  if (depth > kScriptDepth) return;
  Script s = read_script(text, dialect);
  for (Command& c : s.commands) {
    // Skipping a command such as "x=$(p1)" loses nothing, since substitutions are kept for the
    // whole script and read after this loop.
    if (!c.has_program()) continue;
    const Followed f = follow(c.words, c.program);
    // The set holds bare names, so /bin/rm and rm count as one, however often they run.
    for (const Step& step : f.programs) out.emplace(base_name(c.words[step.word].text));
    if (f.script) programs_of(*f.script, f.script_dialect.value_or(dialect), out, depth + 1);
  }
  for (const auto& inner : s.substitutions) programs_of(inner, dialect, out, depth + 1);
}

// The reader against the shells themselves: each script runs in the real
// /bin/sh with programs p1 ... p8 that write down their names, and the
// reader names the same ones (every row runs all the programs it holds).
TEST(CommandLine, TheShellRunsWhatTheReaderNames) {
  dovize::testing::TempDir dir;
  const std::filesystem::path bin = dir / "bin";
  const std::filesystem::path log = dir / "log";
  std::filesystem::create_directories(bin);
  for (int k = 1; k <= 8; ++k) {
    const auto stub = bin / ("p" + std::to_string(k));
    dovize::testing::write_file_text(stub, "#!/bin/sh\necho \"${0##*/}\" >>\"$LOG\"\n");
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  }
  std::error_code ec;
  // /bin/sh is often a link, so its target names the shell that really runs, such as dash. A name
  // that is not a known shell is read as POSIX.
  const Dialect system = shell_dialect(std::filesystem::canonical("/bin/sh", ec).filename().string()).value_or(kPosix);
  const char* const scripts[] = {
      "p1 'p2;p3' \"p4|p5\" && p6; p7 & p8",
      "p1 \\&& p2",
      "setsid p1; nice -n 5 p2; ionice -c3 p3; timeout 5 p4; stdbuf -oL p5; chrt -o 0 p6; env -i PATH=\"$PATH\" "
      "LOG=\"$LOG\" p7",
      "env -S 'A=1 p1' x; xargs p2 </dev/null; command p3; time -p p4 2>/dev/null",
      "cat <<E >/dev/null\np1\nE\np2",
      "cat <<-'E' >/dev/null; p1\n\tp3\n\tE\np2",
      "case x in p1|x) p2;; esac; for x in 1; do p3; done; if p4; then p5; fi",
      "sh -c 'p1; bash -c \"p2 && p3\"'; bash -c \"\\$'p\\x34'\"",
      "eval 'p1; p2' && echo \"$(p3)\" `p4` >/dev/null",
      "{ p1; } && (p2) && ! p3 || p4 # p5",
      "f() { p1; }; f; p2 2>&1 >/dev/null",
  };
  for (const char* script : scripts) {
    // Names left by the row before would count for this one.
    std::filesystem::remove(log, ec);
    // Background programs, as in "p7 & p8", must have written their names before the log is read.
    // The newline keeps "wait" out of the comment that ends one of the rows.
    const std::string full = std::string(script) + "\nwait";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child gets just these two variables. The stubs' folder comes first, and the system
      // folders are still needed for setsid, nice, env and the other wrappers.
      const std::string path = "PATH=" + bin.string() + ":/usr/bin:/bin";
      const std::string log_env = "LOG=" + log.string();
      const char* argv[] = {"/bin/sh", "-c", full.c_str(), nullptr};
      const char* envp[] = {path.c_str(), log_env.c_str(), nullptr};
      ::execve("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    int status = 0;
    // Reaps the shell, and so makes sure that the log is complete. The exit status is not looked
    // at; the log alone decides.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::set<std::string> ran;
    // A row that ran no stub leaves no log, which is read as an empty set.
    std::istringstream lines(std::filesystem::exists(log) ? dovize::testing::read_file_text(log) : "");
    for (std::string line; std::getline(lines, line);) ran.insert(line);
    std::set<std::string> named;
    programs_of(script, system, named);
    // The reader also names the wrappers, shells, builtins and the function f, none of which write
    // to the log; only names with a stub can be compared.
    std::erase_if(named, [&](const std::string& n) { return !std::filesystem::exists(bin / n); });
    EXPECT_EQ(named, ran) << script;
  }
}

}  // namespace
}  // namespace dovize::command_line
