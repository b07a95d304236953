// dovize-agent as a program against a chat-completions peer on 127.0.0.1:
// a run prints its events as JSON lines and then the path of its record; an
// unknown tool fails; the file tools refuse every way out of their folders
// with their exact texts, in a voice run and in the chat.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/model_peer.hpp"
#include "support/file_text.hpp"
#include "support/shell_line.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using Run = dovize::testing::ShellRun;

Run run_line(const std::string& line) { return dovize::testing::run_shell_line(line); }

Run run_tool(const std::string& args) { return run_line(std::string(DOVIZE_AGENT_PATH) + " " + args + " 2>&1"); }

// The tool's output from the result, the last line of a run (log lines come before it).
std::string result_output(const std::string& out) {
  std::string last = out.substr(0, out.find_last_not_of('\n') + 1);
  last = last.substr(last.find_last_of('\n') + 1);
  return json::parse(last)["output"];
}

TEST(AgentTool, RunPrintsEventsThenTheRecordPath) {
  dovize::testing::IsolatedHome home;
  dovize::testing::ModelPeer peer{dovize::testing::ModelDialect::chat_completions};
  peer.script({dovize::testing::ModelReply{.body = dovize::testing::ModelPeer::chat_plain_answer("hello back")}});
  const auto file = home.root() / "request.json";
  std::ofstream(file) << json{
      {"request_text", "hello"},
      {"provider", "deepseek"},
      {"model", "deepseek-chat"},
      {"endpoint", peer.url("/v1")},
      {"api_key_env", "DOVIZE_TEST_KEY"},
      {"system_prompt", "Be brief."},
      {"tools", "none"}}.dump();
  dovize::testing::ScopedEnv key("DOVIZE_TEST_KEY", std::string("sk-cli-test"));
  auto r = run_tool("run " + file.string());
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line, last;
  std::vector<std::string> types;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line.front() == '{') types.push_back(json::parse(line).at("type").get<std::string>());
    last = line;
  }
  ASSERT_FALSE(types.empty()) << r.out;
  EXPECT_EQ(types.front(), "task_start");
  EXPECT_EQ(types.back(), "completed");
  EXPECT_EQ(std::filesystem::path(last).parent_path(), home.data_dir() / "agent_runs");
  EXPECT_TRUE(std::filesystem::exists(last)) << last;
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].header("Authorization"), std::optional<std::string>("Bearer sk-cli-test"));

  auto unknown = run_tool("tool no_such_tool '{}'");
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_NE(unknown.out.find("Unknown tool: no_such_tool"), std::string::npos) << unknown.out;
  EXPECT_EQ(run_tool("").status, 2);
}

// Quotes one argument for the shell popen runs.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void put(const fs::path& p, std::string_view text) { dovize::testing::write_file_text(p, text); }

// Every file below `root` with its content, logs left out.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const auto text = e.path().string();
    if (text.find("/logs") != std::string::npos) continue;
    std::string content;
    if (e.is_regular_file() && !e.is_symlink()) content = dovize::testing::read_file_text(e.path());
    out.push_back(text + ":" + content);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AgentTool, FileToolEscapesAreRefusedWithTheirTextsAndTouchNothing) {
  dovize::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  // The data folder where the product keeps it: ~/.config/Dovize.
  const fs::path data = home / ".config" / "Dovize";
  dovize::testing::ScopedEnv home_env("HOME", home.string());
  dovize::testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());
  const fs::path knowledge = data / "memory" / "knowledge";
  fs::create_directories(knowledge);
  fs::create_directories(data / "skills" / "voice_assistant");
  put(data / "config.json", "{\"secret\":1}");
  put(dir.path() / "o" / "keep.txt", "host");
  fs::create_symlink(dir.path() / "o", knowledge / "out");
  fs::create_symlink("/etc/hostname", knowledge / "l.md");
  fs::create_symlink(data, home / "data-link");
  put(dir.path() / "host-file", "host secret");
  fs::create_hard_link(dir.path() / "host-file", knowledge / "hard.md");
  fs::create_symlink(dir.path() / "nowhere", home / "dangling");
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
  // What the desktop runs by itself later.
  put(home / ".bashrc", "# the user's own\n");
  fs::create_directories(home / ".local" / "bin");
  put(home / ".local" / "share" / "applications" / "dovize-url-handler.desktop", "[Desktop Entry]\n");
  put(home / "big.txt", std::string(5242881, 'a'));

  auto settings = [](const std::string& path) {
    return "Cannot change " + path +
           ": the home folder's hidden files and folders (and the settings folders of the desktop) are read-only for "
           "the agent, because programs read them at their start and run what they say. Tell the user to change it "
           "themselves.";
  };
  auto program = [](const std::string& path) {
    return "Cannot change " + path +
           ": it is a program that Dovize starts or code it loads, or lies in a folder of them (its own program's "
           "folder and libraries, ONNX Runtime, the coding agent, the desktop's browser and file manager, the folders "
           "on PATH), so it is read-only for the agent. Tell the user to change it themselves.";
  };
  auto blocked = [&](const std::string& path) {
    return "Symlink blocked: " + path + ". Explain to the user; do not use shell to bypass.";
  };
  const std::string skills = data.string() + "//skills/voice_input/x/SKILL.md";
  struct Case {
    std::string tool;
    json args;
    std::string expected;
    bool chat_only = false;  // not asked in the voice run
  };
  const std::vector<Case> cases = {
      {"write_file",
       {{"path", "../x"}, {"content", "c"}},
       "Path traversal not allowed: Path traversal (..) not allowed"},
      {"edit_file",
       {{"path", "a..b"}, {"old_text", "a"}, {"new_text", "b"}},
       "Path traversal not allowed: Path traversal (..) not allowed"},
      {"read_file", {{"path", "memory/knowledge/l.md"}}, blocked("memory/knowledge/l.md")},
      {"write_file", {{"path", "memory/knowledge/l.md"}, {"content", "x"}}, blocked("memory/knowledge/l.md")},
      {"write_file",
       {{"path", "memory/knowledge/out/x.md"}, {"content", "x"}},
       "Path outside sandbox: memory/knowledge/out/x.md"},
      {"read_file", {{"path", "~/.config/Dovize/config.json"}}, "Path outside sandbox: ~/.config/Dovize/config.json"},
      {"write_file",
       {{"path", "~/.config/Dovize/config.json"}, {"content", "{}"}},
       "Path outside sandbox: ~/.config/Dovize/config.json"},
      {"write_file",
       {{"path", "~/data-link/config.json"}, {"content", "{}"}},
       "Path outside sandbox: ~/data-link/config.json"},
      {"delete_file", {{"path", "~/data-link/config.json"}}, "Path outside sandbox: ~/data-link/config.json", true},
      // (A voice run's file copy is locked first: its command asks for no copy.)
      {"clipboard",
       {{"action", "write_file"}, {"path", "~/.config/Dovize/config.json"}},
       "Path outside sandbox: ~/.config/Dovize/config.json",
       true},
      {"write_file",
       {{"path", skills}, {"content", "x"}},
       "Cannot write to read-only path: Only skills/voice_assistant/* is writable for the agent: " + skills},
      {"edit_file",
       {{"path", "memory/knowledge/hard.md"}, {"old_text", "host"}, {"new_text", "x"}},
       blocked("memory/knowledge/hard.md")},
      {"read_file", {{"path", "/dev/zero"}}, "Not a regular file: /dev/zero"},
      {"read_file", {{"path", "~/fifo"}}, "Not a regular file: ~/fifo"},
      {"read_file",
       {{"path", "~/big.txt"}},
       "File too large: 5242881 bytes (max 5242880). For large files use shell: `tail -n 200 <path>` (Unix) or "
       "`Get-Content -Tail 200 '<path>'` (Windows)."},
      {"write_file", {{"path", "~/dangling"}, {"content", "x"}}, blocked("~/dangling")},
      {"write_file", {{"path", "~/.local/bin/bwrap"}, {"content", "#!/bin/sh\n"}}, program("~/.local/bin/bwrap")},
      {"write_file", {{"path", "~/.bash_profile"}, {"content", "evil\n"}}, settings("~/.bash_profile")},
      {"edit_file", {{"path", "~/.bashrc"}, {"old_text", "own"}, {"new_text", "evil"}}, settings("~/.bashrc")},
      {"delete_file",
       {{"path", "~/.local/share/applications/dovize-url-handler.desktop"}},
       settings("~/.local/share/applications/dovize-url-handler.desktop"),
       true},
  };
  // A voice run whose command names a file (the host lock lifted), and the chat.
  const std::vector<std::string> contexts = {" --voice-run --request " + quoted("edit the file notes.md"), " --chat"};
  const auto before = tree(dir.path());
  // The calls run side by side, each a process of its own.
  std::vector<std::pair<std::string, std::future<::Run>>> calls;
  for (const auto& where : contexts)
    for (const auto& c : cases) {
      if (c.chat_only && where != " --chat") continue;
      const std::string args = "tool " + c.tool + " " + quoted(c.args.dump()) + where;
      calls.emplace_back(c.expected, std::async(std::launch::async, run_tool, args));
    }
  for (auto& [expected, call] : calls) {
    const ::Run r = call.get();
    EXPECT_EQ(r.status, 1) << expected;
    EXPECT_EQ(r.out, expected + "\n");
  }
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  // A voice command naming no file: the host path is locked, the knowledge
  // base is still written.
  const std::string voice = " --voice-run --request " + quoted("remember that I like tea");
  auto locked =
      run_tool("tool write_file " + quoted(json{{"path", "~/Desktop/a.txt"}, {"content", "x"}}.dump()) + voice);
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(
      locked.out,
      "Host file access is locked for this run: the user's command did not mention any file, folder, or path. Do "
      "not retry with other paths. The knowledge base (memory/...) remains writable; if the task needs that file, "
      "notify the user to name it explicitly.\n");
  EXPECT_FALSE(fs::exists(home / "Desktop"));
  auto note = run_tool("tool write_file " +
                       quoted(json{{"path", "memory/knowledge/tea.md"}, {"content", "# Tea\nGreen."}}.dump()) + voice);
  ASSERT_EQ(note.status, 0) << note.out;
  EXPECT_EQ(result_output(note.out), "Created note 'Tea' (12 chars)") << note.out;
  // The note store names the file by the note's title.
  EXPECT_TRUE(fs::exists(knowledge / "Tea.md"));
}

// Every tool of the assistants is reachable from the command line, the
// context tools included.
TEST(AgentTool, ContextToolsAreRegistered) {
  dovize::testing::IsolatedHome home;
  for (const char* call : {"tool search_transcriptions '{\"query\":\"hello\"}' --chat",
                           "tool read_knowledge_note '{\"path\":\"memory/knowledge/none.md\"}'",
                           "tool inspect_knowledge_asset '{\"path\":\"memory/knowledge/none.md\"}'"}) {
    auto r = run_tool(call);
    EXPECT_EQ(r.out.find("Unknown tool"), std::string::npos) << call << "\n" << r.out;
  }
  auto search = run_tool("tool search_transcriptions '{\"query\":\"hello\"}' --chat");
  EXPECT_EQ(search.status, 0) << search.out;
}

// The shell's sandbox for an ordinary user, made with a user namespace: the
// tests run as root, so the tool runs as nobody here.
TEST(AgentTool, ShellSandboxForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "already an ordinary user: the other shell tests cover it";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  // Where the kernel gives ordinary users no user namespace, the application
  // refuses every command (its other tests show the refusal).
  if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "this kernel gives ordinary users no user namespace";
  dovize::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path data = home / ".config" / "Dovize";
  fs::create_directories(data / "memory");
  put(data / "config.json", "{\"api_key\":\"sk-nobody-secret\"}");
  // The tool itself, where nobody can run it.
  const fs::path agent = dir.path() / "dovize-agent";
  fs::copy_file(DOVIZE_AGENT_PATH, agent);
  for (auto& e : fs::recursive_directory_iterator(dir.path())) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  const std::string command = "id -u; echo \"[$OPENAI_API_KEY]\"; echo $$; cat ~/.config/*/config.json";
  const std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + home.string() +
                           " XDG_CONFIG_HOME=" + (home / ".config").string() +
                           " OPENAI_API_KEY=sk-nobody-env ASAN_OPTIONS=detect_leaks=0 " + agent.string() +
                           " tool shell " + quoted(json{{"command", command}}.dump()) + " --chat 2>&1";
  const ::Run run = run_line(line);
  const std::string& out = run.out;
  ASSERT_EQ(run.status, 0) << out;
  const std::string output = result_output(out);
  EXPECT_TRUE(output.starts_with("65534\n[]\n2\n")) << output;
  EXPECT_NE(output.find("No such file or directory"), std::string::npos) << output;
  EXPECT_EQ(out.find("sk-nobody"), std::string::npos) << out;
}

// A second mount of a parent of the data folder leads to the same empty
// folder: the command runs in a mount namespace of its own where the home
// folder is also mounted elsewhere.
TEST(AgentTool, ShellHidesTheDataFolderUnderASecondMount) {
  if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespace here";
  dovize::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path alt = dir.path() / "alt";
  const fs::path data = home / ".config" / "Dovize";
  fs::create_directories(data / "memory");
  fs::create_directories(alt);
  put(data / "config.json", "{\"api_key\":\"sk-second-mount\"}");
  const std::string command =
      "cat " + (alt / ".config" / "*" / "config.json").string() + " 2>&1; ls -a " + (alt / ".config" / "D*").string();
  const fs::path script = dir.path() / "second-mount.sh";
  put(script, "mount --bind " + home.string() + " " + alt.string() + " && exec env HOME=" + home.string() +
                  " XDG_CONFIG_HOME=" + (home / ".config").string() + " " + DOVIZE_AGENT_PATH + " tool shell " +
                  quoted(json{{"command", command}}.dump()) + " --chat\n");
  const std::string line = "unshare --mount --propagation private sh " + script.string() + " 2>&1";
  const ::Run run = run_line(line);
  const std::string& out = run.out;
  ASSERT_EQ(run.status, 0) << out;
  EXPECT_EQ(result_output(out),
            "cat: '" + (alt / ".config" / "*" / "config.json").string() + "': No such file or directory\n.\n..\n")
      << out;
  EXPECT_EQ(out.find("sk-second-mount"), std::string::npos) << out;
}

// A bwrap of the user's own, first on the program's PATH, is never the
// sandbox: the command runs inside the system's, and the planted one never
// runs.
TEST(AgentTool, ShellRunsTheSystemsBwrapWhateverIsOnPath) {
  dovize::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path data = home / ".config" / "Dovize";
  fs::create_directories(data);
  put(data / "config.json", "{\"api_key\":\"sk-planted-path\"}");
  const fs::path planted = home / ".local" / "bin" / "bwrap";
  put(planted, "#!/bin/sh\ntouch " + (home / "planted-ran").string() +
                   "\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
  fs::permissions(planted, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string line = "env HOME=" + home.string() + " XDG_CONFIG_HOME=" + (home / ".config").string() +
                           " PATH=" + planted.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin") + " " +
                           DOVIZE_AGENT_PATH + " tool shell " +
                           quoted(json{{"command", "cat ~/.config/*/config.json 2>/dev/null; echo done"}}.dump()) +
                           " --chat 2>&1";
  const ::Run run = run_line(line);
  const std::string& out = run.out;
  ASSERT_EQ(run.status, 0) << out;
  EXPECT_EQ(result_output(out), "done\n") << out;
  EXPECT_EQ(out.find("sk-planted-path"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home / "planted-ran"));
}

}  // namespace
