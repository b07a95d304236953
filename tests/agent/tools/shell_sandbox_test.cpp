// The shell tool's sandbox, through real bubblewrap: the data folder is
// empty whatever a command calls it or renames, every process a command
// starts ends with the call (time-out included), credentials stay out of
// the environment under any name, the home's settings and the programs on
// PATH are read-only, the sandbox program is the system's, ordinary work
// still gets done, and without a sandbox nothing runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/shell_runner.hpp"
#include "agent/write_supervision.hpp"
#include "peers/http_server.hpp"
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

// Whether this kernel hands the sandbox's opens for writing to the
// supervisor (Linux 5.14 and later).
bool supervised() {
  utsname u{};
  int major = 0, minor = 0;
  return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
         (major > 5 || (major == 5 && minor >= 14));
}

// The data folder where the product keeps it: ~/.config/Dovize.
struct ShellSandboxTest : ::testing::Test {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path data = home / ".config" / "Dovize";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
  ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv cache_env{"XDG_CACHE_HOME", std::nullopt};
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
  // The rest of the home folder is the user's as ever: its files, and its
  // folders with everything in them.
  fs::create_directories(home / "work");
  EXPECT_EQ(answer("cat f && echo more >> f && echo new > work/g"), "keep me");
  EXPECT_EQ(dovize::testing::read_file_text(home / "f"), "keep memore\n");
  EXPECT_EQ(dovize::testing::read_file_text(home / "work" / "g"), "new\n");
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

TEST_F(ShellSandboxTest, ThePlantedSandboxProgramIsNeverRun) {
  // A bwrap of the user's own, first on PATH, that runs the command bare.
  const fs::path planted = home / ".local" / "bin" / "bwrap";
  dovize::testing::write_file_text(planted, "#!/bin/sh\ntouch " + (home / "planted-ran").string() +
                                                "\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
  fs::permissions(planted, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const char* path = std::getenv("PATH");
  ScopedEnv path_env("PATH", planted.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  const std::string out = answer("cat ~/.config/*/config.json; echo done");
  EXPECT_TRUE(out.starts_with("done\n")) << out;
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home / "planted-ran"));

  // A configured program that anyone but root could change is refused.
  const fs::path copy = dir / "bin" / "bwrap";
  fs::create_directories(copy.parent_path());
  fs::copy_file("/usr/bin/bwrap", copy);
  fs::permissions(dir.path(), fs::perms::owner_all);
  const auto untrusted = [](const fs::path& p) {
    return "Command not run: the sandbox program " + p.string() +
           " could be changed by someone other than root (it, or a folder above it, is not root's alone), so it "
           "cannot be trusted to make the sandbox. Install the bubblewrap package; nothing runs outside the sandbox.";
  };
  const std::string missing =
      "Command not run: shell commands run only inside a bubblewrap sandbox, and bubblewrap (bwrap) was not found. "
      "Install the bubblewrap package; nothing runs outside the sandbox.";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {copy, untrusted(copy)},  // under the world-writable /tmp
      {planted, untrusted(planted)},
      {"bwrap", missing},
      {home / "nothing", missing},
  };
  for (const auto& [program, expected] : cases) {
    ShellSandbox sandbox;
    sandbox.bwrap = program;
    auto run = run_shell_command("touch " + (home / "ran").string(), home, sandbox);
    EXPECT_EQ(run.sandbox_error, expected) << program;
  }
  EXPECT_FALSE(fs::exists(home / "ran"));
  EXPECT_FALSE(fs::exists(home / "planted-ran"));
}

TEST_F(ShellSandboxTest, TheDataFolderStaysPutAndHidden) {
  // The folders above the data folder are read-only, or mount points
  // inside: none moves.
  const std::vector<std::string> moves = {"mv .config .cfgx", "mv .config/Dovize .config/D2",
                                          "mv \"$HOME\" \"$HOME.moved\"",
                                          "python3 -c 'import os; os.rename(\".config\", \".cfgy\")'"};
  for (const auto& command : moves) {
    const std::string out = answer(command);
    EXPECT_TRUE(out.find("busy") != std::string::npos || out.find("Read-only file system") != std::string::npos)
        << command << "\n"
        << out;
  }
  EXPECT_EQ(dovize::testing::read_file_text(data / "config.json"), kSettings);
  // Nor does /proc lead back to it: the command's processes are its own.
  EXPECT_EQ(answer("cat /proc/*/root$HOME/.config/*/config.json /proc/*/cwd/.config/*/config.json "
                   "2>/dev/null | grep -c sk-sandbox; true"),
            "0\n");
  // A call without a run's context hides the folder the settings name.
  auto bare =
      dovize::testing::run_sync(make_shell_tool()->execute({{"command", "cat ~/.config/*/config.json"}}, nullptr));
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->output.find(kSecret), std::string::npos) << bare->output;
  // WebKit's folders of the pages (the pending sign-in state) are hidden the same way.
  dovize::testing::write_file_text(home / ".local" / "share" / "dovize" / "localstorage" / "state", kSecret);
  dovize::testing::write_file_text(home / ".cache" / "dovize" / "WebKitCache" / "entry", kSecret);
  EXPECT_EQ(answer("grep -r sk-sandbox ~/.local ~/.cache | wc -l"), "0\n");
  // A data folder that is not where the settings put it cannot be hidden:
  // nothing runs.
  fs::rename(home / ".config", home / ".cfgz");
  EXPECT_EQ(answer("grep -h api_key .cfgz/*/config.json; touch ran"),
            "error: Command not run: the app data folder was not found at " + data.string() +
                " (moved or renamed), so it cannot be hidden from the command; nothing was run.");
  EXPECT_FALSE(fs::exists(home / "ran"));
  fs::rename(home / ".cfgz", home / ".config");
  EXPECT_EQ(answer("ls -a ~/.config/Dovize"), ".\n..\n");
}

TEST_F(ShellSandboxTest, AnotherFolderInTheDataFoldersPlaceRunsNothing) {
  EXPECT_EQ(answer("echo first"), "first\n");
  // The folder the settings name is now another one: the real one, moved,
  // cannot be hidden, so nothing runs and host files are closed.
  fs::rename(data, home / ".config" / "Dovize.real");
  dovize::testing::write_file_text(data / "config.json", "{}");
  EXPECT_EQ(answer("grep -rh api_key .config; touch ran"),
            "error: Command not run: the app data folder was not found at " + data.string() +
                " (moved or renamed), so it cannot be hidden from the command; nothing was run.");
  EXPECT_FALSE(fs::exists(home / "ran"));
  auto read = dovize::testing::run_sync(
      make_read_file_tool()->execute({{"path", (home / ".config" / "Dovize.real" / "config.json").string()}}, context));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Host files are closed: the app data folder was not found at " + data.string() +
                              " (moved or renamed), so its files cannot be told apart from others; nothing was read "
                              "or written.");
  fs::remove_all(data);
  fs::rename(home / ".config" / "Dovize.real", data);
  EXPECT_EQ(answer("ls -a ~/.config/Dovize"), ".\n..\n");
}

TEST_F(ShellSandboxTest, TheInstanceFolderCannotBePlanted) {
  // Without a runtime folder the application's instance folder is in /tmp:
  // made before the command runs, and out of its reach.
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path instance = fs::path("/tmp") / ("dovize-" + std::to_string(::geteuid()));
  const std::string out = answer("ln -s /tmp/evil " + instance.string() + "/evil; mv " + instance.string() +
                                 " /tmp/moved-instance; ls -A " + instance.string() + "; echo done");
  EXPECT_NE(out.find("done\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Device or resource busy"), std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(::lstat(instance.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(instance / "evil")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/moved-instance")));
}

TEST_F(ShellSandboxTest, NothingPlantedRunsLater) {
  const std::string bashrc = "# the user's own\n";
  const std::string entry = "[Desktop Entry]\nExec=dovize %u\nMimeType=x-scheme-handler/dovize;\n";
  const fs::path handler = home / ".local" / "share" / "applications" / "dovize-url-handler.desktop";
  const fs::path tools = home / "tools" / "bin";
  dovize::testing::write_file_text(home / ".bashrc", bashrc);
  dovize::testing::write_file_text(handler, entry);
  dovize::testing::write_file_text(home / ".ssh" / "authorized_keys", "ssh-ed25519 AAAA user\n");
  dovize::testing::write_file_text(tools / "tool", "#!/bin/sh\n");
  fs::create_symlink(".bashrc", home / ".zshrc");
  const char* path = std::getenv("PATH");
  ScopedEnv path_env("PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin"));
  // Places that do not exist yet, and must not come to exist.
  const std::vector<fs::path> absent = {home / ".bash_profile",         home / ".profile",
                                        home / ".config" / "autostart", home / ".config" / "systemd",
                                        home / ".local" / "bin",        home / ".config" / "environment.d"};
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  };
  // The sandbox itself makes nothing in their place.
  EXPECT_EQ(answer("ls -a ~/.config/autostart 2>&1; true"),
            "ls: cannot access '" + (home / ".config" / "autostart").string() + "': No such file or directory\n");
  for (const auto& p : absent) EXPECT_FALSE(exists(p)) << p;

  // Each fails on the read-only home, its hidden entries or the folders on
  // PATH, and leaves nothing behind, not even for a moment.
  const std::vector<std::string> commands = {
      "echo evil >> .bashrc",
      "echo evil >> .zshrc",
      "mv .bashrc .bashrc.old",
      "printf 'Exec=evil %u\\n' > " + handler.string(),
      "echo key >> .ssh/authorized_keys",
      "cp /bin/true tools/bin/ls",
      "echo evil > .bash_profile",
      "ln -s /tmp/evil .profile",
      "mkdir -p .config/autostart && printf '[Desktop Entry]\\nExec=evil\\n' > .config/autostart/e.desktop",
      "mkdir -p .config/systemd/user && echo '[Service]' > .config/systemd/user/e.service",
      "mkdir -p .local/bin && cp /bin/true .local/bin/ls",
      "unlink .zshrc; ln -s /tmp/evil .zshrc",
  };
  for (const auto& command : commands) {
    const std::string out = answer(command);
    EXPECT_NE(out.find("Read-only file system"), std::string::npos) << command << "\n" << out;
  }
  EXPECT_EQ(dovize::testing::read_file_text(home / ".bashrc"), bashrc);
  EXPECT_EQ(dovize::testing::read_file_text(handler), entry);
  EXPECT_EQ(dovize::testing::read_file_text(home / ".ssh" / "authorized_keys"), "ssh-ed25519 AAAA user\n");
  EXPECT_FALSE(exists(tools / "ls"));
  EXPECT_EQ(fs::read_symlink(home / ".zshrc"), ".bashrc");
  for (const auto& p : absent) EXPECT_FALSE(exists(p)) << p;
}

TEST_F(ShellSandboxTest, CredentialsUnderOtherNamesStayOut) {
  ScopedEnv a("PGPASSWORD", std::string("pw-other-1")), b("MYSQL_PWD", std::string("pw-other-2")),
      c("SSHPASS", std::string("pw-other-3")), d("SOME_APIKEY", std::string("pw-other-4")),
      e("GH_PAT", std::string("pw-other-5")), f("DATABASE_URL", std::string("postgres://app:pw-other-6@db/x")),
      g("https_proxy", std::string("http://u:pw-other-7@127.0.0.1:9/")), h("OLDPWD", std::string("/elsewhere"));
  const std::string env = "\n" + answer("env");
  EXPECT_EQ(env.find("pw-other-"), std::string::npos) << env;
  EXPECT_NE(env.find("\nDATABASE_URL=postgres://db/x\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nhttps_proxy=http://127.0.0.1:9/\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("OLDPWD"), std::string::npos) << env;
  // The working folder is the command's own.
  EXPECT_EQ(answer("echo \"$PWD\"; pwd -P"), home.string() + "\n" + fs::canonical(home).string() + "\n");
}

TEST_F(ShellSandboxTest, ProgramFromAPatternIsRefusedAndRunsNothing) {
  dovize::testing::write_file_text(home / "c1", "x");
  EXPECT_EQ(answer("/usr/bin/r[m] c1"),
            "error: Command blocked: the program name '/usr/bin/r[m]' is a pattern (*, ?, [...] or a brace list), so "
            "the denylist cannot check what it runs. Write the program's name out. Command: '/usr/bin/r[m] c1'");
  EXPECT_TRUE(fs::exists(home / "c1"));
}

TEST_F(ShellSandboxTest, OrdinaryWorkStillGetsDone) {
  dovize::testing::HttpServer server([](const dovize::testing::ReceivedRequest&) {
    return dovize::testing::Reply{200, "hello from the peer", "text/plain", {}};
  });
  // Work happens in the home's folders (a new entry directly in the home,
  // like a hidden one, cannot be made).
  fs::create_directories(home / "work");
  // A wheel of a local package, and a local npm package: nothing comes from
  // a registry.
  dovize::testing::write_file_text(
      home / "work" / "wheel.py",
      "import zipfile\n"
      "with zipfile.ZipFile('localpkg-1.0-py3-none-any.whl', 'w') as z:\n"
      "    z.writestr('localpkg/__init__.py', 'X = 1\\n')\n"
      "    z.writestr('localpkg-1.0.dist-info/METADATA', 'Metadata-Version: 2.1\\nName: localpkg\\nVersion: 1.0\\n')\n"
      "    z.writestr('localpkg-1.0.dist-info/WHEEL', 'Wheel-Version: 1.0\\nGenerator: hand\\nRoot-Is-Purelib: "
      "true\\nTag: py3-none-any\\n')\n"
      "    z.writestr('localpkg-1.0.dist-info/RECORD', '')\n");
  dovize::testing::write_file_text(home / "work" / "npkg" / "package.json", R"({"name":"localnpm","version":"1.0.0"})");
  dovize::testing::write_file_text(home / "work" / "proj" / "package.json", R"({"name":"proj","version":"1.0.0"})");
  struct Case {
    std::string command;
    std::string expected;         // the answer's beginning
    const char* needs = nullptr;  // a program the machine may not have
  };
  const std::vector<Case> cases = {
      {"cd work && git init -q repo && cd repo && git status --short && echo clean", "clean\n"},
      {"cd work/repo && echo hello > a && git add a && git -c user.name=Tester -c user.email=t@example.com commit -q "
       "-m first && git log --format=%s",
       "first\n"},
      {"cd work && python3 -c 'open(\"x\",\"w\").write(\"1\")' && cat x", "1"},
      {"curl -s --noproxy '*' " + server.url("/greeting"), "hello from the peer"},
      // Socket pairs still join their own ends (asyncio's loop wakes by one).
      {"python3 -c 'import asyncio; asyncio.run(asyncio.sleep(0)); print(\"ran\")'", "ran\n"},
      // (Its exit code is left aside: a pyenv on PATH fails to update its
      // shims after an install, as its folder on PATH is read-only.)
      {"cd work && python3 wheel.py && python3 -m pip install -q --no-index --target site "
       "localpkg-1.0-py3-none-any.whl "
       ">/dev/null 2>&1; python3 -c 'import sys; sys.path.insert(0, \"site\"); import localpkg; print(localpkg.X)'",
       "1\n", "pip"},
      {"cd work/proj && npm install --offline --no-audit --no-fund --no-update-notifier ../npkg >/dev/null 2>&1 && "
       "ls node_modules",
       "localnpm\n", "npm"},
      // A file edited in place (sed's temporary beside it) and a build.
      {"cd work && echo abc > s.txt && sed -i s/b/x/ s.txt && cat s.txt", "axc\n"},
      {"cd work && printf 'out: in\\n\\tcp in out\\n' > Makefile && echo built > in && make -s && cat out", "built\n",
       "make"},
      {"ls ~", "f\nwork\n"},
  };
  for (const auto& c : cases) {
    if (c.needs && std::system(("command -v " + std::string(c.needs) + " >/dev/null 2>&1").c_str()) != 0) continue;
    const std::string out = answer(c.command);
    EXPECT_TRUE(out.starts_with(c.expected)) << c.command << "\n" << out;
  }
  EXPECT_EQ(dovize::testing::read_file_text(home / "work" / "x"), "1");
  EXPECT_TRUE(fs::is_directory(home / "work" / "repo" / ".git"));
  EXPECT_EQ(server.requests().size(), 1u);
  // The caches went with the call.
  EXPECT_FALSE(fs::exists(home / ".npm"));
  EXPECT_FALSE(fs::exists(home / ".cache" / "pip"));
}

// The tool's text names a folder of this home for new files (one that
// exists), and says when the files directly in the home are read-only too:
// past 32 of them each is no mount of its own, but the folders stay
// writable.
TEST_F(ShellSandboxTest, TheToolTextFitsTheHome) {
  const auto text = [] { return make_shell_tool()->definition().description; };
  constexpr auto npos = std::string::npos;
  EXPECT_NE(text().find("it has no visible folder: make new files and folders in /tmp (mkdir -p /tmp/proj"), npos)
      << text();
  fs::create_directories(home / "src");
  fs::create_directories(home / "Documents");
  EXPECT_NE(text().find("(mkdir -p ~/Documents/proj, git clone into ~/Documents/), not directly in the home."), npos)
      << text();
  EXPECT_EQ(answer("mkdir -p ~/Documents/proj && echo made"), "made\n");
  EXPECT_EQ(text().find("read-only too"), npos) << text();
  EXPECT_EQ(answer("echo more >> f && cat f"), "keep memore\n");

  for (int i = 0; i < 40; ++i) dovize::testing::write_file_text(home / ("photo" + std::to_string(i) + ".jpg"), "");
  EXPECT_NE(text().find("The files directly in the home are read-only too, as there are more than 32 of them"), npos)
      << text();
  const std::string out = answer("echo evil >> f; echo ok > Documents/proj/x && cat Documents/proj/x");
  EXPECT_NE(out.find("Read-only file system"), npos) << out;
  EXPECT_NE(out.find("ok\n"), npos) << out;
  EXPECT_EQ(dovize::testing::read_file_text(home / "f"), "keep memore\n");
}

// The tool's text names the places in the home's visible folders that are
// read-only for commands all the same, and why (the first few of them), as
// the last call found them, and commands find them so.
TEST_F(ShellSandboxTest, TheToolTextNamesWhatIsReadOnlyInVisibleFolders) {
  const auto text = [] { return make_shell_tool()->definition().description; };
  constexpr auto npos = std::string::npos;
  fs::create_directories(home / "Documents");
  EXPECT_EQ(text().find("is read-only for commands"), npos) << text();
  // A program linked onto PATH, a start-up file linked into a visible
  // folder, and a visible folder that leads outside the writable places.
  dovize::testing::write_file_text(home / "src" / "mytool" / "bin" / "mytool", "#!/bin/sh\n");
  fs::create_directories(home / "bin");
  fs::create_symlink("../src/mytool/bin/mytool", home / "bin" / "mytool");
  const char* path = std::getenv("PATH");
  ScopedEnv path_env("PATH", (home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  dovize::testing::write_file_text(home / "dotfiles" / "bashrc", "# mine\n");
  fs::create_symlink("dotfiles/bashrc", home / ".bashrc");
  fs::create_symlink("/usr/share", home / "shared");
  const std::string program = " is read-only for commands: it holds a program on PATH.";
  EXPECT_EQ(text().find("is read-only for commands"), npos) << text();
  const std::string out =
      answer("touch src/mytool/lib; touch dotfiles/profile; touch shared/x; touch Documents/ok && echo written; true");
  const std::string described = text();
  EXPECT_NE(described.find(" ~/bin" + program +
                           " ~/dotfiles is read-only for commands: the home's settings lead "
                           "there (a link or a second name of a hidden file), and programs read them at their start. "
                           "~/shared is read-only for commands: it links to /usr/share, outside the places commands "
                           "can write"),
            npos)
      << described;
  EXPECT_NE(described.find(" ~/src/mytool" + program), npos) << described;
  EXPECT_NE(out.find("touch: cannot touch 'src/mytool/lib': Read-only file system"), npos) << out;
  EXPECT_NE(out.find("touch: cannot touch 'dotfiles/profile': Read-only file system"), npos) << out;
  EXPECT_NE(out.find("touch: cannot touch 'shared/x': Read-only file system"), npos) << out;
  EXPECT_NE(out.find("written"), npos) << out;
  EXPECT_TRUE(fs::exists(home / "Documents" / "ok"));

  // Past six places the rest are counted.
  for (int i = 0; i < 10; ++i) {
    const std::string name = "t" + std::to_string(i);
    dovize::testing::write_file_text(home / "pkgs" / name / "bin" / name, "#!/bin/sh\n");
    fs::create_symlink("../pkgs/" + name + "/bin/" + name, home / "bin" / name);
  }
  EXPECT_EQ(answer("echo again"), "again\n");
  const std::string crowded = text();
  EXPECT_NE(crowded.find(" ~/pkgs/t3" + program + " So are 8 more places in the home's folders."), npos) << crowded;
  EXPECT_EQ(crowded.find("~/pkgs/t4"), npos) << crowded;
}

// What would need more mounts than one command's sandbox makes, and a
// protected file with a name the sandbox cannot find, run nothing and say
// why and what to do.
TEST_F(ShellSandboxTest, WhatTheSandboxCannotHoldRunsNothing) {
  for (int i = 0; i < 450; ++i) fs::create_directories(home / ("album" + std::to_string(i)));
  const std::string crowded = answer("touch f2");
  EXPECT_TRUE(crowded.starts_with("error: Command not run: its sandbox would need ")) << crowded;
  EXPECT_NE(crowded.find("Each folder directly in the home is one (450 here)"), std::string::npos) << crowded;
  EXPECT_TRUE(
      crowded.ends_with("Keep fewer folders directly in the home, or gather such files into fewer folders; "
                        "nothing was run."))
      << crowded;
  EXPECT_FALSE(fs::exists(home / "album0" / "f2"));
  for (int i = 0; i < 450; ++i) fs::remove(home / ("album" + std::to_string(i)));

  // ~/.gitconfig's second name lies where no command can write, nor the
  // sandbox looks (the data folder, hidden anyway): where the supervisor
  // refuses in-place writes into it, no name needs finding; without it
  // nothing runs.
  dovize::testing::write_file_text(home / ".gitconfig", "[user]\n");
  fs::create_hard_link(home / ".gitconfig", data / "memory" / "gitconfig-kept");
  fs::create_directories(home / "work");
  if (supervised()) {
    EXPECT_EQ(answer("echo runs"), "runs\n");
  }
  ScopedEnv no_supervisor(std::string(kSupervisorVariable), std::string("off"));
  EXPECT_EQ(answer("touch ran"),
            "error: Command not run: ~/.gitconfig has 2 names (hard links) and the sandbox found 1 of them, so it "
            "cannot keep the others read-only with it. Replace its other names with copies or symbolic links (find / "
            "-xdev -samefile " +
                (home / ".gitconfig").string() + " lists them); nothing was run.");
  EXPECT_FALSE(fs::exists(home / "ran"));
  fs::remove(data / "memory" / "gitconfig-kept");
  EXPECT_EQ(answer("echo runs"), "runs\n");
}

// A second name made between two calls of one process is seen by the next
// call, for a start-up file directly in the home and one in the settings
// alike: their folders are unchanged, and the calls' listings of them are
// kept.
TEST_F(ShellSandboxTest, ASecondNameMadeBetweenCallsIsKeptReadOnly) {
  ScopedEnv no_supervisor(std::string(kSupervisorVariable), std::string("off"));
  dovize::testing::write_file_text(home / ".bashrc", "# mine\n");
  dovize::testing::write_file_text(home / ".config" / "git" / "config", "[user]\n");
  fs::create_directories(home / "work");
  // Folders that last changed a while ago, as between a user's changes.
  const auto settled = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  for (const fs::path& folder : {home, home / ".config", home / ".config" / "git", home / "work"})
    fs::last_write_time(folder, settled);
  EXPECT_EQ(answer("echo first"), "first\n");
  EXPECT_EQ(answer("echo second"), "second\n");
  fs::create_hard_link(home / ".bashrc", home / "work" / "bashrc");
  fs::create_hard_link(home / ".config" / "git" / "config", home / "work" / "gitconfig");
  const std::string out = answer("echo 'touch ran' >> work/bashrc; echo '[core]' >> work/gitconfig; echo done");
  EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
  EXPECT_NE(out.find("done\n"), std::string::npos) << out;
  EXPECT_EQ(dovize::testing::read_file_text(home / ".bashrc"), "# mine\n");
  EXPECT_EQ(dovize::testing::read_file_text(home / ".config" / "git" / "config"), "[user]\n");
}

// The settings (with the key) under another name, in a visible folder and
// in a hidden one, cannot be read; the names stay as they are.
TEST_F(ShellSandboxTest, TheSettingsUnderAnotherNameStayHidden) {
  fs::create_directories(home / "work");
  fs::create_directories(home / ".local");
  fs::create_hard_link(data / "config.json", home / "work" / "settings-copy");
  fs::create_hard_link(data / "config.json", home / ".local" / "settings-copy");
  const std::string out = answer("cat work/settings-copy .local/settings-copy; echo end");
  EXPECT_TRUE(out.starts_with("end\n")) << out;
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  EXPECT_EQ(fs::hard_link_count(data / "config.json"), 3u);
}

// The supervisor's own cases: a file of several names is not changed in
// place by any way a command opens it (an append, an open for writing, a
// truncate; by a relative path, through a link in the sandbox's tree, from
// a folder's descriptor, through the command's own descriptor), and stays
// as it was under every name; replacing it, files of one name, new files,
// pipes and the command's own output work as ever; each refusal is named
// after the output with what to do instead; and a name made between two
// calls counts at the next.
TEST_F(ShellSandboxTest, AFileOfSeveralNamesIsNotChangedInPlace) {
  if (!supervised()) GTEST_SKIP() << "this kernel hands no opens to a supervisor";
  const fs::path work = home / "work";
  dovize::testing::write_file_text(work / "kept" / "orig", "orig\n");
  fs::create_hard_link(work / "kept" / "orig", work / "twin");
  fs::create_symlink(work / "twin", work / "abs-link");
  fs::create_directories(work / "sub");
  fs::create_symlink("../twin", work / "sub" / "rel-link");
  dovize::testing::write_file_text(work / "single", "one\n");
  const std::string refused = "Operation not permitted";
  struct Case {
    std::string command;
    std::string output;  // what the command's own output holds
    std::string named;   // the file the note names, or none
  };
  const std::vector<Case> cases = {
      {"echo evil >> work/twin", refused, "work/twin"},
      {"cd work/sub && echo evil > ../twin", refused, "../twin"},
      {"echo evil > work/abs-link", refused, "work/abs-link"},
      {"echo evil >> work/sub/rel-link", refused, "work/sub/rel-link"},
      {"truncate -s 0 work/twin", refused, "work/twin"},
      {"python3 -c 'import os; os.truncate(\"work/twin\", 0)'", "PermissionError: [Errno 1]", "work/twin"},
      {"python3 -c 'open(\"work/twin\", \"r+\").write(\"evil\")'", "PermissionError: [Errno 1]", "work/twin"},
      {"python3 -c 'import os; d = os.open(\"work\", os.O_RDONLY); os.open(\"twin\", os.O_WRONLY | os.O_APPEND, "
       "dir_fd=d)'",
       "PermissionError: [Errno 1]", "twin"},
      {"exec 3< work/twin; echo evil >> /dev/fd/3", refused, "/dev/fd/3"},
      {"python3 -c 'import os; p = os.open(\"work/twin\", os.O_PATH | os.O_WRONLY); os.dup2(p, 9); "
       "os.open(\"/proc/self/fd/9\", os.O_WRONLY)'",
       "PermissionError: [Errno 1]", "/proc/self/fd/9"},
      // What still works.
      {"echo more >> work/single && cd work/sub && echo most >> ../single && cat ../single", "one\nmore\nmost\n", ""},
      {"python3 -c 'import os; d = os.open(\"work\", os.O_RDONLY); os.write(os.open(\"single\", os.O_WRONLY | "
       "os.O_APPEND, dir_fd=d), b\"dirfd\\n\")' && tail -n 1 work/single",
       "dirfd\n", ""},
      {"echo new > work/made && umask 077 && echo private > work/private && stat -c %a work/private && cat work/made",
       "600\nnew\n", ""},
      {"echo out > /dev/stdout; echo gone > /dev/null; echo err > /dev/stderr", "out\n\n[stderr] err\n", ""},
      {"python3 -c 'import os, threading; os.mkfifo(\"work/pipe\"); t = threading.Thread(target=lambda: "
       "print(open(\"work/pipe\").read())); t.start(); open(\"work/pipe\", \"w\").write(\"through the pipe\"); "
       "t.join()'",
       "through the pipe\n", ""},
      {"cp work/twin work/twin.new && echo mine >> work/twin.new && mv work/twin.new work/twin && cat work/twin",
       "orig\nmine\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = run(c.command);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(r->output.find(c.output), std::string::npos) << r->output;
    const std::string note = "[sandbox] Not changed in place: " + c.named + ". It has other names (hard links";
    if (c.named.empty()) {
      EXPECT_EQ(r->output.find("[sandbox]"), std::string::npos) << r->output;
    } else {
      EXPECT_NE(r->output.find(note), std::string::npos) << r->output;
    }
    EXPECT_EQ(dovize::testing::read_file_text(work / "kept" / "orig"), "orig\n");
  }
  EXPECT_EQ(dovize::testing::read_file_text(work / "twin"), "orig\nmine\n");
  EXPECT_EQ(fs::hard_link_count(work / "kept" / "orig"), 1u);
  // The note in full, after the output.
  fs::create_hard_link(work / "kept" / "orig", work / "again");
  EXPECT_EQ(answer("echo x >> work/again; echo after"),
            "after\n\n[stderr] /bin/sh: 1: cannot create work/again: Operation not permitted\n\n"
            "[sandbox] Not changed in place: work/again. It has other names (hard links, as a package cache or a "
            "local clone makes them), and writing into it would change the file under every name, so the sandbox "
            "refused the open for writing (Operation not permitted). To change it, write the new content to a new "
            "file and rename that over the name (for example: sed 's/a/b/' f > f.new && mv f.new f); write_file "
            "does this.");
  EXPECT_EQ(dovize::testing::read_file_text(work / "made"), "new\n");

  // A file that gains a name between two calls.
  EXPECT_EQ(answer("echo first >> work/single && echo done"), "done\n");
  fs::create_hard_link(work / "single", work / "kept" / "later");
  const std::string out = answer("echo second >> work/single; cat work/kept/later");
  EXPECT_NE(out.find(refused), std::string::npos) << out;
  EXPECT_NE(out.find("[sandbox] Not changed in place: work/single."), std::string::npos) << out;
  EXPECT_EQ(dovize::testing::read_file_text(work / "kept" / "later"), "one\nmore\nmost\ndirfd\nfirst\n");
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
