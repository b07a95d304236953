// A command line read as the shell reads it: words, quotes, operators,
// redirections and here-documents, case labels and reserved words, the
// dialects' differences, and the programs a command runs through the
// programs that run others.
#include "core/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovize::command_line {
namespace {

using Texts = std::vector<std::string>;

Texts texts(const std::vector<Word>& words) {
  Texts out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// Each command as its words, "|" between the program word and what leads
// it, and its ending.
std::string shape(std::string_view text, const Dialect& dialect = kPosix) {
  static const char* const kEndings[] = {"", "\\n", ";", "&", "&&", "||", "|", ";;", "(", ")"};
  std::string out;
  for (const Command& c : read_script(text, dialect).commands) {
    if (!out.empty()) out += " ";
    out += "[";
    for (std::size_t k = 0; k < c.words.size(); ++k) {
      if (k == c.program) out += "^";
      out += c.words[k].text + (k + 1 < c.words.size() ? " " : "");
    }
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
    ASSERT_EQ(s.commands.size(), 1u) << c.word;
    const Word& w = s.commands[0].words.at(0);
    EXPECT_EQ(w.expansion, c.expansion) << c.word;
    EXPECT_EQ(w.is_pattern(), c.pattern) << c.word;
  }
  EXPECT_TRUE(Word::bare("$HOME/x").expansion);
  EXPECT_FALSE(Word::bare("a$").expansion);
  EXPECT_TRUE(is_assignment(read_script("A_1=x").commands[0].words[0]));
  EXPECT_TRUE(is_assignment(read_script("a+=x").commands[0].words[0]));
  for (const char* not_one : {"'A'=x", "A\\=x", "1A=x", "-A=x", "a.b=x", "=x", "A"})
    EXPECT_FALSE(is_assignment(read_script(not_one).commands[0].words[0])) << not_one;
}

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
  const Script posix = read_script("a &>f");
  ASSERT_EQ(posix.commands.size(), 2u);
  EXPECT_EQ(posix.commands[0].ending, Ending::background);
  EXPECT_TRUE(posix.commands[0].ampersand_of_redirect);
  EXPECT_EQ(shape("a &>f; b &>>g", kBash), "[^a >f]; [^b >g]");
  EXPECT_EQ(shape("a &>f", kKorn), "[^a]& [ >f]");
  EXPECT_EQ(shape("=rm x; echo =y", kZsh), "[^rm x]; [^echo =y]");
  EXPECT_EQ(shape("=rm x"), "[^=rm x]");
  EXPECT_EQ(shell_dialect("dash")->and_redirect, false);
  EXPECT_EQ(shell_dialect("mksh")->ansi_quotes, true);
  EXPECT_FALSE(shell_dialect("env"));
}

TEST(CommandLine, SubstitutionsAndUnclosedText) {
  const Script s = read_script("a $(b \"$(c)\") `d` \"$(e)\" $((1+2))");
  EXPECT_EQ(s.substitutions, (Texts{"b \"$(c)\"", "d", "e"}));
  EXPECT_TRUE(s.closed);
  for (const char* open : {"a 'b", "a \"b", "a $(b", "a `b", "cat <<E\nx", "a ${b"})
    EXPECT_FALSE(read_script(open).closed) << open;
}

// The programs a command runs, through the wrappers and into scripts: each
// program word, a builtin marked "*", then "-c:" the script or "file:" the
// script file.
std::string runs(std::string_view text) {
  Script s = read_script(text);
  Command& c = s.commands.at(0);
  const Followed f = follow(c.words, c.program);
  std::string out;
  for (const Step& step : f.programs)
    out += (out.empty() ? "" : " ") + c.words[step.word].text + (step.builtin ? "*" : "");
  if (f.script) out += " -c:" + *f.script;
  if (f.script_file) out += " file:" + c.words[*f.script_file].text;
  return out;
}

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
  EXPECT_FALSE(follow(s.commands[0].words, 0).script_dialect);
}

}  // namespace
}  // namespace dovize::command_line
