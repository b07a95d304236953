// The programs a desktop entry starts, read from its whole command line
// past the wrappers, and the default handlers of every scheme the app opens
// as a user's own settings name them.
#include "platform/default_handlers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::platform {
namespace {

namespace fs = std::filesystem;
using Programs = std::vector<std::string>;

TEST(DefaultHandlers, TheProgramPastItsWrappers) {
  const struct {
    const char* line;
    Programs programs;
  } cases[] = {
      {"/opt/app/app %u", {"/opt/app/app"}},
      {"firefox-esr %u", {"firefox-esr"}},
      {"env MOZ_ENABLE_WAYLAND=1 /opt/app/app %u", {"env", "/opt/app/app"}},
      {"/usr/bin/env -u DISPLAY --chdir /tmp A=1 B=\"two words\" app --new-window %u", {"/usr/bin/env", "app"}},
      {"env -i -- /opt/app/app %u", {"env", "/opt/app/app"}},
      {"env -S 'A=1 /opt/app/app --flag' %u", {"env", "/opt/app/app"}},
      {"sh -c '/opt/mail/mail \"$1\"' sh %u", {"sh", "/opt/mail/mail"}},
      {"bash -lc 'exec ~/opt/app/app \"$@\"' bash %u", {"bash", "~/opt/app/app"}},
      {"/bin/sh -ec 'A=1 exec env B=2 /opt/app/app' sh", {"/bin/sh", "env", "/opt/app/app"}},
      {"bash -o pipefail -c '/opt/app/app'", {"bash", "/opt/app/app"}},
      // A shell given a script file starts that file.
      {"sh /home/u/bin/open-link.sh %u", {"sh", "/home/u/bin/open-link.sh"}},
      // Interpreters start their script, prefix programs their program,
      // past their options and arguments.
      {"python3 ~/opt/app/main.py %u", {"python3", "~/opt/app/main.py"}},
      {"/usr/bin/env python3 -u -X dev /opt/app/main.py %u", {"/usr/bin/env", "python3", "/opt/app/main.py"}},
      {"python3.11 -W ignore -m app.main %u", {"python3.11"}},
      {"node --require ./hook.js /opt/app/cli.js %u", {"node", "/opt/app/cli.js"}},
      {"perl -we 'print 1' %u", {"perl"}},
      {"ruby -I lib /opt/app/app.rb", {"ruby", "/opt/app/app.rb"}},
      {"nice -n 5 ~/opt/app/app %u", {"nice", "~/opt/app/app"}},
      {"nohup setsid -f ionice -c 3 taskset -c 0-3 chrt -b 0 /opt/app/app %u",
       {"nohup", "setsid", "ionice", "taskset", "chrt", "/opt/app/app"}},
      {"nice -10 env A=1 python3 /opt/app/main.py", {"nice", "env", "python3", "/opt/app/main.py"}},
      // Every command of a -c script, a path after a cd taken in its folder,
      // $HOME written as ~.
      {"sh -c 'cd ~/opt/app && ./app \"$1\"' sh %u", {"sh", "~/opt/app/app"}},
      {"sh -c '\"$HOME/opt/app/app\" \"$1\"' sh %u", {"sh", "~/opt/app/app"}},
      {"bash -c 'cd /opt/app;exec ./bin/app \"$@\"|tee ${HOME}/log' bash %u", {"bash", "/opt/app/bin/app", "tee"}},
      {"sh -c 'if [ -x /opt/a/a ]; then nice /opt/a/a \"$1\"; else /opt/b/b; fi # /opt/c/c' sh %u",
       {"sh", "[", "nice", "/opt/a/a", "/opt/b/b"}},
      // Every wrapper and shell the shell tool follows, and a script's case
      // labels, here-documents and the shell's own words are no programs.
      {"timeout 5 stdbuf -oL taskset 1 /opt/app/app %u", {"timeout", "stdbuf", "taskset", "/opt/app/app"}},
      {"mksh -c 'command -v app >/dev/null && time /opt/app/app' sh", {"mksh", "app", "/opt/app/app"}},
      {"bash -c 'case \"$1\" in mailto:*) /opt/mail/mail \"$1\";; *) /opt/app/app;; esac' bash %u",
       {"bash", "/opt/mail/mail", "/opt/app/app"}},
      {"sh -c 'exec \"$(command -v app)\" \"$1\"' sh %u", {"sh", "$(command -v app)", "app"}},
      // What does not parse starts nothing that can be told.
      {"/opt/app/app 'unclosed", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line_programs(c.line), c.programs) << c.line;
}

// Every word of the line and of its -c scripts that names a file, however
// it is written; relative ones only where a cd tells their folder.
TEST(DefaultHandlers, EveryFileTheLineNames) {
  const struct {
    const char* line;
    Programs files;
  } cases[] = {
      {"python3 ~/opt/app/main.py --config=$HOME/opt/app/app.ini %u", {"~/opt/app/main.py", "~/opt/app/app.ini"}},
      {"env LD_PRELOAD=/opt/lib/hook.so /opt/app/app --profile /opt/app/profile %u",
       {"/opt/lib/hook.so", "/opt/app/app", "/opt/app/profile"}},
      {"sh -c 'cd ~/opt/app && ./app --data ../data/x \"$1\" && cd sub && ../tool' sh %u",
       {"~/opt/app/app", "~/opt/data/x", "~/opt/app/tool"}},
      {"sh -c 'cd \"$HOME/opt/app\"; exec \"${HOME}/opt/app/app\" --log=./log \"$@\"' sh %u",
       {"~/opt/app/app", "~/opt/app/log"}},
      // No folder to take these in.
      {"./app ../x %u", {}},
      {"sh -c 'cd \"$1\" && ./app' sh %u", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line_names(c.line).files, c.files) << c.line;
}

// A user's own defaults for https (behind env), http, mailto (behind sh -c),
// tel and folders, in the XDG folders of a home made for the test (GIO reads
// them at its first use, so this is the only test here that uses it).
TEST(DefaultHandlers, EverySchemeTheAppOpens) {
  dovize::testing::TempDir dir;
  const fs::path home = dir / "home";
  dovize::testing::ScopedEnv home_env("HOME", home.string());
  dovize::testing::ScopedEnv config("XDG_CONFIG_HOME", (home / ".config").string());
  dovize::testing::ScopedEnv data("XDG_DATA_HOME", (home / ".local" / "share").string());
  dovize::testing::ScopedEnv dirs("XDG_DATA_DIRS", (dir / "none").string());
  dovize::testing::ScopedEnv config_dirs("XDG_CONFIG_DIRS", (dir / "none").string());
  const fs::path apps = home / ".local" / "share" / "applications";
  const auto entry = [&](const std::string& name, const std::string& exec, const std::string& types) {
    dovize::testing::write_file_text(apps / (name + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + name +
                                                                     "\nExec=" + exec + "\nMimeType=" + types + "\n");
  };
  const auto program = [&](const std::string& name) {
    const fs::path file = home / "opt" / name / name;
    dovize::testing::write_file_text(file, "#!/bin/sh\n");
    fs::permissions(file, fs::perms::owner_all);
    return file.string();
  };
  entry("browser", "env BROWSER_MODE=1 " + program("browser") + " %u", "x-scheme-handler/https;x-scheme-handler/http;");
  // The http handler: a script behind nice and python3, with the files it
  // names (a folder and a missing file are no programs).
  const fs::path viewer = home / "opt" / "viewer";
  dovize::testing::write_file_text(viewer / "viewer.py", "print(1)\n");
  dovize::testing::write_file_text(viewer / "state.json", "{}");
  fs::create_directories(viewer / "cache");
  entry("viewer",
        "nice -n 5 python3 " + (viewer / "viewer.py").string() + " --state=" + (viewer / "state.json").string() +
            " --cache " + (viewer / "cache").string() + " --log " + (viewer / "missing.log").string() + " %u",
        "x-scheme-handler/http;");
  entry("mail", "sh -c '" + program("mail") + " \"$1\"' sh %u", "x-scheme-handler/mailto;");
  entry("phone", program("phone") + " %u", "x-scheme-handler/tel;");
  entry("files", program("files") + " %U", "inode/directory;");
  dovize::testing::write_file_text(home / ".config" / "mimeapps.list",
                                   "[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
                                   "x-scheme-handler/http=viewer.desktop\nx-scheme-handler/mailto=mail.desktop\n"
                                   "x-scheme-handler/tel=phone.desktop\ninode/directory=files.desktop\n");
  std::vector<fs::path> found = default_handler_programs();
  const auto has = [&](const fs::path& p) { return std::find(found.begin(), found.end(), p) != found.end(); };
  for (const char* name : {"browser", "mail", "phone", "files"}) EXPECT_TRUE(has(home / "opt" / name / name)) << name;
  // The wrappers are programs it starts too, found on PATH.
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const fs::path& p) { return p.filename() == "env"; }));
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const fs::path& p) { return p.filename() == "sh"; }));
  EXPECT_TRUE(has(viewer / "viewer.py"));
  EXPECT_TRUE(has(viewer / "state.json"));
  EXPECT_FALSE(has(viewer / "cache"));
  EXPECT_FALSE(has(viewer / "missing.log"));
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const fs::path& p) { return p.filename() == "nice"; }));
}

}  // namespace
}  // namespace dovize::platform
