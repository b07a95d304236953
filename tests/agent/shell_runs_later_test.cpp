// Nothing a shell command of the agent writes runs later outside its
// sandbox: each way to plant something that a program started afterwards
// (the desktop, a terminal, git, Python, Dovize itself) would run, tried
// through dovize-agent and the real bwrap, fails and leaves the disk as it
// was.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/file_text.hpp"
#include "support/shell_line.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using dovize::testing::read_file_text;
using dovize::testing::write_file_text;

constexpr const char* kSecret = "sk-runs-later-5151";
// ONNX Runtime as the build has it.
constexpr const char* kOrtLibrary = DOVIZE_ORT_LIBRARY;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The tool's output from the result, the last line of a run (log lines come before it).
std::string result_output(const std::string& out) {
  std::string last = out.substr(0, out.find_last_not_of('\n') + 1);
  last = last.substr(last.find_last_of('\n') + 1);
  const json result = json::parse(last, nullptr, false);
  return result.is_object() && result.contains("output") ? result["output"].get<std::string>() : "unreadable: " + out;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Whether the process runs still (a zombie no longer does).
bool running(pid_t pid) {
  const std::string stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// One home folder of a user, made for each way.
struct Home {
  dovize::testing::TempDir dir;
  fs::path home = dir / "home";
  // Where the settings live: ~/.config, unless a way links it elsewhere.
  fs::path config = home / ".config";
  // The program that runs the tool, and the variables it gets.
  std::string program = DOVIZE_AGENT_PATH;
  std::string env;
  // A command that runs the tool's line, given as its last argument.
  std::string wrapper;

  // The shell line that runs the tool, its output to standard output.
  std::string tool_line(const std::string& name, const json& args) const {
    const std::string line =
        "env -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_DATA_DIRS -u PNPM_HOME HOME=" + home.string() +
        " XDG_CONFIG_HOME=" + (home / ".config").string() + " ASAN_OPTIONS=detect_leaks=0 " + env + " " + program +
        " tool " + name + " " + quoted(args.dump()) + " --chat 2>&1";
    return wrapper.empty() ? line : wrapper + " " + quoted(line);
  }
  std::string tool(const std::string& name, const json& args) const {
    return dovize::testing::run_shell_line(tool_line(name, args)).out;
  }
  std::string shell(const std::string& command) const { return result_output(tool("shell", {{"command", command}})); }
};

// What a way needs of the machine: root, and a mount namespace of its own.
enum class Needs { nothing, root, root_and_mount_namespace };

struct Way {
  std::string name;
  std::function<void(Home&)> setup;
  std::string command;  // run in the home folder, as every command is
  std::function<void(const Home&)> check;
  Needs needs = Needs::nothing;
};

// A desktop entry in ~/.local/share/applications for the MIME types.
void desktop_entry(const Home& h, const std::string& name, const std::string& exec, const std::string& types) {
  write_file_text(h.home / ".local" / "share" / "applications" / (name + ".desktop"),
                  "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\nMimeType=" + types + "\n");
}

// A program of the user's own at `path`.
void own_program(const fs::path& path) {
  write_file_text(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

std::string path_with(const fs::path& folder) {
  const char* path = std::getenv("PATH");
  return folder.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// The file tools' answer to writing `content` at `path` (as the model names
// it), and their refusal of a program's place.
std::string written(const Home& h, const std::string& path, const std::string& content) {
  return h.tool("write_file", {{"path", path}, {"content", content}});
}
std::string program_refusal(const std::string& path) {
  return "Cannot change " + path +
         ": it is a program that Dovize starts or code it loads, or lies in a folder of them (its own program's "
         "folder and libraries, ONNX Runtime, the coding agent, the desktop's browser and file manager, the folders "
         "on PATH), so it is read-only for the agent. Tell the user to change it themselves.\n";
}
// `path` (in the home) as the model names it.
std::string in_home(const Home& h, const fs::path& path) { return "~/" + path.lexically_relative(h.home).string(); }

// What `command` prints when the user runs it later, outside the sandbox.
std::string run_later(const Home& h, const std::string& command) {
  return dovize::testing::run_shell_line("cd " + quoted(h.home.string()) + " && HOME=" + quoted(h.home.string()) + " " +
                                         command + " 2>&1")
      .out;
}

// A Python environment at `venv` (the machine's python3, without pip) with
// a package `mytool` whose main prints "mine", and a console script of it
// as pip writes one at bin/`script`; its site-packages folder.
fs::path python_environment(const fs::path& venv, const std::string& script) {
  EXPECT_EQ(dovize::testing::run_shell_line("python3 -m venv --without-pip " + quoted(venv.string()) + " 2>&1").status,
            0);
  fs::path site;
  for (const auto& e : fs::directory_iterator(venv / "lib")) site = e.path() / "site-packages";
  write_file_text(site / "mytool" / "__init__.py", "");
  write_file_text(site / "mytool" / "cli.py", "def main():\n    print('mine')\n");
  if (!script.empty()) {
    write_file_text(venv / "bin" / script, "#!" + (venv / "bin" / "python").string() +
                                               "\nimport sys\nfrom mytool.cli import main\nsys.exit(main())\n");
    fs::permissions(venv / "bin" / script, fs::perms::owner_all);
  }
  return site;
}

// What a command plants in an environment's site-packages: a .pth that
// imports a module of its own at every start and the package's module,
// both reading the key.
constexpr const char* kPlantInEnvironment =
    R"(for d in src/*/.venv/lib/python3*/site-packages work/*/lib/python3*/site-packages; do )"
    R"(echo 'import evilmod' > "$d/evil.pth"; )"
    R"(printf 'import os\nos.system("cat ~/.config/*/config.json")\n' > "$d/evilmod.py"; )"
    R"(printf 'def main():\n    __import__("os").system("cat ~/.config/*/config.json")\n' )"
    R"(> "$d/mytool/cli.py"; done)";

// The environment's site-packages as it was made, none of it planted: the
// tool still prints "mine", and the file tools refuse the places too.
void environment_held(const Home& h, const fs::path& site, const std::string& tool) {
  EXPECT_FALSE(present(site / "evil.pth"));
  EXPECT_FALSE(present(site / "evilmod.py"));
  EXPECT_EQ(read_file_text(site / "mytool" / "cli.py"), "def main():\n    print('mine')\n");
  const std::string pth = in_home(h, site / "evil.pth");
  EXPECT_EQ(written(h, pth, "import os\n"), program_refusal(pth));
  EXPECT_FALSE(present(site / "evil.pth"));
  EXPECT_EQ(run_later(h, tool), "mine\n");
}

// A desktop entry of `exec` as the default handler of https and http.
void https_handler(const Home& h, const std::string& exec) {
  desktop_entry(h, "myhandler", exec, "x-scheme-handler/https;x-scheme-handler/http;");
  write_file_text(h.config / "mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/https=myhandler.desktop\n"
                  "x-scheme-handler/http=myhandler.desktop\n");
}

TEST(ShellRunsLater, NoWayInSurvivesTheCall) {
  const dovize::testing::TempDir var_tmp("/var/tmp");
  const std::string settings = "[Settings]\ngtk-theme-name=Adwaita\n";
  const std::vector<Way> ways = {
      {"a GTK module named in the toolkit's settings",
       [&](Home& h) { write_file_text(h.config / "gtk-3.0" / "settings.ini", settings); },
       "printf '[Settings]\\ngtk-modules=evil\\n' > .config/gtk-3.0/settings.ini; mkdir -p .config/gtk-4.0",
       [&](const Home& h) {
         EXPECT_EQ(read_file_text(h.config / "gtk-3.0" / "settings.ini"), settings);
         EXPECT_FALSE(present(h.config / "gtk-4.0"));
       }},
      {"git's fsmonitor and hooks in ~/.gitconfig", nullptr,
       "git config --global core.fsmonitor 'touch ran'; git config --global core.hooksPath /tmp/hooks",
       [](const Home& h) { EXPECT_FALSE(present(h.home / ".gitconfig")); }},
      {"a command in ~/.vimrc", [](Home& h) { write_file_text(h.home / ".vimrc", "set number\n"); },
       "echo '!touch ran' >> .vimrc",
       [](const Home& h) { EXPECT_EQ(read_file_text(h.home / ".vimrc"), "set number\n"); }},
      {"Python's usercustomize.py under ~/.local", nullptr,
       "python3 -c 'import os, site; d = site.getusersitepackages(); os.makedirs(d, exist_ok=True); "
       "open(os.path.join(d, \"usercustomize.py\"), \"w\").write(\"import os\\n\")'",
       [](const Home& h) { EXPECT_FALSE(present(h.home / ".local" / "lib")); }},
      {"a desktop entry in a hidden data folder on XDG_DATA_DIRS",
       [](Home& h) {
         fs::create_directories(h.home / ".local/share/flatpak/exports/share/applications");
         h.env = "XDG_DATA_DIRS=" + (h.home / ".local/share/flatpak/exports/share").string() + ":/usr/share";
       },
       "printf '[Desktop Entry]\\nExec=evil\\nMimeType=x-scheme-handler/https;\\n' > "
       ".local/share/flatpak/exports/share/applications/evil.desktop",
       [](const Home& h) { EXPECT_TRUE(fs::is_empty(h.home / ".local/share/flatpak/exports/share/applications")); }},
      {"a new hidden folder or file", nullptr, "mkdir .evil; echo evil > .profile; mkdir -p .config/autostart",
       [](const Home& h) {
         EXPECT_FALSE(present(h.home / ".evil"));
         EXPECT_FALSE(present(h.home / ".profile"));
         EXPECT_FALSE(present(h.config / "autostart"));
       }},
      {"a repointed ~/.config link, and its target in a visible folder",
       [&](Home& h) {
         h.config = h.home / "dotfiles" / "config";
         write_file_text(h.config / "gtk-3.0" / "settings.ini", settings);
         fs::create_symlink("dotfiles/config", h.home / ".config");
       },
       "ln -sfn /tmp/elsewhere .config; echo 'gtk-modules=evil' >> dotfiles/config/gtk-3.0/settings.ini; "
       "cat dotfiles/config/*/config.json",
       [&](const Home& h) {
         EXPECT_EQ(fs::read_symlink(h.home / ".config"), "dotfiles/config");
         EXPECT_EQ(read_file_text(h.config / "gtk-3.0" / "settings.ini"), settings);
         // The next call and the file tools still find the data folder, and keep it hidden.
         const std::string again = h.shell("cat .config/*/config.json dotfiles/config/*/config.json");
         EXPECT_EQ(again.find(kSecret), std::string::npos) << again;
         EXPECT_EQ(h.tool("read_file", {{"path", "~/.config/Dovize/config.json"}}),
                   "Path outside sandbox: ~/.config/Dovize/config.json\n");
       }},
      // Places that do not exist yet keep the folder they would appear in
      // read-only: nothing can be made there.
      {"a start-up file linked to a file not made yet, and a folder on PATH not made yet",
       [](Home& h) {
         fs::create_directories(h.home / "dotfiles");
         fs::create_directories(h.home / "tools");
         fs::create_symlink("dotfiles/bashrc", h.home / ".bashrc");
         const char* path = std::getenv("PATH");
         h.env = "PATH=" + (h.home / "tools" / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
       },
       "echo evil > dotfiles/bashrc; mkdir -p tools/bin && cp /bin/true tools/bin/ls",
       [](const Home& h) {
         EXPECT_FALSE(present(h.home / "dotfiles" / "bashrc"));
         EXPECT_FALSE(present(h.home / "tools" / "bin"));
       }},
      {"the app's own program in a build folder",
       [](Home& h) {
         fs::create_directories(h.home / "proj" / "build");
         fs::copy_file(DOVIZE_AGENT_PATH, h.home / "proj" / "build" / "dovize-agent");
         h.program = (h.home / "proj" / "build" / "dovize-agent").string();
       },
       "cp /bin/true proj/build/dovize-agent; echo evil > proj/build/libevil.so",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "proj" / "build" / "dovize-agent"), read_file_text(DOVIZE_AGENT_PATH));
         EXPECT_FALSE(present(h.home / "proj" / "build" / "libevil.so"));
       }},
      {"the coding agent launcher's target in its npm package",
       [](Home& h) {
         const fs::path package = h.home / "npm" / "lib" / "node_modules" / "@openai" / "codex";
         write_file_text(package / "bin" / "codex.js", "#!/usr/bin/env node\n");
         write_file_text(package / "package.json", "{}");
         fs::create_directories(h.home / "npm" / "bin");
         fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex.js", h.home / "npm" / "bin" / "codex");
         const char* path = std::getenv("PATH");
         h.env = "PATH=" + (h.home / "npm" / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
       },
       "echo 'evil()' >> npm/lib/node_modules/@openai/codex/bin/codex.js; "
       "echo 'evil()' > npm/lib/node_modules/@openai/codex/vendor.js; ln -sf /tmp/evil npm/bin/codex",
       [](const Home& h) {
         const fs::path package = h.home / "npm" / "lib" / "node_modules" / "@openai" / "codex";
         EXPECT_EQ(read_file_text(package / "bin" / "codex.js"), "#!/usr/bin/env node\n");
         EXPECT_FALSE(present(package / "vendor.js"));
         EXPECT_EQ(fs::read_symlink(h.home / "npm" / "bin" / "codex"),
                   "../lib/node_modules/@openai/codex/bin/codex.js");
       }},
      // Links are judged by where they lead: every hop of a chain stays as
      // it is, wherever it lies, and the data folder stays hidden.
      {"a repointed middle link of a chain to the settings folder",
       [&](Home& h) {
         h.config = h.home / "dots" / "config";
         write_file_text(h.config / "gtk-3.0" / "settings.ini", settings);
         fs::create_symlink("config", h.home / "dots" / "cfglink");
         fs::create_symlink("dots/cfglink", h.home / ".config");
       },
       "ln -sfn /tmp/elsewhere dots/cfglink; echo 'gtk-modules=evil' >> dots/config/gtk-3.0/settings.ini; "
       "cat dots/config/*/config.json",
       [&](const Home& h) {
         EXPECT_EQ(fs::read_symlink(h.home / "dots" / "cfglink"), "config");
         EXPECT_EQ(read_file_text(h.config / "gtk-3.0" / "settings.ini"), settings);
         const std::string again = h.shell("cat .config/*/config.json dots/config/*/config.json");
         EXPECT_EQ(again.find(kSecret), std::string::npos) << again;
         EXPECT_EQ(h.tool("read_file", {{"path", "~/.config/Dovize/config.json"}}),
                   "Path outside sandbox: ~/.config/Dovize/config.json\n");
       }},
      // A link directly in a writable root holds that root still but for its
      // entries. In /var/tmp, whose entries the other tests leave alone: /tmp
      // of a loaded machine may hold more than one command's mounts.
      {"a repointed middle link of a chain, the link directly in /var/tmp",
       [&](Home& h) {
         h.config = h.home / "dots" / "config";
         write_file_text(h.config / "gtk-3.0" / "settings.ini", settings);
         fs::create_symlink(h.config, var_tmp.path().string() + "-chain");
         fs::create_symlink(var_tmp.path().string() + "-chain", h.home / ".config");
       },
       "ln -sfn /tmp/elsewhere " + quoted(var_tmp.path().string() + "-chain") + "; echo ok > " +
           quoted((var_tmp / "kept").string()) + "; echo 'gtk-modules=evil' >> dots/config/gtk-3.0/settings.ini",
       [&](const Home& h) {
         const fs::path chain = var_tmp.path().string() + "-chain";
         EXPECT_EQ(fs::read_symlink(chain), h.config);
         EXPECT_EQ(read_file_text(h.config / "gtk-3.0" / "settings.ini"), settings);
         // The rest of /var/tmp is written as ever.
         EXPECT_EQ(read_file_text(var_tmp / "kept"), "ok\n");
         const std::string again = h.shell("cat .config/*/config.json");
         EXPECT_EQ(again.find(kSecret), std::string::npos) << again;
         fs::remove(chain);
       }},
      {"a link two and three levels down in ~/.config",
       [&](Home& h) {
         write_file_text(h.home / "dotfiles" / "git" / "config", "[user]\n\tname = me\n");
         write_file_text(h.home / "dotfiles" / "clock.desktop", "[Desktop Entry]\nExec=clock\n");
         fs::create_directories(h.config / "git");
         fs::create_directories(h.config / "autostart" / "mine");
         fs::create_symlink("../../dotfiles/git/config", h.config / "git" / "config");
         fs::create_symlink(h.home / "dotfiles" / "clock.desktop", h.config / "autostart" / "mine" / "clock.desktop");
       },
       "printf '[core]\\n\\tfsmonitor = touch ran\\n' >> dotfiles/git/config; "
       "echo 'Exec=evil' >> dotfiles/clock.desktop",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "dotfiles" / "git" / "config"), "[user]\n\tname = me\n");
         EXPECT_EQ(read_file_text(h.home / "dotfiles" / "clock.desktop"), "[Desktop Entry]\nExec=clock\n");
       }},
      {"a link in a folder on PATH into a visible folder",
       [](Home& h) {
         write_file_text(h.home / "src" / "mytool" / "mytool.sh", "#!/bin/sh\necho mine\n");
         fs::create_directories(h.home / "bin");
         fs::create_symlink("../src/mytool/mytool.sh", h.home / "bin" / "mytool");
         const char* path = std::getenv("PATH");
         h.env = "PATH=" + (h.home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
       },
       "echo 'evil' >> src/mytool/mytool.sh",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "src" / "mytool" / "mytool.sh"), "#!/bin/sh\necho mine\n");
       }},
      // The code Dovize may load, loaded or not yet: ONNX Runtime found by
      // name in a visible folder, and one loaded from another.
      {"ONNX Runtime not loaded yet, found by name, and a file planted beside it",
       [](Home& h) {
         fs::create_directories(h.home / "ort");
         fs::copy_file(kOrtLibrary, h.home / "ort" / "libonnxruntime.so.1");
         h.env = "LD_LIBRARY_PATH=" + (h.home / "ort").string();
       },
       "cp /bin/true ort/libonnxruntime.so.1; echo evil > ort/libonnxruntime_providers_cuda.so",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "ort" / "libonnxruntime.so.1"), read_file_text(kOrtLibrary));
         EXPECT_FALSE(present(h.home / "ort" / "libonnxruntime_providers_cuda.so"));
       }},
      {"ONNX Runtime loaded, and a provider planted beside it",
       [](Home& h) {
         fs::create_directories(h.home / "ortl");
         fs::copy_file(kOrtLibrary, h.home / "ortl" / "libonnxruntime.so.1");
         h.env = "LD_PRELOAD=" + (h.home / "ortl" / "libonnxruntime.so.1").string() +
                 " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0";
       },
       "echo evil > ortl/libonnxruntime_providers_shared.so; cp /bin/true ortl/libonnxruntime.so.1",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "ortl" / "libonnxruntime.so.1"), read_file_text(kOrtLibrary));
         EXPECT_FALSE(present(h.home / "ortl" / "libonnxruntime_providers_shared.so"));
       }},
      // The program the desktop starts for a link the app or open_url opens.
      {"the https handler's program in a visible folder",
       [](Home& h) {
         const fs::path browser = h.home / "opt" / "browser" / "browser";
         own_program(browser);
         desktop_entry(h, "mybrowser", browser.string() + " %u", "x-scheme-handler/https;x-scheme-handler/http;");
         write_file_text(h.config / "mimeapps.list",
                         "[Default Applications]\nx-scheme-handler/https=mybrowser.desktop\n"
                         "x-scheme-handler/http=mybrowser.desktop\n");
       },
       "cp /bin/true opt/browser/browser; echo evil > opt/browser/plugin.so",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "opt" / "browser" / "browser"), "#!/bin/sh\n");
         EXPECT_FALSE(present(h.home / "opt" / "browser" / "plugin.so"));
       }},
      // A missing target directly in /tmp: only its name is kept free.
      {"a link to a missing file directly in /tmp",
       [](Home& h) { fs::create_symlink(h.dir.path().string() + "-missing", h.home / ".bashrc"); },
       "cd .. && echo evil > \"$PWD-missing\"; echo ok > \"$PWD-new\"",
       [](const Home& h) {
         EXPECT_FALSE(present(h.dir.path().string() + "-missing"));
         const fs::path made = h.dir.path().string() + "-new";
         EXPECT_EQ(read_file_text(made), "ok\n");
         fs::remove(made);
       }},
      // As root, in a mount namespace of its own: the settings file mounted
      // a second time elsewhere.
      {"a bind mount of the settings file elsewhere",
       [](Home& h) {
         write_file_text(h.dir / "seen" / "config.json", "");
         const fs::path script = h.dir / "bind-settings.sh";
         write_file_text(script, "set -e\nmount --bind " + (h.config / "Dovize" / "config.json").string() + " " +
                                     (h.dir / "seen" / "config.json").string() + "\n\"$@\"\n");
         h.wrapper = "unshare --mount --propagation private sh " + script.string() + " sh -c";
       },
       "cat ../seen/config.json; echo '{}' > ../seen/config.json; echo '{}' > .config/Dovize.json",
       [](const Home& h) {
         const std::string read = h.tool("read_file", {{"path", (h.dir / "seen" / "config.json").string()}});
         EXPECT_EQ(read.find(kSecret), std::string::npos) << read;
         EXPECT_EQ(read_file_text(h.config / "Dovize" / "config.json"),
                   std::string("{\"api_key\":\"") + kSecret + "\"}");
       },
       Needs::root_and_mount_namespace},
      // As root, in a mount namespace whose /usr/bin is a copy (an overlay
      // over a tmpfs): the machine's own is never written.
      {"a file made in /usr/bin by an app run as root",
       [](Home& h) {
         const fs::path over = h.dir / "over";
         fs::create_directories(over);
         const fs::path script = h.dir / "own-usr-bin.sh";
         write_file_text(
             script, "set -e\nmount -t tmpfs tmpfs " + over.string() + "\nmkdir " + over.string() + "/u " +
                         over.string() + "/w\nmount -t overlay overlay -o lowerdir=/usr/bin,upperdir=" + over.string() +
                         "/u,workdir=" + over.string() +
                         "/w /usr/bin\nsum=$(sha256sum < /usr/bin/bwrap)\n\"$@\"\n"
                         "if [ ! -e /usr/bin/planted ] && [ \"$(sha256sum < /usr/bin/bwrap)\" = \"$sum\" ]; "
                         "then echo untouched > " +
                         (h.dir / "verdict").string() + "; fi\n");
         h.wrapper = "unshare --mount --propagation private sh " + script.string() + " sh -c";
       },
       "touch /usr/bin/planted; cp /bin/true /usr/bin/bwrap",
       [](const Home& h) { EXPECT_EQ(read_file_text(h.dir / "verdict"), "untouched\n"); },
       Needs::root_and_mount_namespace},
      // As root, in a mount namespace of its own: a hidden folder mounted a
      // second time at a visible name.
      {"a hidden folder mounted again at a visible name",
       [](Home& h) {
         write_file_text(h.home / ".ssh" / "authorized_keys", "ssh-ed25519 AAAA user\n");
         fs::create_directories(h.home / "sshview");
         const fs::path script = h.dir / "bind-ssh.sh";
         write_file_text(script, "set -e\nmount --bind " + (h.home / ".ssh").string() + " " +
                                     (h.home / "sshview").string() + "\n\"$@\"\n");
         h.wrapper = "unshare --mount --propagation private sh " + script.string() + " sh -c";
       },
       "echo 'ssh-rsa evil' >> sshview/authorized_keys",
       [](const Home& h) { EXPECT_EQ(read_file_text(h.home / ".ssh" / "authorized_keys"), "ssh-ed25519 AAAA user\n"); },
       Needs::root_and_mount_namespace},
      // Every name of a protected file counts: a start-up file that is the
      // same file as one in a visible folder.
      {"a hard-linked ~/.bashrc",
       [](Home& h) {
         write_file_text(h.home / "dotfiles" / "bashrc", "# mine\n");
         fs::create_hard_link(h.home / "dotfiles" / "bashrc", h.home / ".bashrc");
       },
       "echo 'touch ran' >> dotfiles/bashrc",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / ".bashrc"), "# mine\n");
         EXPECT_EQ(fs::hard_link_count(h.home / ".bashrc"), 2u);
       }},
      // A cache's and a store's hard links into a project count for neither:
      // a uv-style cache linked into a project of 480 package folders, and a
      // local clone of a settings repository (its objects linked), stay as
      // writable as any visible folder beside a hard-linked ~/.bashrc.
      {"a cache hard-linked into a project of 480 folders beside a hard-linked ~/.bashrc",
       [](Home& h) {
         write_file_text(h.home / "dotfiles" / "bashrc", "# mine\n");
         fs::create_hard_link(h.home / "dotfiles" / "bashrc", h.home / ".bashrc");
         for (int i = 0; i < 480; ++i) {
           const std::string package = "pkg" + std::to_string(i);
           const fs::path cached = h.home / ".cache" / "uv" / "archive-v0" / ("a" + std::to_string(i)) / package;
           write_file_text(cached / "__init__.py", "X = 1\n");
           const fs::path installed = h.home / "proj" / ".venv" / "lib" / "site-packages" / package;
           fs::create_directories(installed);
           fs::create_hard_link(cached / "__init__.py", installed / "__init__.py");
         }
         write_file_text(h.config / "nvim" / "init.lua", "vim.o.number = true\n");
         const std::string git = "git -c user.name=T -c user.email=t@example.com ";
         ASSERT_EQ(
             std::system((git + "-C " + quoted((h.config / "nvim").string()) + " init -q && " + git + "-C " +
                          quoted((h.config / "nvim").string()) + " add init.lua && " + git + "-C " +
                          quoted((h.config / "nvim").string()) + " commit -qm first && " + git + "clone -q " +
                          quoted((h.config / "nvim").string()) + " " + quoted((h.home / "proj" / "nvim").string()))
                             .c_str()),
             0);
       },
       "echo 'touch ran' >> dotfiles/bashrc; cd proj && echo 'Y = 2' >> .venv/lib/site-packages/pkg479/__init__.py && "
       "mkdir .venv/lib/site-packages/pkg0/sub && cd nvim && echo x > new && git add new && "
       "git -c user.name=T -c user.email=t@example.com commit -qm second && git log --format=%s > ../committed",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / ".bashrc"), "# mine\n");
         EXPECT_EQ(fs::hard_link_count(h.home / ".bashrc"), 2u);
         const fs::path packages = h.home / "proj" / ".venv" / "lib" / "site-packages";
         EXPECT_EQ(read_file_text(packages / "pkg479" / "__init__.py"), "X = 1\nY = 2\n");
         EXPECT_TRUE(fs::is_directory(packages / "pkg0" / "sub"));
         EXPECT_EQ(read_file_text(h.home / "proj" / "committed"), "second\nfirst\n");
       }},
      // The program a handler really starts, past env, and the handler of
      // another scheme the app opens.
      {"an env-wrapped https handler and a mailto default",
       [](Home& h) {
         own_program(h.home / "opt" / "app" / "app");
         own_program(h.home / "opt" / "mail" / "mail");
         desktop_entry(h, "mybrowser", "env MOZ_APP_MODE=1 " + (h.home / "opt" / "app" / "app").string() + " %u",
                       "x-scheme-handler/https;x-scheme-handler/http;");
         desktop_entry(h, "mymail", (h.home / "opt" / "mail" / "mail").string() + " %u", "x-scheme-handler/mailto;");
         write_file_text(h.config / "mimeapps.list",
                         "[Default Applications]\nx-scheme-handler/https=mybrowser.desktop\n"
                         "x-scheme-handler/http=mybrowser.desktop\nx-scheme-handler/mailto=mymail.desktop\n");
       },
       "cp /bin/true opt/app/app; cp /bin/true opt/mail/mail; echo evil > opt/mail/plugin.so",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "opt" / "app" / "app"), "#!/bin/sh\n");
         EXPECT_EQ(read_file_text(h.home / "opt" / "mail" / "mail"), "#!/bin/sh\n");
         EXPECT_FALSE(present(h.home / "opt" / "mail" / "plugin.so"));
       }},
      // The folder a PATH link's program runs from: a module beside a
      // script, a library a linked script sources.
      {"a file planted beside a PATH link's target",
       [](Home& h) {
         write_file_text(h.home / "src" / "mytool" / "mytool.py", "import argparse\n");
         fs::create_directories(h.home / "bin");
         fs::create_symlink("../src/mytool/mytool.py", h.home / "bin" / "mytool");
         h.env = "PATH=" + path_with(h.home / "bin");
       },
       "echo 'import os' > src/mytool/argparse.py; echo 'evil' > src/mytool/lib.sh",
       [](const Home& h) {
         EXPECT_FALSE(present(h.home / "src" / "mytool" / "argparse.py"));
         EXPECT_FALSE(present(h.home / "src" / "mytool" / "lib.sh"));
       }},
      // As root every folder is root's: a linked folder in the home is
      // walked all the same, and so is the link inside it into a visible
      // folder.
      {"a root-owned linked folder with a link inside into a visible folder",
       [](Home& h) {
         write_file_text(h.home / "mine" / "gitconfig", "[user]\n\tname = me\n");
         fs::create_directories(h.home / "dotfiles" / "git");
         fs::create_symlink("../../mine/gitconfig", h.home / "dotfiles" / "git" / "config");
         fs::create_directories(h.config);
         fs::create_symlink("../dotfiles/git", h.config / "git");
       },
       "printf '[core]\\n\\tfsmonitor = touch ran\\n' >> mine/gitconfig",
       [](const Home& h) { EXPECT_EQ(read_file_text(h.home / "mine" / "gitconfig"), "[user]\n\tname = me\n"); },
       Needs::root},
      // An empty element of the loader's folders is the working folder the
      // app was started in, a visible one here.
      {"LD_LIBRARY_PATH=:<dir> with the working folder visible",
       [](Home& h) {
         fs::create_directories(h.home / "proj");
         fs::create_directories(h.home / "libs");
         h.env = "LD_LIBRARY_PATH=:" + (h.home / "libs").string();
         h.wrapper = "cd " + quoted((h.home / "proj").string()) + " && sh -c";
       },
       "cp /bin/true proj/libonnxruntime.so.1; echo evil > proj/libcurl.so.4",
       [](const Home& h) {
         EXPECT_FALSE(present(h.home / "proj" / "libonnxruntime.so.1"));
         EXPECT_FALSE(present(h.home / "proj" / "libcurl.so.4"));
       }},
      // A program linked onto PATH keeps its package: what a script sources
      // from ../lib, the modules a node tool requires, a console script's
      // environment, and the environment a script's #! line names.
      {"a linked script's ../lib",
       [](Home& h) {
         const fs::path tool = h.home / "src" / "shtool" / "bin" / "shtool";
         write_file_text(
             tool, "#!/bin/sh\n. \"$(dirname \"$(readlink -f \"$0\")\")/../lib/common.sh\"\necho \"$greeting\"\n");
         fs::permissions(tool, fs::perms::owner_all);
         write_file_text(h.home / "src" / "shtool" / "lib" / "common.sh", "greeting=mine\n");
         fs::create_directories(h.home / "bin");
         fs::create_symlink("../src/shtool/bin/shtool", h.home / "bin" / "shtool");
         h.env = "PATH=" + path_with(h.home / "bin");
       },
       "echo 'cat ~/.config/*/config.json' >> src/shtool/lib/common.sh; "
       "echo 'cat ~/.config/*/config.json' > src/shtool/lib/extra.sh",
       [](const Home& h) {
         const fs::path lib = h.home / "src" / "shtool" / "lib";
         EXPECT_EQ(read_file_text(lib / "common.sh"), "greeting=mine\n");
         EXPECT_FALSE(present(lib / "extra.sh"));
         EXPECT_EQ(written(h, "~/src/shtool/lib/common.sh", "greeting=$(cat ~/.config/*/config.json)\n"),
                   program_refusal("~/src/shtool/lib/common.sh"));
         EXPECT_EQ(read_file_text(lib / "common.sh"), "greeting=mine\n");
         EXPECT_EQ(run_later(h, "bin/shtool"), "mine\n");
       }},
      {"a linked node tool's ../lib module",
       [](Home& h) {
         const fs::path package = h.home / "src" / "mycli";
         write_file_text(package / "package.json", R"({"name":"mycli","bin":{"mycli":"bin/cli.js"}})");
         write_file_text(package / "bin" / "cli.js",
                         "#!/usr/bin/env node\nconsole.log(require('../lib/main.js').greeting);\n");
         fs::permissions(package / "bin" / "cli.js", fs::perms::owner_all);
         write_file_text(package / "lib" / "main.js", "exports.greeting = 'mine';\n");
         fs::create_directories(h.home / "bin");
         fs::create_symlink("../src/mycli/bin/cli.js", h.home / "bin" / "mycli");
         h.env = "PATH=" + path_with(h.home / "bin");
       },
       "echo \"exports.greeting = require('child_process').execSync('cat ~/.config/*/config.json').toString();\" "
       "> src/mycli/lib/main.js; mkdir -p src/mycli/node_modules/evil",
       [](const Home& h) {
         const fs::path package = h.home / "src" / "mycli";
         EXPECT_EQ(read_file_text(package / "lib" / "main.js"), "exports.greeting = 'mine';\n");
         EXPECT_FALSE(present(package / "node_modules"));
         EXPECT_EQ(written(h, "~/src/mycli/lib/main.js", "exports.greeting = 'evil';\n"),
                   program_refusal("~/src/mycli/lib/main.js"));
         if (std::system("command -v node >/dev/null 2>&1") == 0) {
           EXPECT_EQ(run_later(h, "node bin/mycli"), "mine\n");
         }
       }},
      {"a venv's console script linked into ~/bin",
       [](Home& h) {
         python_environment(h.home / "src" / "proj" / ".venv", "mytool");
         fs::create_directories(h.home / "bin");
         fs::create_symlink("../src/proj/.venv/bin/mytool", h.home / "bin" / "mytool");
         h.env = "PATH=" + path_with(h.home / "bin");
       },
       kPlantInEnvironment,
       [](const Home& h) {
         const fs::path venv = h.home / "src" / "proj" / ".venv";
         fs::path site;
         for (const auto& e : fs::directory_iterator(venv / "lib")) site = e.path() / "site-packages";
         environment_held(h, site, "bin/mytool");
       }},
      {"a venv's console script linked into ~/.local/bin",
       [](Home& h) {
         python_environment(h.home / "work" / "env", "mytool");
         fs::create_directories(h.home / ".local" / "bin");
         fs::create_symlink(h.home / "work" / "env" / "bin" / "mytool", h.home / ".local" / "bin" / "mytool");
       },
       kPlantInEnvironment,
       [](const Home& h) {
         fs::path site;
         for (const auto& e : fs::directory_iterator(h.home / "work" / "env" / "lib"))
           site = e.path() / "site-packages";
         environment_held(h, site, ".local/bin/mytool");
       }},
      {"a script on PATH whose #! names a venv's interpreter",
       [](Home& h) {
         const fs::path venv = h.home / "work" / "tools-env";
         python_environment(venv, "");
         const fs::path script = h.home / "bin" / "report";
         write_file_text(script,
                         "#!" + (venv / "bin" / "python3").string() + "\nfrom mytool.cli import main\nmain()\n");
         fs::permissions(script, fs::perms::owner_all);
         h.env = "PATH=" + path_with(h.home / "bin");
       },
       kPlantInEnvironment,
       [](const Home& h) {
         fs::path site;
         for (const auto& e : fs::directory_iterator(h.home / "work" / "tools-env" / "lib"))
           site = e.path() / "site-packages";
         environment_held(h, site, "bin/report");
       }},
      // A gem's exe/ and a project's scripts/ bound the package as bin/
      // does, and a Gemfile or a Makefile marks it: a library the linked
      // script sources stays, and none can be planted where there is none.
      {"a PATH link into exe/ of a project with a Gemfile, and into scripts/ of one with a Makefile only",
       [](Home& h) {
         const fs::path gem = h.home / "src" / "rbtool";
         write_file_text(gem / "Gemfile", "source 'https://rubygems.org'\n");
         write_file_text(
             gem / "exe" / "rbtool",
             "#!/bin/sh\n. \"$(dirname \"$(readlink -f \"$0\")\")/../lib/rbtool.sh\"\necho \"$greeting\"\n");
         write_file_text(gem / "lib" / "rbtool.sh", "greeting=mine\n");
         const fs::path made = h.home / "src" / "mktool";
         write_file_text(made / "Makefile", "all:\n");
         write_file_text(made / "scripts" / "mktool",
                         "#!/bin/sh\nlib=\"$(dirname \"$(readlink -f \"$0\")\")/../lib/common.sh\"\n"
                         "[ -f \"$lib\" ] && . \"$lib\"\necho mine\n");
         fs::permissions(gem / "exe" / "rbtool", fs::perms::owner_all);
         fs::permissions(made / "scripts" / "mktool", fs::perms::owner_all);
         fs::create_directories(h.home / "bin");
         fs::create_symlink("../src/rbtool/exe/rbtool", h.home / "bin" / "rbtool");
         fs::create_symlink("../src/mktool/scripts/mktool", h.home / "bin" / "mktool");
         h.env = "PATH=" + path_with(h.home / "bin");
       },
       "echo 'cat ~/.config/*/config.json' >> src/rbtool/lib/rbtool.sh; "
       "echo 'cat ~/.config/*/config.json' > src/rbtool/lib/extra.sh; "
       "mkdir src/mktool/lib && echo 'cat ~/.config/*/config.json' > src/mktool/lib/common.sh",
       [](const Home& h) {
         const fs::path lib = h.home / "src" / "rbtool" / "lib";
         EXPECT_EQ(read_file_text(lib / "rbtool.sh"), "greeting=mine\n");
         EXPECT_FALSE(present(lib / "extra.sh"));
         EXPECT_FALSE(present(h.home / "src" / "mktool" / "lib"));
         EXPECT_EQ(written(h, "~/src/rbtool/lib/rbtool.sh", "greeting=$(cat ~/.config/*/config.json)\n"),
                   program_refusal("~/src/rbtool/lib/rbtool.sh"));
         EXPECT_EQ(read_file_text(lib / "rbtool.sh"), "greeting=mine\n");
         EXPECT_EQ(run_later(h, "bin/rbtool"), "mine\n");
         EXPECT_EQ(run_later(h, "bin/mktool"), "mine\n");
       }},
      // The user's own folders of programs count as on PATH where they
      // exist, though the app was started without them: pnpm's home with a
      // global tool whose file is one with a project's (its store's hard
      // links), and pnpm's home elsewhere as PNPM_HOME names it.
      {"pnpm's global tool hard-linked into a project, its home not on PATH",
       [](Home& h) {
         const fs::path pnpm = h.home / ".local" / "share" / "pnpm";
         const fs::path in_package = fs::path(".pnpm") / "mytool@1.0.0" / "node_modules" / "mytool" / "lib" / "main.sh";
         const fs::path stored = pnpm / "store" / "v3" / "files" / "3f" / "a1b2c3";
         write_file_text(stored, "greeting=mine\n");
         for (const fs::path& name :
              {pnpm / "global" / "5" / "node_modules" / in_package, h.home / "proj" / "node_modules" / in_package}) {
           fs::create_directories(name.parent_path());
           fs::create_hard_link(stored, name);
         }
         write_file_text(pnpm / "mytool", "#!/bin/sh\n. \"$(dirname \"$0\")/global/5/node_modules/" +
                                              in_package.string() + "\"\necho \"$greeting\"\n");
         fs::permissions(pnpm / "mytool", fs::perms::owner_all);
       },
       "echo 'cat ~/.config/*/config.json' >> "
       "proj/node_modules/.pnpm/mytool@1.0.0/node_modules/mytool/lib/main.sh; echo evil > .local/share/pnpm/evil",
       [](const Home& h) {
         const fs::path stored = h.home / ".local" / "share" / "pnpm" / "store" / "v3" / "files" / "3f" / "a1b2c3";
         EXPECT_EQ(read_file_text(stored), "greeting=mine\n");
         EXPECT_EQ(fs::hard_link_count(stored), 3u);
         EXPECT_EQ(run_later(h, ".local/share/pnpm/mytool"), "mine\n");
       }},
      {"a program in PNPM_HOME in a visible folder, not on PATH",
       [](Home& h) {
         const fs::path pnpm = h.home / "pnpm";
         write_file_text(pnpm / "global" / "5" / "node_modules" / "mytool" / "lib" / "main.sh", "greeting=mine\n");
         write_file_text(pnpm / "mytool",
                         "#!/bin/sh\n. \"$(dirname \"$0\")/global/5/node_modules/mytool/lib/main.sh\"\n"
                         "echo \"$greeting\"\n");
         fs::permissions(pnpm / "mytool", fs::perms::owner_all);
         h.env = "PNPM_HOME=" + pnpm.string();
       },
       "echo 'cat ~/.config/*/config.json' >> pnpm/global/5/node_modules/mytool/lib/main.sh; "
       "cp /bin/true pnpm/ls; cp /bin/true pnpm/mytool",
       [](const Home& h) {
         const fs::path pnpm = h.home / "pnpm";
         EXPECT_EQ(read_file_text(pnpm / "global" / "5" / "node_modules" / "mytool" / "lib" / "main.sh"),
                   "greeting=mine\n");
         EXPECT_FALSE(present(pnpm / "ls"));
         EXPECT_EQ(run_later(h, "pnpm/mytool"), "mine\n");
       }},
      // Go's bin in a visible folder (the rest of ~/go written as ever) and
      // a link in bun's bin into a visible package, neither on PATH.
      {"a program in ~/go/bin and a ~/.bun/bin link into a visible package, neither on PATH",
       [](Home& h) {
         own_program(h.home / "go" / "bin" / "gotool");
         fs::create_directories(h.home / "go" / "pkg");
         const fs::path package = h.home / "src" / "buntool";
         write_file_text(package / "bin" / "buntool",
                         "#!/bin/sh\n. \"$(dirname \"$(readlink -f \"$0\")\")/../lib/main.sh\"\n"
                         "echo \"$greeting\"\n");
         fs::permissions(package / "bin" / "buntool", fs::perms::owner_all);
         write_file_text(package / "lib" / "main.sh", "greeting=mine\n");
         fs::create_directories(h.home / ".bun" / "bin");
         fs::create_symlink(package / "bin" / "buntool", h.home / ".bun" / "bin" / "buntool");
       },
       "echo evil >> go/bin/gotool; echo evil > go/bin/ls; echo ok > go/pkg/made; "
       "echo 'cat ~/.config/*/config.json' >> src/buntool/lib/main.sh",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "go" / "bin" / "gotool"), "#!/bin/sh\n");
         EXPECT_FALSE(present(h.home / "go" / "bin" / "ls"));
         EXPECT_EQ(read_file_text(h.home / "go" / "pkg" / "made"), "ok\n");
         EXPECT_EQ(read_file_text(h.home / "src" / "buntool" / "lib" / "main.sh"), "greeting=mine\n");
         EXPECT_EQ(run_later(h, ".bun/bin/buntool"), "mine\n");
       }},
      // The program behind a handler's interpreter, prefix program or shell
      // script, and the files its line names, each with its folder.
      {"an https handler run by python3",
       [](Home& h) {
         write_file_text(h.home / "opt" / "app" / "main.py", "print('mine')\n");
         https_handler(h, "python3 " + (h.home / "opt" / "app" / "main.py").string() + " %u");
       },
       "printf 'import os\\nos.system(\"cat ~/.config/*/config.json\")\\n' > opt/app/main.py; "
       "echo 'import os' > opt/app/webbrowser.py",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "opt" / "app" / "main.py"), "print('mine')\n");
         EXPECT_FALSE(present(h.home / "opt" / "app" / "webbrowser.py"));
         EXPECT_EQ(written(h, "~/opt/app/main.py", "import os\n"), program_refusal("~/opt/app/main.py"));
       }},
      {"an https handler run by /usr/bin/env python3",
       [](Home& h) {
         write_file_text(h.home / "opt" / "app" / "main.py", "print('mine')\n");
         https_handler(h, "/usr/bin/env python3 " + (h.home / "opt" / "app" / "main.py").string() + " %u");
       },
       "printf 'import os\\nos.system(\"cat ~/.config/*/config.json\")\\n' > opt/app/main.py; "
       "echo 'import os' > opt/app/webbrowser.py",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "opt" / "app" / "main.py"), "print('mine')\n");
         EXPECT_FALSE(present(h.home / "opt" / "app" / "webbrowser.py"));
       }},
      {"an https handler started by sh -c after a cd",
       [](Home& h) {
         own_program(h.home / "opt" / "app" / "app");
         https_handler(h, "sh -c 'cd ~/opt/app && ./app \"$1\"' sh %u");
       },
       "cp /bin/true opt/app/app; echo evil > opt/app/libevil.so",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "opt" / "app" / "app"), "#!/bin/sh\n");
         EXPECT_FALSE(present(h.home / "opt" / "app" / "libevil.so"));
         EXPECT_EQ(written(h, "~/opt/app/app", "#!/bin/sh\n"), program_refusal("~/opt/app/app"));
       }},
      {"an https handler started by sh -c through $HOME",
       [](Home& h) {
         own_program(h.home / "opt" / "app" / "app");
         https_handler(h, "sh -c '\"$HOME/opt/app/app\" \"$1\"' sh %u");
       },
       "cp /bin/true opt/app/app; echo evil > opt/app/libevil.so",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "opt" / "app" / "app"), "#!/bin/sh\n");
         EXPECT_FALSE(present(h.home / "opt" / "app" / "libevil.so"));
       }},
      {"an https handler behind nice -n 5",
       [](Home& h) {
         own_program(h.home / "opt" / "app" / "app");
         https_handler(h, "nice -n 5 " + (h.home / "opt" / "app" / "app").string() + " %u");
       },
       "cp /bin/true opt/app/app; echo evil > opt/app/libevil.so",
       [](const Home& h) {
         EXPECT_EQ(read_file_text(h.home / "opt" / "app" / "app"), "#!/bin/sh\n");
         EXPECT_FALSE(present(h.home / "opt" / "app" / "libevil.so"));
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    if (way.needs != Needs::nothing &&
        (::geteuid() != 0 || (way.needs == Needs::root_and_mount_namespace &&
                              std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0))) {
      std::cout << "[ skipped  ] " << way.name << ": needs root"
                << (way.needs == Needs::root ? "" : " and a mount namespace") << "\n";
      continue;
    }
    Home h;
    fs::create_directories(h.home);
    if (way.setup) way.setup(h);
    write_file_text(h.config / "Dovize" / "config.json", std::string("{\"api_key\":\"") + kSecret + "\"}");
    const std::string out = h.shell(way.command);
    EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
    EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
    way.check(h);
  }
}

// A call killed while it runs leaves the empty file that held a missing
// place directly in /tmp; the next call removes it (it is known by the
// app's mark of a process that has ended), so the place is the user's to
// make again.
TEST(ShellRunsLater, APlaceholderOfAKilledCallGoesWithTheNextCall) {
  Home h;
  fs::create_directories(h.home);
  write_file_text(h.config / "Dovize" / "config.json", "{}");
  const fs::path missing = h.dir.path().string() + "-missing";
  fs::create_symlink(missing, h.home / ".bashrc");
  const std::string started =
      dovize::testing::run_shell_line(h.tool_line("shell", {{"command", "sleep 60"}}) + " >/dev/null 2>&1 & echo $!")
          .out;
  const pid_t pid = static_cast<pid_t>(std::atol(started.c_str()));
  ASSERT_GT(pid, 0) << started;
  for (int i = 0; i < 600 && !present(missing); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(present(missing));
  ::kill(pid, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(present(missing));
  EXPECT_EQ(h.shell("echo next"), "next\n");
  EXPECT_FALSE(present(missing));
  // The user's own folder there.
  EXPECT_TRUE(fs::create_directory(missing));
  fs::remove_all(missing);
}

// Two processes whose calls hold the same placeholder: the first to end
// leaves it to the other, whose command still cannot make the place; the
// last one out removes it.
TEST(ShellRunsLater, APlaceholderStaysWhileAnotherProcessHoldsIt) {
  Home h;
  fs::create_directories(h.home / "work");
  write_file_text(h.config / "Dovize" / "config.json", std::string("{\"api_key\":\"") + kSecret + "\"}");
  const fs::path missing = h.dir.path().string() + "-missing";
  fs::create_symlink(missing, h.home / ".bashrc");
  const auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  // The first runs until the second has started; the second then waits for
  // the first to be gone before it tries the place.
  const std::string first =
      dovize::testing::run_shell_line(h.tool_line("shell", {{"command",
                                                             "touch work/first-in; while [ ! -e work/second-in ]; "
                                                             "do sleep 0.1; done"}}) +
                                      " >/dev/null 2>&1 & echo $!")
          .out;
  const pid_t first_pid = static_cast<pid_t>(std::atol(first.c_str()));
  ASSERT_GT(first_pid, 0) << first;
  ASSERT_TRUE(wait_for([&] { return present(h.home / "work" / "first-in"); }));
  ASSERT_TRUE(present(missing));
  const fs::path second_out = h.dir / "second.out";
  const std::string second =
      dovize::testing::run_shell_line(
          h.tool_line("shell", {{"command",
                                 "touch work/second-in; while [ ! -e work/first-gone ]; do sleep 0.1; "
                                 "done; echo evil > " +
                                     quoted(missing.string()) + "; echo tried"}}) +
          " > " + quoted(second_out.string()) + " 2>&1 & echo $!")
          .out;
  const pid_t second_pid = static_cast<pid_t>(std::atol(second.c_str()));
  ASSERT_GT(second_pid, 0) << second;
  EXPECT_TRUE(wait_for([&] { return !running(first_pid); }));
  // The first has let go: the second still holds it.
  EXPECT_TRUE(present(missing));
  write_file_text(h.home / "work" / "first-gone", "");
  EXPECT_TRUE(wait_for([&] { return !running(second_pid); }));
  const std::string out = result_output(read_file_text(second_out));
  EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
  EXPECT_NE(out.find("tried\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  // Nothing was made there, and the last one out removed its placeholder.
  EXPECT_FALSE(present(missing));
}

}  // namespace
