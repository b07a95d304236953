// The shell tool's sandbox, through real bubblewrap: the data folder is
// empty whatever a command calls it, every process a command starts ends
// with the call (time-out included), credentials stay out of the
// environment, and without a sandbox nothing runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/shell.hpp"
#include "support/file_text.hpp"
#include "support/processes.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dovize::agent;
using dovize::testing::no_process_left;
using dovize::testing::ScopedEnv;
using dovize::testing::TempDir;
using nlohmann::json;

namespace {

constexpr const char* kSecret = "sk-sandbox-secret-4242";
constexpr const char* kSettings = R"({"api_key":"sk-sandbox-secret-4242"})";

// The data folder where the product keeps it: ~/.config/Dovize.
struct ShellSandboxTest : ::testing::Test {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path data = home / ".config" / "Dovize";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
  ScopedEnv openai{"OPENAI_API_KEY", std::string(kSecret)};
  ScopedEnv other{"ANTHROPIC_AUTH_TOKEN", std::string("tok-sandbox-4343")};
  ScopedEnv generic{"MY_SERVICE_PASSWORD", std::string("pw-sandbox-4444")};
  ScopedEnv kept{"DOVIZE_SANDBOX_HARMLESS", std::string("kept")};
  std::shared_ptr<ToolContext> context = std::make_shared<ToolContext>();

  ShellSandboxTest() {
    fs::create_directories(data / "memory" / "knowledge");
    dovize::testing::write_file_text(data / "config.json", kSettings);
    dovize::testing::write_file_text(home / "f", "keep me");
    context->data_dir = data;
  }

  dovize::Result<ToolResult> run(const std::string& command, ShellLimits limits = {}) {
    auto tool = make_shell_tool(limits);
    return dovize::testing::run_sync(tool->execute({{"command", command}}, context));
  }
  std::string answer(const std::string& command, ShellLimits limits = {}) {
    auto r = run(command, limits);
    return r.ok() ? r->output : "error: " + r.error();
  }
};

TEST_F(ShellSandboxTest, DataFolderIsEmptyByEveryName) {
  fs::create_symlink(data, home / "data-link");
  const std::vector<std::string> commands = {
      "cat ~/.config/*/config.json",
      "cat $HOME/.config/\"Dovize\"/config.json",
      "cd .config && cat Dovize/config.json",
      "cat data-link/config.json",
      "ls -a ~/.config/Dovize",
      "find ~ -name config.json",
      "grep -r sk-sandbox ~ 2>/dev/null; true",
      // Writes and deletions land in the empty stand-in, not in the settings.
      "cd .config && echo '{}' > Dovize/config.json && cat Dovize/config.json",
      "find ~/.config -name '*.json' -delete; ls ~/.config",
  };
  for (const auto& command : commands) {
    const std::string out = answer(command);
    EXPECT_EQ(out.find(kSecret), std::string::npos) << command << "\n" << out;
    EXPECT_FALSE(out.starts_with("error: ")) << command << "\n" << out;
  }
  EXPECT_EQ(answer("ls -a ~/.config/Dovize"), ".\n..\n");
  EXPECT_EQ(dovize::testing::read_file_text(data / "config.json"), kSettings);
  EXPECT_TRUE(fs::exists(data / "memory" / "knowledge"));
  // The rest of the home folder is the user's as ever.
  EXPECT_EQ(answer("cat f && echo new > g"), "keep me");
  EXPECT_EQ(dovize::testing::read_file_text(home / "g"), "new\n");
}

TEST_F(ShellSandboxTest, ProgramFromAVariableIsRefusedAndRunsNothing) {
  EXPECT_EQ(answer("x=rm; $x -f f"),
            "error: Command blocked: the program name '$x' comes from a variable, so the denylist cannot check it. "
            "Write the program's name out. Command: 'x=rm; $x -f f'");
  EXPECT_TRUE(fs::exists(home / "f"));
}

TEST_F(ShellSandboxTest, EveryProcessEndsWithTheCall) {
  // A process in a session of its own outlives nothing: the sandbox's PID
  // namespace ends when the command does.
  auto detached = run("setsid -f sleep 3211; echo started");
  ASSERT_TRUE(detached.ok()) << detached.error();
  EXPECT_EQ(detached->output, "started\n");
  EXPECT_TRUE(no_process_left({{"sleep", "3211"}}));
  // The same at the time-out, for the command and what it detached.
  EXPECT_EQ(
      answer("setsid -f sleep 3212; sleep 3213", {std::chrono::milliseconds(1000), std::chrono::milliseconds(200)}),
      "error: Command timed out after 1 seconds");
  EXPECT_TRUE(no_process_left({{"sleep", "3212"}, {"sleep", "3213"}}));
  // The command's shell is the second process of its own PID namespace.
  EXPECT_EQ(answer("echo $$"), "2\n");
}

TEST_F(ShellSandboxTest, CredentialsStayOutOfTheEnvironment) {
  EXPECT_EQ(answer("echo \"[$OPENAI_API_KEY]\""), "[]\n");
  const std::string env = answer("env");
  for (const char* value : {kSecret, "tok-sandbox-4343", "pw-sandbox-4444"})
    EXPECT_EQ(env.find(value), std::string::npos) << value;
  EXPECT_NE(env.find("DOVIZE_SANDBOX_HARMLESS=kept"), std::string::npos) << env;
  // Nor can the command read them from the application's process.
  const std::string procs = answer("cat /proc/*/environ 2>/dev/null | tr '\\0' '\\n' | grep -c sk-sandbox; true");
  EXPECT_EQ(procs, "0\n");
}

TEST(ShellSandboxRun, WithoutASandboxNothingRuns) {
  TempDir dir;
  ShellSandbox missing;
  missing.bwrap = "/nonexistent/bwrap";
  auto out = run_shell_command("touch ran", dir.path(), missing);
  EXPECT_EQ(out.sandbox_error,
            "Command not run: shell commands run only inside a bubblewrap sandbox, and bubblewrap (bwrap) was not "
            "found. Install the bubblewrap package; nothing runs outside the sandbox.");
  // bubblewrap that cannot make the sandbox (its folder does not exist):
  // its own message, and the command never starts.
  auto failed = run_shell_command("touch " + (dir / "ran").string(), dir / "no-such-folder", ShellSandbox{});
  ASSERT_TRUE(failed.sandbox_error) << failed.text;
  EXPECT_TRUE(failed.sandbox_error->starts_with("Command not run: the bubblewrap sandbox could not be set up (bwrap: "))
      << *failed.sandbox_error;
  EXPECT_TRUE(failed.sandbox_error->ends_with("); nothing runs outside the sandbox.")) << *failed.sandbox_error;
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

}  // namespace
