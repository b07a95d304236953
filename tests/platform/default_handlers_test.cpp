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
      // What does not parse starts nothing that can be told.
      {"/opt/app/app 'unclosed", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line_programs(c.line), c.programs) << c.line;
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
  entry("mail", "sh -c '" + program("mail") + " \"$1\"' sh %u", "x-scheme-handler/mailto;");
  entry("phone", program("phone") + " %u", "x-scheme-handler/tel;");
  entry("files", program("files") + " %U", "inode/directory;");
  dovize::testing::write_file_text(home / ".config" / "mimeapps.list",
                                   "[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
                                   "x-scheme-handler/http=browser.desktop\nx-scheme-handler/mailto=mail.desktop\n"
                                   "x-scheme-handler/tel=phone.desktop\ninode/directory=files.desktop\n");
  std::vector<fs::path> found = default_handler_programs();
  const auto has = [&](const fs::path& p) { return std::find(found.begin(), found.end(), p) != found.end(); };
  for (const char* name : {"browser", "mail", "phone", "files"}) EXPECT_TRUE(has(home / "opt" / name / name)) << name;
  // The wrappers are programs it starts too, found on PATH.
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const fs::path& p) { return p.filename() == "env"; }));
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const fs::path& p) { return p.filename() == "sh"; }));
}

}  // namespace
}  // namespace dovize::platform
