#include "agent/tools/shell_runner.hpp"

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>

#include "agent/tool_api.hpp"
#include "agent/tools/catalogue.hpp"
#include "core/command_line.hpp"
#include "support/file_text.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dovize::agent;
using dovize::testing::no_process_left;
using dovize::testing::ScopedEnv;
using dovize::testing::TempDir;

namespace {

const std::string kData =
    "Command blocked: it touches protected app data. Use the dedicated tools instead: read_file / write_file / "
    "edit_file.";
const std::string kLocked =
    "Shell is locked for this run: the user's command did not explicitly ask to run a command, and no enabled skill "
    "instructed it. Do not retry. If the task truly needs a command, tell the user via respond(mode=\"notify\") to "
    "say so explicitly (e.g. \"run ls\").";
const std::string kBackground = "Background processes (ending with &) are not allowed";

std::string subshell(std::string_view c) {
  return "Command blocked: contains shell injection patterns (subshell operators). Command: '" + std::string(c) + "'";
}
std::string denied(std::string_view word, std::string_view c) {
  return "Command blocked: '" + std::string(word) + "' is in the denylist (dangerous system operations). Command: '" +
         std::string(c) + "'";
}
std::string env_var(std::string_view name, std::string_view c) {
  return "Command blocked: leading env var '" + std::string(name) +
         "' is in the blocklist. If you need to customize the environment, write a short script file that sets the "
         "var internally and run that. Command: '" +
         std::string(c) + "'";
}

std::string from_variable(std::string_view word, std::string_view c) {
  return "Command blocked: the program name '" + std::string(word) +
         "' comes from a variable, so the denylist cannot check it. Write the program's name out. Command: '" +
         std::string(c) + "'";
}

std::string from_pattern(std::string_view word, std::string_view c) {
  return "Command blocked: the program name '" + std::string(word) +
         "' is a pattern (*, ?, [...] or a brace list), so the denylist cannot check what it runs. Write the "
         "program's name out. Command: '" +
         std::string(c) + "'";
}

ShellGuard guard(bool lock = false, std::string user = {}) {
  return ShellGuard{"/home/u/.config/Dovize", fs::path("/home/u"), lock, std::move(user), false};
}

TEST(ShellGuardTest, RefusalTable) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"rm -rf ~/x", denied("rm", "rm -rf ~/x")},
      {"/bin/rm x", denied("rm", "/bin/rm x")},
      {"echo $(id)", subshell("echo $(id)")},
      {"echo `id`", subshell("echo `id`")},
      {"echo ${HOME}", subshell("echo ${HOME}")},
      {"echo '$(id)'", subshell("echo '$(id)'")},
      {"NODE_OPTIONS=x node a.js", env_var("NODE_OPTIONS", "NODE_OPTIONS=x node a.js")},
      {"A=1 rm x", denied("rm", "A=1 rm x")},
      {"sleep 9 &", kBackground},
      {"ls &&", kBackground},
      {"sleep 9 & ls", kBackground},
      {"cat ~/.config/Dovize/config.json", kData},
      {"cat $HOME/.config/dovize/transcriptions.json", kData},
      {"type C:\\x & cat /HOME/U/.CONFIG/DOVIZE\\memory\\a.md", kData},
      {"cd .config/Dovize/ && ls", kData},
      {"cat ~/.config/My\\ Dovize/x", std::nullopt},
      {"ls && del x", denied("del", "ls && del x")},
      {"LS && DEL x", std::nullopt},
      {"C:/Windows/shutdown.exe /s", denied("shutdown.exe", "C:/Windows/shutdown.exe /s")},
      {"delta x", std::nullopt},
      {"ls; \\rm x", denied("rm", "ls; \\rm x")},
      {"'rm' x", denied("rm", "'rm' x")},
      {"(rm x)", denied("rm", "(rm x)")},
      {"{ rm x; }", denied("rm", "{ rm x; }")},
      {"! rm x", denied("rm", "! rm x")},
      {"env -i A=1 rm x", denied("rm", "env -i A=1 rm x")},
      {"nice -n 5 rm x", denied("rm", "nice -n 5 rm x")},
      {"find . | xargs -I{} rm {}", denied("rm", "find . | xargs -I{} rm {}")},
      {"command exec nohup time busybox rm x", denied("rm", "command exec nohup time busybox rm x")},
      {"sh -c 'rm x'", denied("rm", "sh -c 'rm x'")},
      {"bash -lc \"ls; sudo id\"", denied("sudo", "bash -lc \"ls; sudo id\"")},
      {"eval 'rm x'", denied("rm", "eval 'rm x'")},
      {"sh -c \"sh -c 'dash -c \\\"rm x\\\"'\"", denied("rm", "sh -c \"sh -c 'dash -c \\\"rm x\\\"'\"")},
      {"sh -c 'sleep 9 & ls'", kBackground},
      {"ls 2>&1 >/dev/null", std::nullopt},
      {"ls >&2 && ls", std::nullopt},
      {"bash -c 'ls &>/dev/null'", std::nullopt},
      {"git status", std::nullopt},
      // A program named by a variable is run unseen by the denylist.
      {"x=rm; $x -f f", from_variable("$x", "x=rm; $x -f f")},
      {"x=rm; \"$x\" -f f", from_variable("$x", "x=rm; \"$x\" -f f")},
      {"eval '$x f'", from_variable("$x", "eval '$x f'")},
      {"env $x f", from_variable("$x", "env $x f")},
      {"echo $OPENAI_API_KEY", std::nullopt},
      // So is one the shell makes from a pattern: it runs what the pattern matches.
      {"/usr/bin/r[m] c1", from_pattern("/usr/bin/r[m]", "/usr/bin/r[m] c1")},
      {"ls; /bin/?m c1", from_pattern("/bin/?m", "ls; /bin/?m c1")},
      {"sh -c '/usr/bin/*hred c1'", from_pattern("/usr/bin/*hred", "sh -c '/usr/bin/*hred c1'")},
      {"bash -c 'r{m,} c1'", from_pattern("r{m,}", "bash -c 'r{m,} c1'")},
      {"bash -c '/bin/r{l..m} c1'", from_pattern("/bin/r{l..m}", "bash -c '/bin/r{l..m} c1'")},
      {"ls *.txt [ab]? && [ -f x ] && [[ -d y ]] && echo {a,b}", std::nullopt},
      {"{ ls; }", std::nullopt},
      {"case $1 in a*) ls;; *) pwd;; esac", std::nullopt},
      // A piece of a quoted script after its ";" is no program word.
      {"python3 -c 'import sys; print(sys.argv[1:])' a", std::nullopt},
      {"echo \"a; r[m] b\" && echo 'c | ?d'", std::nullopt},
      {"echo a; r[m] b", from_pattern("r[m]", "echo a; r[m] b")},
      // The programs behind every prefix program and shell.
      {"setsid rm", denied("rm", "setsid rm")},
      {"ionice rm", denied("rm", "ionice rm")},
      {"ionice -c3 rm x", denied("rm", "ionice -c3 rm x")},
      {"taskset 1 rm", denied("rm", "taskset 1 rm")},
      {"taskset -c 0 rm x", denied("rm", "taskset -c 0 rm x")},
      {"chrt -o 0 rm", denied("rm", "chrt -o 0 rm")},
      {"timeout 5 rm x", denied("rm", "timeout 5 rm x")},
      {"stdbuf -oL sudo id", denied("sudo", "stdbuf -oL sudo id")},
      {"ksh -c 'rm ...'", denied("rm", "ksh -c 'rm ...'")},
      {"mksh -ec 'ls; rm x'", denied("rm", "mksh -ec 'ls; rm x'")},
      {"env -S 'A=1 nice rm x'", denied("rm", "env -S 'A=1 nice rm x'")},
      {"bash -c \"$'\\x72m' x\"", denied("rm", "bash -c \"$'\\x72m' x\"")},
      {"zsh -c '=rm x'", denied("rm", "zsh -c '=rm x'")},
      // The denylist comes before the background rule, wherever the "&" stands.
      {"sleep 9 & rm x", denied("rm", "sleep 9 & rm x")},
      // Cut at every separator, quoted or not, a part that starts with a
      // denied word is refused as before; a quoted piece that does not is text.
      {"echo \"a; rm x\"", denied("rm", "echo \"a; rm x\"")},
      {"echo \"a;rm\" 'b | sudo'", std::nullopt},
      // Background processes: a lone "&" outside quotes.
      {"sleep 30 &", kBackground},
      {"sleep 30 & echo x", kBackground},
      {"a && b", std::nullopt},
      {"echo 'sleep 1 &' \"&\" \\&x", std::nullopt},
      // A here-document's lines are text.
      {"cat <<EOF\n$x is * &\nEOF\nls", std::nullopt},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(shell_refusal(command, guard()), expected) << command;
  // The refusal shows at most 80 bytes of the command.
  std::string long_cmd = "rm " + std::string(100, 'x');
  EXPECT_EQ(*shell_refusal(long_cmd, guard()), denied("rm", long_cmd.substr(0, 80) + "..."));
}

// One-liners whose quoted text holds "&", ";" or "$": they pass every check.
TEST(ShellGuardTest, QuotedTextIsNoCommand) {
  for (const char* command : {
           "sed 's/let/& x/'",
           "tr -d '&'",
           "echo \"Tom & Jerry\"",
           "curl 'http://127.0.0.1:1/?a=1&b=2'",
           "awk '{print $2; $1=\"\"}'",
           "perl -e 'my $x = 1; $x++; print $x'",
           "sed -e 's/^/> /; s/$/ </'",
       })
    EXPECT_EQ(shell_refusal(command, guard()), std::nullopt) << command;
}

// "&>" is a redirection where the shell that runs commands has it; dash
// runs the command in the background and redirects nothing of it.
TEST(ShellGuardTest, AmpersandRedirectionAsTheSystemShellReadsIt) {
  std::error_code ec;
  const auto shell = dovize::command_line::shell_dialect(fs::canonical("/bin/sh", ec).filename().string());
  const std::optional<std::string> expected =
      shell && shell->and_redirect
          ? std::nullopt
          : std::optional<std::string>(
                "Background processes are not allowed, and the shell reads '&>' as '&' (run in "
                "the background) followed by '>'. Write '>file 2>&1' to send both streams to "
                "a file.");
  EXPECT_EQ(shell_refusal("ls &>/dev/null", guard()), expected);
  EXPECT_EQ(shell_refusal("dash -c 'ls &>/dev/null'", guard()),
            "Background processes are not allowed, and the shell reads '&>' as '&' (run in the background) followed by "
            "'>'. Write '>file 2>&1' to send both streams to a file.");
  EXPECT_EQ(shell_refusal("bash -c 'ls &>/dev/null' && ls 2>&1", guard()), std::nullopt);
}

// Scripts inside scripts are read eight deep; a deeper one is refused, as
// the denylist could not see into it.
TEST(ShellGuardTest, ScriptsNestedPastTheBoundAreRefused) {
  std::string eight;
  for (int k = 0; k < 8; ++k) eight += "eval ";
  EXPECT_EQ(shell_refusal(eight + "ls", guard()), std::nullopt);
  EXPECT_EQ(shell_refusal(eight + "rm x", guard()), denied("rm", eight + "rm x"));
  const std::string nine = "eval " + eight + "ls";
  EXPECT_EQ(shell_refusal(nine, guard()),
            "Command blocked: it runs scripts inside scripts (sh -c, eval) more than 8 deep, so the denylist cannot "
            "check them. Run the inner command directly. Command: '" +
                nine + "'");
}

// The denylist stops programs by name; a delete by any other program or by
// a function passes it, and the tool's description tells the model so
// rather than that destructive commands are blocked.
TEST(ShellGuardTest, TheDescriptionClaimsOnlyWhatTheDenylistStops) {
  for (const char* command : {
           "find . -name '*.log' -delete",
           "python3 -c 'import shutil; shutil.rmtree(\"build\")'",
           "perl -e 'unlink \"a.txt\"'",
           "wipe() { find \"$1\" -delete; }; wipe build",
       })
    EXPECT_EQ(shell_refusal(command, guard()), std::nullopt) << command;
  const std::string description = make_shell_tool()->definition().description;
  EXPECT_EQ(description.find("Destructive commands"), std::string::npos) << description;
  EXPECT_NE(description.find("Commands that name a denylisted program (rm, sudo, shutdown, \u2026), subshells, and "
                             "background processes are blocked; other commands that delete files (find -delete, "
                             "scripts) are not."),
            std::string::npos)
      << description;
}

TEST(ShellGuardTest, LockFollowsTheSpokenCommand) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"please run ls", true},  {"运行一下", true},         {"rerun the job", false},
      {"list my files", false}, {"Use the TERMINAL", true}, {"", false},
  };
  for (const auto& [user, unlocked] : cases) {
    auto r = shell_refusal("ls", guard(true, user));
    EXPECT_EQ(r, unlocked ? std::nullopt : std::optional<std::string>(kLocked)) << user;
  }
  auto skill = guard(true, "list my files");
  skill.voice_skill_read = true;
  EXPECT_EQ(shell_refusal("ls", skill), std::nullopt);
  EXPECT_EQ(shell_refusal("ls", guard(false, "list my files")), std::nullopt);
  // The data check comes first, whatever the lock.
  EXPECT_EQ(shell_refusal("cat ~/.config/Dovize/memory/a.md", guard(true)), kData);
}

struct ShellRunTest : ::testing::Test {
  TempDir dir;
  ShellOutcome run(std::string_view command, ShellLimits limits = {}) {
    return run_shell_command(command, dir.path(), ShellSandbox{}, limits);
  }
};

TEST_F(ShellRunTest, OutputExitCodesAndStreams) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exit 3", "Command exited with code 3"},
      {"echo line; exit 1", "line\n\n(exit code: 1)"},
      {"true", "(no output)"},
      {"echo out; echo err >&2", "out\n\n[stderr] err\n"},
      {"echo err >&2", "[stderr] err\n"},
      {"printf 'a\\377b'",
       "a\xef\xbf\xbd"
       "b"},
      {"kill -9 $$", "Command exited with code 137"},
      {"pwd", fs::canonical(dir.path()).string() + "\n"},
      {"read x; echo \"[$x]\"", "[]\n"},
  };
  for (const auto& [command, expected] : cases) {
    auto out = run(command);
    EXPECT_FALSE(out.timed_out) << command;
    EXPECT_EQ(out.text, expected) << command;
  }
}

TEST_F(ShellRunTest, ChildGetsCleanEnvironmentAndOnlyStandardDescriptors) {
  ScopedEnv a("SSLKEYLOGFILE", "/tmp/keys"), b("GIT_SSH_COMMAND", "evil"), c("LD_PRELOAD", "/nonexistent.so"),
      d("DOVIZE_HARMLESS", "kept");
  auto env = run("env");
  EXPECT_EQ(env.text.find("SSLKEYLOGFILE"), std::string::npos);
  EXPECT_EQ(env.text.find("GIT_SSH_COMMAND"), std::string::npos);
  EXPECT_EQ(env.text.find("LD_PRELOAD"), std::string::npos);
  EXPECT_NE(env.text.find("DOVIZE_HARMLESS=kept"), std::string::npos);
  // A pipe of the parent that is not close-on-exec must not reach the child.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto listing = run("ls /proc/$$/fd");
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(listing.text, "0\n1\n2\n");
}

TEST_F(ShellRunTest, TimeOutEndsEveryProcessOfTheCommand) {
  auto out = run("sleep 3101 & setsid -f sleep 3102; sleep 3103",
                 {std::chrono::milliseconds(300), std::chrono::milliseconds(200)});
  EXPECT_TRUE(out.timed_out);
  EXPECT_TRUE(no_process_left({{"sleep", "3101"}, {"sleep", "3102"}, {"sleep", "3103"}}));
}

TEST_F(ShellRunTest, CancelStopsTheRun) {
  std::atomic<bool> cancel{true};
  auto out = run_shell_command("sleep 30", dir.path(), ShellSandbox{}, {}, &cancel);
  EXPECT_TRUE(out.timed_out);
}

TEST_F(ShellRunTest, LongOutputIsBoundedAndCut) {
  auto big = run("head -c 1000000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(big.text.size(), kShellStreamKeep);
  auto printer = run("yes", {std::chrono::milliseconds(300), std::chrono::milliseconds(200)});
  EXPECT_TRUE(printer.timed_out);

  auto result = shell_tool_result("printf", std::string(12000, 'x'));
  EXPECT_EQ(result.output, std::string(10000, 'x') + "\n\n(Output truncated at 10000 chars)");
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.title, "$ printf");
  std::string lines;
  for (int i = 0; i < 15; ++i) lines += "l" + std::to_string(i) + "\r\n";
  auto short_result = shell_tool_result(std::string(60, 'c'), lines);
  EXPECT_FALSE(short_result.truncated);
  EXPECT_EQ(short_result.output, lines);
  EXPECT_EQ(short_result.preview, "l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9");
  EXPECT_EQ(short_result.title, "$ " + std::string(50, 'c') + "...");
  // A cut never splits a character.
  auto cjk = shell_tool_result("x", std::string(9999, 'a') + "你好");
  EXPECT_TRUE(cjk.output.starts_with(std::string(9999, 'a') + "\n\n(Output"));
}

}  // namespace
