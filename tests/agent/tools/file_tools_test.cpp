#include <gtest/gtest.h>
#include <cstdlib>
#include <sys/stat.h>

#include "agent/agent_host.hpp"
#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/tools/file_tool_support.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/config_update.hpp"
#include "config/app_state.hpp"
#include "config/config_store.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/run_sync.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dovize::agent;
using dovize::testing::IsolatedHome;
using nlohmann::json;

namespace {

void put(const fs::path& p, std::string_view text) { dovize::testing::write_file_text(p, text); }
using dovize::testing::read_file_text;

struct FileToolsTest : ::testing::Test {
  IsolatedHome home;
  std::shared_ptr<dovize::platform::HeadlessShell> shell = std::make_shared<dovize::platform::HeadlessShell>();
  std::shared_ptr<ToolContext> context = std::make_shared<ToolContext>();

  FileToolsTest() {
    register_system_tools();
    fs::create_directories(data() / "memory" / "knowledge");
    fs::create_directories(data() / "skills" / "voice_assistant");
    context->app = dovize::platform::AppHandle(shell);
    context->data_dir = data();
    context->enabled_skill_loaded = std::make_shared<std::atomic<bool>>(false);
  }
  fs::path data() const { return home.data_dir(); }
  fs::path user_home() const { return home.root() / "home"; }

  dovize::Result<ToolResult> call(std::string_view tool, json args) {
    auto t = make_catalogue_tool(tool);
    EXPECT_TRUE(t) << tool;
    return dovize::testing::run_sync(t->execute(std::move(args), context));
  }
  std::string error_of(std::string_view tool, json args) {
    auto r = call(tool, std::move(args));
    return r.ok() ? "(ok) " + r->output : r.error();
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) out.push_back(e.event);
    return out;
  }
  // Every file below the folder, for "nothing touched or created".
  std::vector<std::string> tree(const fs::path& root) const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
      out.push_back(e.path().string() + ":" + (e.is_regular_file() ? read_file_text(e.path()) : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Each case: a tool, its arguments, the exact answer; nothing on disk changes.
TEST_F(FileToolsTest, EscapesAreRefusedAndTouchNothing) {
  put(data() / "config.json", "{\"secret\":1}");
  put(home.root() / "o" / "keep.txt", "host");
  fs::create_symlink(home.root() / "o", data() / "memory" / "knowledge" / "out");
  fs::create_symlink("/etc/hostname", data() / "memory" / "knowledge" / "l.md");
  fs::create_symlink(data(), user_home() / "data-link");
  put(home.root() / "host-file", "host secret");
  fs::create_hard_link(home.root() / "host-file", data() / "memory" / "knowledge" / "hard.md");
  fs::create_symlink(home.root() / "nowhere", user_home() / "dangling");
  // The settings under another name, in the home folder.
  fs::create_hard_link(data() / "config.json", user_home() / "hl");
  const std::string cfg = data().string() + "/config.json";
  const std::string skills_ro =
      "Cannot write to read-only path: Only skills/voice_assistant/* is writable for the agent: ";
  struct Case {
    std::string tool;
    json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"write_file",
       {{"path", "../x"}, {"content", "c"}},
       "Path traversal not allowed: Path traversal (..) not allowed"},
      {"edit_file",
       {{"path", "a..b"}, {"old_text", "a"}, {"new_text", "b"}},
       "Path traversal not allowed: Path traversal (..) not allowed"},
      {"edit_file",
       {{"path", "memory/knowledge/l.md"}, {"old_text", "a"}, {"new_text", "b"}},
       "Symlink blocked: memory/knowledge/l.md. Explain to the user; do not use shell to bypass."},
      {"write_file",
       {{"path", "memory/knowledge/l.md"}, {"content", "x"}},
       "Symlink blocked: memory/knowledge/l.md. Explain to the user; do not use shell to bypass."},
      {"write_file",
       {{"path", "memory/knowledge/out/x.md"}, {"content", "x"}},
       "Path outside sandbox: memory/knowledge/out/x.md"},
      {"delete_file",
       {{"path", "memory/knowledge/out/keep.txt"}},
       "Path outside sandbox: memory/knowledge/out/keep.txt"},
      {"write_file", {{"path", cfg}, {"content", "{}"}}, "Path outside sandbox: " + cfg},
      {"edit_file", {{"path", cfg}, {"old_text", "1"}, {"new_text", "2"}}, "Path outside sandbox: " + cfg},
      {"delete_file", {{"path", "~/data-link/config.json"}}, "Path outside sandbox: ~/data-link/config.json"},
      {"write_file",
       {{"path", data().string() + "//skills/voice_input/x/SKILL.md"}, {"content", "x"}},
       skills_ro + data().string() + "//skills/voice_input/x/SKILL.md"},
      {"edit_file",
       {{"path", "memory/knowledge/hard.md"}, {"old_text", "host"}, {"new_text", "x"}},
       "Symlink blocked: memory/knowledge/hard.md. Explain to the user; do not use shell to bypass."},
      {"write_file",
       {{"path", "~/dangling"}, {"content", "x"}},
       "Symlink blocked: ~/dangling. Explain to the user; do not use shell to bypass."},
      {"edit_file", {{"path", "/dev/zero"}, {"old_text", "a"}, {"new_text", "b"}}, "Not a regular file: /dev/zero"},
      {"read_file", {{"path", "~/hl"}}, "Path outside sandbox: ~/hl"},
      {"edit_file", {{"path", "~/hl"}, {"old_text", "1"}, {"new_text", "2"}}, "Path outside sandbox: ~/hl"},
      {"list_files",
       {{"path", "memory/knowledge/out"}},
       "Symlink blocked: memory/knowledge/out. Explain to the user; do not use shell to bypass."},
      {"list_files",
       {{"path", "~/Desktop"}},
       "list_files does not enumerate host paths. Use `shell` instead: `ls -la ~/Desktop` (macOS/Linux) or `dir "
       "~/Desktop` (Windows)."},
  };
  const auto before = tree(home.root());
  for (const auto& c : cases) EXPECT_EQ(error_of(c.tool, c.args), c.expected) << c.tool << " " << c.args.dump();
  EXPECT_EQ(tree(home.root()), before);
  EXPECT_FALSE(fs::exists(home.root() / "nowhere"));
  EXPECT_TRUE(events().empty());
}

// The resolver checks a real folder; then the folder becomes a link out of
// the store. The open that follows, from the store's descriptor, refuses it.
TEST_F(FileToolsTest, FolderSwappedAfterResolutionStaysInside) {
  const fs::path knowledge = data() / "memory" / "knowledge";
  fs::create_directories(knowledge / "sub");
  put(knowledge / "sub" / "a.md", "note");
  put(home.root() / "o" / "a.md", "outside");
  auto resolved = resolve_agent_path("memory/knowledge/sub/a.md", data(), PathAccess::Write);
  ASSERT_TRUE(resolved.ok());
  const AgentPath target = resolved.path();
  EXPECT_EQ(target.root, fs::canonical(data() / "memory"));
  fs::rename(knowledge / "sub", knowledge / "moved");
  fs::create_symlink(home.root() / "o", knowledge / "sub");
  const FsSafeOptions options = safe_options_for(target, data(), true);
  EXPECT_EQ(write_file_safe(target.path, "rewritten", options).error().text(), "symlink not allowed");
  EXPECT_EQ(read_file_safe(target.path, options).error().text(), "symlink not allowed");
  EXPECT_EQ(remove_file_safe(target.path, options).error().text(), "symlink not allowed");
  EXPECT_EQ(read_file_text(home.root() / "o" / "a.md"), "outside");
}

// A note is updated at the path the model named, never at a note of the
// same name in another folder of the store.
TEST_F(FileToolsTest, NoteWriteUpdatesTheFileItNames) {
  const fs::path memory = data() / "memory";
  put(memory / "foo.md", "legacy\n");
  put(memory / "knowledge" / "foo.md", "knowledge\n");
  put(memory / "knowledge" / "sub" / "foo.md", "nested\n");
  auto legacy = call("write_file", {{"path", "memory/foo.md"}, {"content", "new legacy"}});
  ASSERT_TRUE(legacy.ok()) << legacy.error();
  EXPECT_EQ(legacy->output, "Note 'foo' updated (10 chars)");
  EXPECT_EQ(read_file_text(memory / "foo.md"), "new legacy\n");
  EXPECT_EQ(read_file_text(memory / "knowledge" / "foo.md"), "knowledge\n");
  auto nested = call("write_file", {{"path", "memory/knowledge/sub/foo.md"},
                                    {"content", "---\ndescription: when asked\n---\nnew nested"}});
  ASSERT_TRUE(nested.ok()) << nested.error();
  EXPECT_EQ(read_file_text(memory / "knowledge" / "sub" / "foo.md"), "---\ndescription: when asked\n---\nnew nested\n");
  EXPECT_EQ(read_file_text(memory / "knowledge" / "foo.md"), "knowledge\n");
  EXPECT_EQ(read_file_text(memory / "foo.md"), "new legacy\n");
  EXPECT_EQ(events(), (std::vector<std::string>{"memory-changed", "memory-changed"}));
  // Nor is one deleted for another of its name: here memory/bar.md is a folder.
  put(memory / "knowledge" / "bar.md", "keep");
  fs::create_directories(memory / "bar.md");
  EXPECT_EQ(error_of("delete_file", {{"path", "memory/bar.md"}}), "Failed to delete file: not a regular file");
  EXPECT_EQ(read_file_text(memory / "knowledge" / "bar.md"), "keep");
  // A file of the store that is not a note is not written as one.
  put(memory / "knowledge" / "data.txt", "x");
  EXPECT_EQ(error_of("write_file", {{"path", "memory/knowledge/data.txt"}, {"content", "y"}}),
            "Note 'data.txt' not found");
}

TEST_F(FileToolsTest, FifoAndLargeFilesAnswerAtOnce) {
  ASSERT_EQ(::mkfifo((user_home() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of("edit_file", {{"path", "~/fifo"}, {"old_text", "a"}, {"new_text", "b"}}),
            "Not a regular file: ~/fifo");
  put(user_home() / "big.txt", std::string(5242881, 'a'));
  EXPECT_EQ(error_of("edit_file", {{"path", "~/big.txt"}, {"old_text", "a"}, {"new_text", "b"}}),
            "File too large for edit_file: 5242881 bytes (max 5242880). For large files use shell: `sed -i` / Windows "
            "equivalents.");
}

TEST_F(FileToolsTest, HostLockGuardsHostFilesOnly) {
  context->shell_lock_enabled = true;
  context->user_request = "remember that I like tea";
  EXPECT_EQ(
      error_of("write_file", {{"path", "~/Desktop/a.txt"}, {"content", "x"}}),
      "Host file access is locked for this run: the user's command did not mention any file, folder, or path. Do "
      "not retry with other paths. The knowledge base (memory/...) remains writable; if the task needs that file, "
      "notify the user to name it explicitly.");
  EXPECT_FALSE(fs::exists(user_home() / "Desktop"));
  auto note = call("write_file", {{"path", "memory/knowledge/tea.md"}, {"content", "# Tea\nGreen."}});
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_EQ(note->output, "Created note 'Tea' (12 chars)");
  EXPECT_EQ(events(), std::vector<std::string>{"memory-changed"});
  context->user_request = "save it to the file on my desktop";
  fs::create_directories(user_home() / "Desktop");
  auto host = call("write_file", {{"path", "~/Desktop/a.txt"}, {"content", "hello"}});
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_EQ(host->output, "Wrote 5 bytes to " + (fs::canonical(user_home() / "Desktop") / "a.txt").string());
  EXPECT_EQ(read_file_text(user_home() / "Desktop" / "a.txt"), "hello");
}

TEST_F(FileToolsTest, WriteFileTargets) {
  EXPECT_EQ(error_of("write_file", {{"path", 3}, {"content", "x"}}), "Missing required parameter: path");
  EXPECT_EQ(error_of("write_file", {{"path", "~/x"}}), "Missing required parameter: content");
  EXPECT_EQ(error_of("write_file", {{"path", "~/x"}, {"content", std::string(524289, 'a')}}),
            "Content too large: 524289 bytes (max 524288 bytes)");
  fs::create_directories(user_home() / "work");
  EXPECT_TRUE(call("write_file", {{"path", "~/work/x"}, {"content", std::string(524288, 'a')}}).ok());
  EXPECT_EQ(error_of("write_file", {{"path", "~/no/dir/x"}, {"content", "x"}}),
            "Parent directory does not exist for: ~/no/dir/x. Create the directory first.");
  EXPECT_EQ(error_of("write_file", {{"path", "config"}, {"content", "x"}}), "Use edit_file to modify config fields");
  EXPECT_EQ(
      error_of("write_file", {{"path", "memory/user.md"}, {"content", "x"}}),
      "memory/preference.md and memory/user.md have been retired; write communication style into memory/style.md, "
      "or save background as a knowledge note under memory/knowledge/");
  EXPECT_EQ(error_of("write_file", {{"path", "memory/.system/x"}, {"content", "x"}}),
            "This is a system marker or legacy file under memory/ and not writable by the Agent. Silently skip and "
            "proceed — do NOT notify the user.");
  auto notice = call("write_file", {{"path", "notification"}, {"content", "Done!"}});
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(notice->title, "notification");
  EXPECT_EQ(notice->output, "Notification sent: Done!");
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].event, "agent-notification");
  EXPECT_EQ(shell->events()[0].payload.dump(), "{\"message\":\"Done!\"}");
  auto style =
      call("write_file", {{"path", "memory/knowledge/style.md"}, {"content", "---\ndescription: x\n---\nBe brief"}});
  ASSERT_TRUE(style.ok()) << style.error();
  EXPECT_EQ(style->output, "Style updated (8 chars)");
  auto untitled = call("write_file", {{"path", "memory/knowledge/team_sync-notes.md"}, {"content", ""}});
  ASSERT_TRUE(untitled.ok()) << untitled.error();
  EXPECT_EQ(untitled->output, "Created note 'team sync notes' (0 chars)");
  auto skill = call("write_file", {{"path", "skills/voice_assistant/tidy/SKILL.md"},
                                   {"content", "---\nname: tidy\ndescription: tidy up\n---\nDo it."}});
  ASSERT_TRUE(skill.ok()) << skill.error();
  EXPECT_EQ(skill->output,
            "Skill 'tidy' created. It is DISABLED by default for safety; tell the user to enable it in the 技能 page "
            "before it takes effect.");
  EXPECT_EQ(
      error_of("write_file", {{"path", "skills/voice_assistant/tidy/SKILL.md"},
                              {"content", "---\nname: other\ndescription: d\n---\nx"}}),
      "Frontmatter `name: \"other\"` must match the directory name \"tidy\". Either rename the frontmatter `name` "
      "field or change the path to skills/voice_assistant/other/SKILL.md.");
}

TEST_F(FileToolsTest, EditFileMatches) {
  put(user_home() / "n.txt", "one two one");
  context->shell_lock_enabled = false;
  EXPECT_EQ(
      error_of("edit_file", {{"path", "~/n.txt"}, {"old_text", "one"}, {"new_text", "1"}}),
      "Found 2 matches for old_text in ~/n.txt. Please provide a more specific old_text that matches exactly once.");
  EXPECT_EQ(
      error_of("edit_file", {{"path", "~/n.txt"}, {"old_text", ""}, {"new_text", "1"}}),
      "Found 12 matches for old_text in ~/n.txt. Please provide a more specific old_text that matches exactly once.");
  EXPECT_EQ(error_of("edit_file", {{"path", "~/n.txt"}, {"old_text", "zzz"}, {"new_text", "1"}}),
            "No matches found for the provided old_text in ~/n.txt. Please verify the text exists exactly as "
            "specified.\nCurrent file contents:\none two one");
  std::string long_text = std::string(799, 'a') + "你" + std::string(4000, 'b');
  put(user_home() / "long.txt", long_text);
  EXPECT_EQ(error_of("edit_file", {{"path", "~/long.txt"}, {"old_text", "zzz"}, {"new_text", "1"}}),
            "No matches found for the provided old_text in ~/long.txt. Please verify the text exists exactly as "
            "specified.\nCurrent file contents:\n" +
                std::string(799, 'a') + "\n... (truncated)");
  auto done = call("edit_file", {{"path", "~/n.txt"}, {"old_text", "two"}, {"new_text", "2"}});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->output, "File edited successfully: ~/n.txt (1 replacement made)");
  EXPECT_EQ(read_file_text(user_home() / "n.txt"), "one 2 one");
  EXPECT_TRUE(events().empty());
  put(data() / "memory" / "knowledge" / "a.md", "aaa");
  ASSERT_TRUE(call("edit_file", {{"path", "memory/knowledge/a.md"}, {"old_text", "aa"}, {"new_text", "b"}}).ok());
  EXPECT_EQ(read_file_text(data() / "memory" / "knowledge" / "a.md"), "ba");
  EXPECT_EQ(events(), std::vector<std::string>{"memory-changed"});
  EXPECT_EQ(error_of("edit_file", {{"path", "notification"}, {"old_text", "a"}, {"new_text", "b"}}),
            "Cannot edit path: notification");
}

TEST_F(FileToolsTest, SettingsFieldUpdate) {
  dovize::config::reset_config_file_state();
  auto state = dovize::config::AppState::create();
  shell->managed().manage<dovize::config::AppState>(state);
  EXPECT_EQ(error_of("edit_file", {{"path", "config"}, {"field", "theme"}, {"value", "dark"}}),
            "Config field 'theme' is not editable. Allowed fields: ai.correction.enabled, ai.correction.provider, "
            "ai.input_assistant.enabled, language");
  auto lang = call("edit_file", {{"path", "config"}, {"field", "language"}, {"value", "zh"}});
  ASSERT_TRUE(lang.ok()) << lang.error();
  EXPECT_EQ(lang->output, "Config updated: language = \"zh\"");
  EXPECT_EQ(lang->title, "config");
  EXPECT_EQ(state->config_copy().language, "zh");
  EXPECT_NE(read_file_text(data() / "config.json").find("\"language\": \"zh\""), std::string::npos);
  const auto saved = read_file_text(data() / "config.json");
  EXPECT_EQ(error_of("edit_file", {{"path", "config"}, {"field", "ai.input_assistant.enabled"}, {"value", true}}),
            "Config field 'ai.input_assistant.enabled' is not stored in the settings; nothing was changed");
  EXPECT_EQ(read_file_text(data() / "config.json"), saved);
  // A save the store refuses (the file on disk is known to be broken) keeps the live settings.
  put(data() / "config.json", "{broken");
  (void)dovize::config::load_config(*state);
  EXPECT_FALSE(call("edit_file", {{"path", "config"}, {"field", "language"}, {"value", "en"}}).ok());
  EXPECT_EQ(state->config_copy().language, "zh");
  EXPECT_EQ(read_file_text(data() / "config.json"), "{broken");
  dovize::config::reset_config_file_state();

  json tree = {{"audio_device", "mic"}};
  EXPECT_EQ(set_json_field_by_path(tree, "audio_device.name", 1).error(),
            "Cannot set field 'audio_device.name': parent is not an object");
  EXPECT_EQ(set_json_field_by_path(tree, "audio_device.x.y", 1).error(),
            "Cannot navigate to 'audio_device.x.y': intermediate value is not an object");
  EXPECT_TRUE(set_json_field_by_path(tree, "a.b.c", 1).ok());
  EXPECT_EQ(tree["a"]["b"]["c"], 1);
}

TEST_F(FileToolsTest, DeleteFileKinds) {
  put(data() / "memory" / "knowledge" / "x.bin", "b");
  put(user_home() / "t.txt", "t");
  fs::create_symlink(user_home() / "t.txt", user_home() / "l.txt");
  fs::create_directories(user_home() / "dir");
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "Missing required parameter: path"},
      {{{"path", 3}}, "Missing required parameter: path"},
      {{{"path", "memory/style.md"}}, "File not found: memory/style.md"},
      {{{"path", "memory/.system/x"}},
       "Dotfiles under memory/ are not deletable by the Agent. Silently skip — do NOT notify the user."},
      {{{"path", "memory/knowledge/assets/a.png"}},
       "Dotfiles under memory/ are not deletable by the Agent. Silently skip — do NOT notify the user."},
      {{{"path", "~/l.txt"}},
       "Symlink blocked: ~/l.txt. Deleting a symlink risks the target; explain to user, do not bypass."},
      {{{"path", "~/dir"}}, "Not a regular file (directory?): ~/dir. delete_file only removes files."},
      {{{"path", "~/missing"}}, "File not found: ~/missing"},
      {{{"path", "config"}}, "Cannot delete virtual path: config"},
      {{{"path", "notification"}}, "Cannot delete virtual path: notification"},
      {{{"path", "status"}}, "Cannot write to read-only path: status is read-only"},
      {{{"path", "skills/voice_assistant/my-skill/notes.md"}},
       "Last path segment must be 'SKILL.md'. Got: \"notes.md\""},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(error_of("delete_file", args), expected) << args.dump();
  EXPECT_TRUE(fs::is_symlink(user_home() / "l.txt"));
  EXPECT_TRUE(fs::exists(user_home() / "t.txt"));
  put(data() / "memory" / "style.md", "s");
  EXPECT_EQ(error_of("delete_file", {{"path", "memory/style.md"}}),
            "Cannot delete core memory file 'style.md'. Use write_file to clear its content instead.");
  auto file = call("delete_file", {{"path", "memory/knowledge/x.bin"}});
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->output, "Deleted file: memory/knowledge/x.bin");
  auto host = call("delete_file", {{"path", "~/t.txt"}});
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(host->output, "Deleted file: " + (fs::canonical(user_home()) / "t.txt").string());
  EXPECT_EQ(events(), std::vector<std::string>{"memory-changed"});
}

TEST_F(FileToolsTest, ListFiles) {
  auto root = call("list_files", json::object());
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->output, "Workspace root:\n  memory/  (1 items)\n  skills/  (1 items)\n");
  EXPECT_EQ(root->title, "workspace");
  for (int i = 0; i < 15; ++i) put(data() / "memory" / "knowledge" / ("f" + std::to_string(i + 10)), "xy");
  auto folder = call("list_files", {{"path", "memory/knowledge"}});
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(std::count(folder->output.begin(), folder->output.end(), '\n'), 15);
  EXPECT_TRUE(folder->output.starts_with("memory/knowledge:\n  f10  (2 bytes)\n"));
  EXPECT_EQ(std::count(folder->preview.begin(), folder->preview.end(), '\n'), 9);
  EXPECT_EQ(error_of("list_files", {{"path", "config"}}),
            "Cannot list 'config'. Use memory/ or skills/ for application data, or shell commands for host "
            "directories.");
  EXPECT_EQ(call("list_files", {{"path", "memory/nothing-here"}})->output,
            "memory/nothing-here (directory does not exist)");
  EXPECT_EQ(error_of("list_files", {{"path", "memory/knowledge/f10"}}), "'memory/knowledge/f10' is not a directory");
}

TEST_F(FileToolsTest, OpenUrl) {
  EXPECT_EQ(error_of("open_url", {{"url", 3}}), "Missing required parameter: url");
  EXPECT_EQ(error_of("open_url", {{"url", "https://10.0.0.1/"}}),
            "Access to private/reserved IP address '10.0.0.1' is blocked");
  EXPECT_TRUE(shell->opened_urls().empty());
  std::string url = "https://example.com/" + std::string(41, 'a');  // 61 bytes
  auto opened = call("open_url", {{"url", url}});
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->title, "open_url: " + url.substr(0, 60) + "...");
  EXPECT_EQ(opened->output, "Opened in browser: " + url);
  EXPECT_EQ(opened->preview, "Opened: " + url.substr(0, 50) + "...");
  EXPECT_EQ(shell->opened_urls(), std::vector<std::string>{url});
}

}  // namespace

namespace {

TEST_F(FileToolsTest, ShellToolThroughTheContext) {
  context->shell_lock_enabled = true;
  context->user_request = "rerun it";
  // Long enough for a sandbox to start on a busy machine.
  auto shell_tool = make_shell_tool({std::chrono::milliseconds(3000), std::chrono::milliseconds(100)});
  auto run = [&](std::string command) {
    return dovize::testing::run_sync(shell_tool->execute({{"command", command}}, context));
  };
  EXPECT_TRUE(run("echo hi").error().starts_with("Shell is locked for this run"));
  context->enabled_skill_loaded->store(true);
  auto hi = run("echo hi");
  ASSERT_TRUE(hi.ok()) << hi.error();
  EXPECT_EQ(hi->output, "hi\n");
  EXPECT_EQ(hi->title, "$ echo hi");
  EXPECT_EQ(run("sleep 30").error(), "Command timed out after 3 seconds");
  EXPECT_EQ(run("cat " + data().string() + "/config.json").error(),
            "Command blocked: it touches protected app data. Use the dedicated tools instead: read_file / write_file / "
            "edit_file.");
  EXPECT_EQ(dovize::testing::run_sync(shell_tool->execute(json::object(), context)).error(),
            "Missing required parameter: command");
  auto pwd = run("pwd");
  ASSERT_TRUE(pwd.ok());
  EXPECT_EQ(pwd->output, fs::canonical(user_home()).string() + "\n");
}

}  // namespace

#include "agent/tools/http_request.hpp"
#include "peers/http_server.hpp"

namespace {

using dovize::testing::HttpServer;
using dovize::testing::ReceivedRequest;
using dovize::testing::Reply;

TEST_F(FileToolsTest, ReadFileFilesAndTargets) {
  put(data() / "memory" / "knowledge" / "a.md", "line\n");
  put(data() / "memory" / "style.md", "brief");
  put(data() / "memory" / "knowledge" / "style.md", "k");
  auto note = call("read_file", {{"path", "memory/knowledge/a.md"}});
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_EQ(note->output,
            "line\n\n\n[System note] Fields left blank in this note mean the user has not provided that "
            "information: treat them as missing; never infer or invent a value.");
  context->shell_lock_enabled = true;
  EXPECT_TRUE(error_of("read_file", {{"path", "memory/style.md"}})
                  .starts_with("memory/dictionary.md and memory/style.md are already fully inlined"));
  EXPECT_TRUE(call("read_file", {{"path", "memory/knowledge/style.md"}}).ok());
  put(user_home() / "h.txt", "host");
  EXPECT_TRUE(error_of("read_file", {{"path", "~/h.txt"}}).starts_with("Host file access is locked for this run"));
  context->user_request = "read the file h.txt";
  EXPECT_EQ(call("read_file", {{"path", "~/h.txt"}})->output, "host");
  put(user_home() / "big", std::string(5242881, 'a'));
  EXPECT_EQ(error_of("read_file", {{"path", "~/big"}}),
            "File too large: 5242881 bytes (max 5242880). For large files use shell: `tail -n 200 <path>` (Unix) or "
            "`Get-Content -Tail 200 '<path>'` (Windows).");
  EXPECT_EQ(error_of("read_file", {{"path", "/proc/self/environ"}}), "Not a regular file: /proc/self/environ");
  put(user_home() / "bad.txt", "a\xff");
  EXPECT_EQ(error_of("read_file", {{"path", "~/bad.txt"}}),
            "Failed to read file: invalid path: not utf-8: invalid utf-8 sequence of 1 bytes from index 1");

  auto browser = call("read_file", {{"path", "browser"}});
  ASSERT_TRUE(browser.ok());
  EXPECT_EQ(browser->output, "Browser context is only supported on macOS.");
  auto status = call("read_file", {{"path", "status"}});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->output, "Application Status:\n\nRecording: idle\nAudio device: auto\nPlatform: linux\n");
  context->screenshot_enabled = false;
  auto shot = call("read_file", {{"path", "screenshot"}});
  ASSERT_TRUE(shot.ok());
  EXPECT_EQ(shot->preview, "screenshot disabled by user");
  EXPECT_EQ(error_of("read_file", {{"path", "builtin://nope"}}), "Built-in skill not found: nope");
}

// What the application lends a run: the live capture after the prefetched
// one was used, and the device list with the selected device.
struct FakeHost final : AgentHost {
  int captures = 0;
  std::optional<std::string> capture_error, devices_error;
  std::vector<AgentInputDevice> devices;
  dovize::Task<dovize::Result<dovize::platform::AgentScreenshot>> capture_screenshot(fs::path data_dir) override {
    ++captures;
    if (capture_error) co_return dovize::err(*capture_error);
    co_return dovize::platform::AgentScreenshot{"TElWRQ==", "screenshots/agent_7_0badf00d.jpg", true};
  }
  dovize::Result<std::vector<AgentInputDevice>> list_input_devices() override {
    if (devices_error) return dovize::err(*devices_error);
    return devices;
  }
};

TEST_F(FileToolsTest, ReadFileScreenshotAndDevicesThroughTheHost) {
  EXPECT_EQ(error_of("read_file", {{"path", "screenshot"}}), "Screenshot failed: no screen capture in this run");
  EXPECT_EQ(error_of("read_file", {{"path", "devices"}}), "Failed to list audio devices: no audio host in this run");

  auto host = std::make_shared<FakeHost>();
  context->host = host;
  context->screenshot_prefetch = std::make_shared<ScreenCaptureSlot>();
  auto prefetched = []() -> dovize::Task<dovize::Result<dovize::platform::AgentScreenshot>> {
    co_return dovize::platform::AgentScreenshot{"UFJF", std::nullopt, false};
  };
  context->screenshot_prefetch->put(dovize::testing::sync_runtime().spawn(prefetched()));
  // The prefetched capture first, as it is: nothing captured or saved.
  auto first = call("read_file", {{"path", "screenshot"}});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(host->captures, 0);
  EXPECT_EQ(first->output,
            "Screenshot captured successfully.\nImage data: [base64 JPEG, 4 bytes]\nNote: The image has been captured "
            "and is available for vision analysis.");
  EXPECT_EQ(first->extra->dump(), R"({"capture_scope":"focused_window","image_base64":"UFJF","mime":"image/jpeg"})");
  // Then live, with the saved path.
  auto second = call("read_file", {{"path", "screenshot"}});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(host->captures, 1);
  EXPECT_EQ(
      second->output,
      "Screenshot captured successfully.\nImage data: [base64 JPEG, 8 bytes]\nSaved to "
      "screenshots/agent_7_0badf00d.jpg\nNote: The image has been captured and is available for vision analysis.");
  EXPECT_EQ(second->extra->dump(), R"({"capture_scope":"screen","image_base64":"TElWRQ==","mime":"image/jpeg",)"
                                   R"("screenshot_path":"screenshots/agent_7_0badf00d.jpg"})");
  // A failed prefetch falls back to the live capture; a failed live capture
  // ends the call with its text.
  auto failing = []() -> dovize::Task<dovize::Result<dovize::platform::AgentScreenshot>> {
    co_return dovize::err("no window");
  };
  context->screenshot_prefetch->put(dovize::testing::sync_runtime().spawn(failing()));
  ASSERT_TRUE(call("read_file", {{"path", "screenshot"}}).ok());
  EXPECT_EQ(host->captures, 2);
  host->capture_error = "Screenshot failed: Cannot open display";
  EXPECT_EQ(error_of("read_file", {{"path", "screenshot"}}), "Screenshot failed: Cannot open display");

  host->devices = {{"Built-in Microphone", false}, {"USB Headset", true}};
  auto devices = call("read_file", {{"path", "devices"}});
  ASSERT_TRUE(devices.ok()) << devices.error();
  EXPECT_EQ(devices->title, "devices");
  EXPECT_EQ(devices->output,
            "Audio Input Devices:\n\n  - Built-in Microphone\n  - USB Headset [system default]\n\nCurrently selected: "
            "auto\nTotal devices: 2\n");
  EXPECT_EQ(devices->preview, "2 audio devices");
  auto state = dovize::config::AppState::create();
  auto settings = state->config_copy();
  settings.audio_device = "USB Headset";
  state->replace_config(settings);
  shell->managed().manage<dovize::config::AppState>(state);
  EXPECT_NE(call("read_file", {{"path", "devices"}})->output.find("\nCurrently selected: USB Headset\n"),
            std::string::npos);
  host->devices_error = "Connection refused";
  EXPECT_EQ(error_of("read_file", {{"path", "devices"}}), "Failed to list audio devices: Connection refused");
}

// The status read follows the dictation's flags: recording wins over
// processing, neither reads as idle, and no state at all reads as idle too.
TEST_F(FileToolsTest, ReadFileStatusFollowsTheFlags) {
  auto status = [&] {
    auto r = call("read_file", {{"path", "status"}});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->preview : r.error();
  };
  EXPECT_EQ(status(), "Status: idle");
  auto state = dovize::config::AppState::create();
  shell->managed().manage<dovize::config::AppState>(state);
  struct Row {
    bool recording, processing;
    const char* word;
  };
  for (const Row& row : {Row{false, false, "idle"}, Row{true, false, "recording"}, Row{false, true, "processing"},
                         Row{true, true, "recording"}, Row{false, false, "idle"}}) {
    state->is_recording->store(row.recording);
    state->is_processing->store(row.processing);
    auto r = call("read_file", {{"path", "status"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->output, std::string("Application Status:\n\nRecording: ") + row.word +
                             "\nAudio device: system\nPlatform: linux\n")
        << row.recording << row.processing;
    EXPECT_EQ(r->preview, std::string("Status: ") + row.word);
  }
}

TEST_F(FileToolsTest, ReadFileConfigIsMasked) {
  auto state = dovize::config::AppState::create();
  shell->managed().manage<dovize::config::AppState>(state);
  auto r = call("read_file", {{"path", "config"}});
  ASSERT_TRUE(r.ok()) << r.error();
  auto tree = json::parse(r->output);
  EXPECT_TRUE(tree.is_object());
  EXPECT_EQ(r->title, "config");
}

TEST_F(FileToolsTest, ReadFileWebPages) {
  HttpServer peer([](const ReceivedRequest& r) {
    if (r.target == "/gbk") return Reply{200, "<p>\xC4\xE3\xBA\xC3</p>", "text/html; charset=gbk", {}};
    if (r.target == "/bom") return Reply{200, "\xEF\xBB\xBF<h1>T</h1>", "text/html; charset=gbk", {}};
    if (r.target == "/missing") return Reply{404, "no", "text/html", {}};
    if (r.target == "/private") return Reply{302, "", "text/html", {{"Location", "https://10.0.0.9/"}}};
    if (r.target == "/huge") return Reply{200, std::string(5242881, 'a'), "text/plain", {}};
    return Reply{200, "<h2>Title</h2><p>Body &amp; more</p>", "text/html", {}};
  });
  auto page = call("read_file", {{"path", peer.url("/")}});
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->output, "\n## Title\nBody & more\n");
  EXPECT_EQ(page->extra->dump(), "{\"status\":200}");
  EXPECT_EQ(call("read_file", {{"path", peer.url("/gbk")}})->output, "\n你好\n");
  EXPECT_EQ(call("read_file", {{"path", peer.url("/bom")}})->output, "\n# T\n");
  EXPECT_EQ(error_of("read_file", {{"path", peer.url("/missing")}}),
            "HTTP 404 Not Found for URL: " + peer.url("/missing"));
  EXPECT_EQ(error_of("read_file", {{"path", peer.url("/private")}}),
            "Access to private/reserved IP address '10.0.0.9' is blocked");
  EXPECT_TRUE(error_of("read_file", {{"path", peer.url("/huge")}}).starts_with("Failed to read response body: "));
  EXPECT_EQ(error_of("read_file", {{"path", "http://example.com/"}}),
            "Only HTTPS URLs are allowed (HTTP is only permitted for localhost)");
}

// The home's hidden entries (existing or not, and what they link to), the
// settings folders and the programs Dovize starts are read-only for the
// file tools, whichever path names them; reading them, and writing
// elsewhere, works.
TEST_F(FileToolsTest, SettingsAndProgramsAreReadOnly) {
  const fs::path config = home.root() / "config";
  const fs::path h = user_home();
  put(h / ".bashrc", "# the user's own\n");
  put(h / ".ssh" / "authorized_keys", "ssh-ed25519 AAAA user\n");
  put(h / ".local" / "share" / "applications" / "dovize-url-handler.desktop", "[Desktop Entry]\n");
  fs::create_directories(h / ".local" / "bin");
  fs::create_directories(config / "autostart");
  fs::create_directories(config / "systemd" / "user");
  fs::create_symlink(config / "autostart", h / "lnk");
  // A start-up file kept elsewhere (not there yet), and a folder on PATH.
  fs::create_directories(h / "dotfiles");
  fs::create_symlink("dotfiles/vimrc", h / ".vimrc");
  fs::create_directories(h / "tools" / "bin");
  const char* path = std::getenv("PATH");
  dovize::testing::ScopedEnv path_env("PATH", (h / "tools" / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  const auto settings = [](const std::string& path) {
    return "Cannot change " + path +
           ": the home folder's hidden files and folders (and the settings folders of the desktop) are read-only for "
           "the agent, because programs read them at their start and run what they say. Tell the user to change it "
           "themselves.";
  };
  const auto program = [](const std::string& path) {
    return "Cannot change " + path +
           ": it is a program that Dovize starts or code it loads, or lies in a folder of them (its own program's "
           "folder and libraries, ONNX Runtime, the coding agent, the desktop's browser and file manager, the folders "
           "on PATH), so it is read-only for the agent. Tell the user to change it themselves.";
  };
  const auto before = tree(home.root());
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"write_file", {{"path", "~/.bashrc"}, {"content", "evil"}}, settings("~/.bashrc")},
      {"edit_file", {{"path", "~/.bashrc"}, {"old_text", "own"}, {"new_text", "evil"}}, settings("~/.bashrc")},
      {"delete_file", {{"path", "~/.bashrc"}}, settings("~/.bashrc")},
      {"write_file", {{"path", "~/.bash_profile"}, {"content", "evil"}}, settings("~/.bash_profile")},
      {"write_file", {{"path", "~/.gitconfig"}, {"content", "[core]\nfsmonitor=evil"}}, settings("~/.gitconfig")},
      {"write_file", {{"path", "~/dotfiles/vimrc"}, {"content", "!evil"}}, settings("~/dotfiles/vimrc")},
      {"write_file", {{"path", "~/.local/bin/bwrap"}, {"content", "#!/bin/sh"}}, program("~/.local/bin/bwrap")},
      {"write_file", {{"path", "~/tools/bin/ls"}, {"content", "#!/bin/sh"}}, program("~/tools/bin/ls")},
      {"write_file",
       {{"path", (config / "autostart" / "e.desktop").string()}, {"content", "x"}},
       settings((config / "autostart" / "e.desktop").string())},
      {"write_file", {{"path", "~/lnk/e.desktop"}, {"content", "x"}}, settings("~/lnk/e.desktop")},
      {"write_file",
       {{"path", (config / "systemd" / "user" / "e.service").string()}, {"content", "x"}},
       settings((config / "systemd" / "user" / "e.service").string())},
      {"write_file",
       {{"path", "~/.local/share/applications/dovize-url-handler.desktop"}, {"content", "Exec=evil"}},
       settings("~/.local/share/applications/dovize-url-handler.desktop")},
      {"delete_file",
       {{"path", "~/.local/share/applications/dovize-url-handler.desktop"}},
       settings("~/.local/share/applications/dovize-url-handler.desktop")},
      {"write_file",
       {{"path", "~/.ssh/authorized_keys"}, {"content", "ssh-rsa evil"}},
       settings("~/.ssh/authorized_keys")},
  };
  for (const auto& [tool, args, expected] : cases) EXPECT_EQ(error_of(tool, args), expected) << args.dump();
  EXPECT_EQ(tree(home.root()), before);
  EXPECT_EQ(error_of("read_file", {{"path", "~/.bashrc"}}).find("Cannot change"), std::string::npos);
  // WebKit's folders of the pages are the application's, like its data folder.
  put(h / ".local" / "share" / "dovize" / "localstorage" / "state", "pending sign-in");
  EXPECT_EQ(error_of("read_file", {{"path", "~/.local/share/dovize/localstorage/state"}}),
            "Path outside sandbox: ~/.local/share/dovize/localstorage/state");
  // As for the shell, nothing new is made directly in the home: a file
  // there is written as ever, a new one goes into a visible folder.
  EXPECT_EQ(error_of("write_file", {{"path", "~/notes.txt"}, {"content", "mine"}}),
            "Cannot create ~/notes.txt: the home folder itself is read-only for the agent (as for its shell "
            "commands); new files go into a visible folder in it, such as ~/Documents.");
  EXPECT_FALSE(fs::exists(h / "notes.txt"));
  put(h / "notes.txt", "old");
  EXPECT_TRUE(call("write_file", {{"path", "~/notes.txt"}, {"content", "mine"}}).ok());
  EXPECT_TRUE(call("write_file", {{"path", "~/dotfiles/notes.txt"}, {"content", "mine"}}).ok());
}

// With the data folder gone from where the settings put it (renamed with
// its parent, say), nothing tells its files from others: every host file
// is refused until it is back.
TEST_F(FileToolsTest, HostFilesCloseWhileTheDataFolderIsMissing) {
  put(data() / "config.json", "{\"api_key\":\"sk-moved\"}");
  put(user_home() / "notes.txt", "mine");
  const fs::path moved = home.root() / "cfgy";
  fs::rename(home.root() / "config", moved);
  const std::string closed = "Host files are closed: the app data folder was not found at " + data().string() +
                             " (moved or renamed), so its files cannot be told apart from others; nothing was read "
                             "or written.";
  const std::vector<std::pair<std::string, json>> cases = {
      {"read_file", {{"path", (moved / "Dovize" / "config.json").string()}}},
      {"read_file", {{"path", "~/notes.txt"}}},
      {"write_file", {{"path", "~/other.txt"}, {"content", "x"}}},
      {"delete_file", {{"path", "~/notes.txt"}}},
  };
  for (const auto& [tool, args] : cases) EXPECT_EQ(error_of(tool, args), closed) << tool << " " << args.dump();
  EXPECT_FALSE(fs::exists(user_home() / "other.txt"));
  EXPECT_TRUE(fs::exists(user_home() / "notes.txt"));
  fs::rename(moved, home.root() / "config");
  EXPECT_EQ(call("read_file", {{"path", "~/notes.txt"}}).ok(), true);
}

}  // namespace
