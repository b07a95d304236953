#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.hpp"
#include "platform/linux/x11_focused_window.hpp"
#include "platform/x11/x11_harness.hpp"

namespace dovize::platform {
namespace {

using namespace dovize::testing::x11;

TEST(X11FocusedWindow, RecordsTheFocusedClient) {
  Xvfb xvfb;
  std::string title(600, 't');
  title.replace(0, 2, "h\xC3\xA9");  // a two-byte character still counts as one unit
  FieldClient client(xvfb, {"--title", title, "--class", "NotesApp", "--set-active"});
  auto source = X11FocusedWindow::open(xvfb.display());
  ASSERT_TRUE(source.ok()) << source.error();
  auto window = (*source)->foreground_window();
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, client.window);
  auto info = (*source)->capture_focus_info(*window);
  ASSERT_TRUE(info);
  const std::string exe = std::filesystem::canonical(field_client_path()).string();
  EXPECT_EQ(info->app_name, "x11_field_client");
  EXPECT_EQ(info->app_executable, exe);
  EXPECT_EQ(info->app_pid, static_cast<uint32_t>(client.child->pid()));
  EXPECT_EQ(info->window_id, static_cast<uint32_t>(client.window));
  EXPECT_EQ(info->window_class, "NotesApp");
  EXPECT_FALSE(info->app_bundle_id);
  ASSERT_TRUE(info->window_title);
  EXPECT_EQ(*info->window_title, title.substr(0, 512));  // 511 characters, one of them two bytes
}

TEST(X11FocusedWindow, WindowWithoutProcessGivesNothing) {
  Xvfb xvfb;
  auto source = X11FocusedWindow::open(xvfb.display());
  ASSERT_TRUE(source.ok()) << source.error();
  log::ScopedCapture logs;
  EXPECT_FALSE((*source)->capture_focus_info(0x7654321));  // no such window
  EXPECT_TRUE(logs.contains("[FocusInfo] Failed to get process ID"));
  // Nothing focused on an empty server.
  EXPECT_FALSE((*source)->foreground_window());
}

TEST(AppNameFromExecutable, DropsTrailingExeSuffixes) {
  EXPECT_EQ(app_name_from_executable("/opt/tools/app.exe.exe"), "app");
  EXPECT_EQ(app_name_from_executable("/x/NOTEPAD.EXE"), "NOTEPAD.EXE");
  EXPECT_EQ(app_name_from_executable("/usr/bin/gedit"), "gedit");
  EXPECT_EQ(app_name_from_executable("plain"), "plain");
}

}  // namespace
}  // namespace dovize::platform
