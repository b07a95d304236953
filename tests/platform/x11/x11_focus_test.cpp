#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.hpp"
#include "platform/linux/x11_focused_window.hpp"
#include "platform/linux/xlib.hpp"
#include "platform/x11/x11_harness.hpp"
#include "support/temp_dir.hpp"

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

// Where the keyboard focus is, and whether keys sent now would reach a
// window: none with the focus, and a focus that follows the pointer with
// only the root below it, reach none; the focused client, and one below a
// focus that follows the pointer, do.
TEST(X11FocusedWindow, SaysWhenKeysWouldReachNoWindow) {
  Xvfb xvfb;
  auto source = X11FocusedWindow::open(xvfb.display());
  ASSERT_TRUE(source.ok()) << source.error();
  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_TRUE(d);
  auto focus_on = [&](Window w, int x, int y) {
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSetInputFocus(d, w, RevertToNone, CurrentTime);
    XSync(d, False);
  };
  focus_on(PointerRoot, 600, 400);
  EXPECT_TRUE((*source)->no_window_focused()) << "an empty server";
  FieldClient client(xvfb);  // 200x100 at the top left corner, focused
  EXPECT_FALSE((*source)->no_window_focused()) << "the client focused";
  EXPECT_EQ((*source)->foreground_window(), std::optional<uint64_t>(client.window));
  focus_on(PointerRoot, 50, 50);
  EXPECT_FALSE((*source)->no_window_focused()) << "the pointer on the client";
  focus_on(PointerRoot, 600, 400);
  EXPECT_TRUE((*source)->no_window_focused()) << "the pointer on the root";
  focus_on(None, 50, 50);
  EXPECT_TRUE((*source)->no_window_focused()) << "no focus";
  EXPECT_FALSE((*source)->foreground_window());
  XCloseDisplay(d);
}

// A program holds a terminal when one of its open files is the pseudo-terminal
// multiplexer; one whose open files cannot be read is not known either way.
TEST(HoldsPseudoTerminal, ReadsTheProgramsOpenFiles) {
  dovize::testing::TempDir proc;
  auto with_fds = [&](const char* pid, std::vector<std::string> targets) {
    std::filesystem::create_directories(proc.path() / pid / "fd");
    for (size_t i = 0; i < targets.size(); ++i)
      std::filesystem::create_symlink(targets[i], proc.path() / pid / "fd" / std::to_string(i));
  };
  with_fds("10", {"/dev/null", "/dev/ptmx"});
  with_fds("11", {"/dev/pts/ptmx"});
  with_fds("12", {"/dev/pts/3", "pipe:[77]"});
  EXPECT_EQ(holds_pseudo_terminal(proc.path(), 10), std::optional<bool>(true));
  EXPECT_EQ(holds_pseudo_terminal(proc.path(), 11), std::optional<bool>(true));
  EXPECT_EQ(holds_pseudo_terminal(proc.path(), 12), std::optional<bool>(false));  // a terminal's child, not one
  EXPECT_EQ(holds_pseudo_terminal(proc.path(), 13), std::nullopt);
}

TEST(AppNameFromExecutable, DropsTrailingExeSuffixes) {
  EXPECT_EQ(app_name_from_executable("/opt/tools/app.exe.exe"), "app");
  EXPECT_EQ(app_name_from_executable("/x/NOTEPAD.EXE"), "NOTEPAD.EXE");
  EXPECT_EQ(app_name_from_executable("/usr/bin/gedit"), "gedit");
  EXPECT_EQ(app_name_from_executable("plain"), "plain");
}

}  // namespace
}  // namespace dovize::platform
