// The GTK shell shows a file selected in its folder: through the desktop's
// file manager on the session bus (a private dbus-daemon with a test file
// manager), and without one by opening the folder with the default handler
// for folders (a test handler that records what it was given); what has no
// handler is not opened, and the error names it.
#include "app/xvfb.hpp"
#include "platform/file_manager_service.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace dovize::platform {
namespace {

namespace fs = std::filesystem;
using dovize::testing::ScopedEnv;

using dovize::testing::read_file_text;

TEST(GtkReveal, ShowItemsOverTheSessionBusElseTheFolderIsOpened) {
  dovize::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  dovize::testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  dovize::testing::TempDir home;
  for (const char* d : {"config", "data/applications", "cache", "runtime", "home", "system"})
    fs::create_directories(home / d);
  fs::permissions(home / "runtime", fs::perms::owner_all);
  const fs::path opened = home / "opened.txt";
  std::ofstream(home / "data" / "applications" / "test-folder-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Folder opener\nNoDisplay=true\nMimeType=inode/directory;\n"
      << "Exec=/bin/sh -c 'printf \"%%s\\\\n\" \"$1\" >> " << opened.string() << "' sh %u\n";
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\ninode/directory=test-folder-opener.desktop\n";

  ScopedEnv display("DISPLAY", x.display());
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  ScopedEnv data_dirs("XDG_DATA_DIRS", (home / "system").string());
  ScopedEnv config_dirs("XDG_CONFIG_DIRS", (home / "system").string());
  ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "runtime").string());
  ScopedEnv h("HOME", (home / "home").string());

  int argc = 1;
  char name[] = "gtk_reveal_test";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  auto created = GtkShell::create(&argc, &argv, GtkShell::Options{});
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;

  const fs::path file = home / "outputs" / "r 1" / "a.png";
  {
    dovize::testing::TestFileManager fm(bus.address());
    ASSERT_TRUE(fm.owned());
    auto st = shell->reveal_path(file.string());
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_EQ(fm.uris().size(), 1u);
    EXPECT_EQ(fm.uris()[0], "file://" + (home / "outputs" / "r%201" / "a.png").string());
  }
  // No file manager on the bus: the folder goes to the folder handler.
  fs::create_directories(file.parent_path());
  auto st = shell->reveal_path(file.string());
  ASSERT_TRUE(st.ok()) << st.error();
  ASSERT_TRUE(dovize::testing::wait_until([&] { return !read_file_text(opened).empty(); }))
      << "the folder was not opened";
  EXPECT_EQ(read_file_text(opened), (home / "outputs" / "r 1").string() + "\n");

  // What no program here opens is not opened, and the error names it (a
  // desktop without a file manager answers every folder so).
  const fs::path strange = home / "outputs" / "kept.dovize-unknown";
  std::ofstream(strange) << "\x01\x02 not a known kind of file";
  auto refused = shell->open_path(strange.string());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with(strange.string() + " could not be opened: ")) << refused.error();
}

}  // namespace
}  // namespace dovize::platform
