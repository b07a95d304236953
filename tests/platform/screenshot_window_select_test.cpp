// Which window a screenshot takes: the strict and lenient rules over listed
// windows, and the pointer-monitor fallback, on the in-memory screen.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/fake/fake_screen_capture.hpp"
#include "platform/screenshot.hpp"

namespace dovize::platform {
namespace {

using platform::FakeScreenCapture;
using platform::ScreenMonitor;
using platform::WindowInfo;

// Runs window selection and the two capture functions on hand-built windows and a fake screen. win
// and target build the inputs, and the first test feeds them through a table whose rows each
// expect a chosen handle or an exact error text. The later tests set the fake's lists, pointer and
// error strings, call a capture function, then check the result, the monitor used or the log. A
// window from win is 800 x 600 and not minimised unless told otherwise, so a row spells out just
// what its rule depends on.
WindowInfo win(uint64_t handle, std::optional<std::string> title, uint32_t pid, uint32_t w = 800, uint32_t h = 600,
               std::string app = "other") {
  WindowInfo info;
  info.handle = handle;
  info.title = std::move(title);
  info.pid = pid;
  info.client_width = w;
  info.client_height = h;
  info.minimized = false;
  info.app_name = std::move(app);
  return info;
}

// What is left out here steers a case: an id is tried first, a pid leads to that process's
// windows, and with neither, titles and application names are all there is to go by.
FocusInfo target(std::string app, std::optional<std::string> title, std::optional<uint32_t> pid,
                 std::optional<uint32_t> id = std::nullopt) {
  FocusInfo f;
  f.app_name = std::move(app);
  f.window_title = std::move(title);
  f.app_pid = pid;
  f.window_id = id;
  return f;
}

struct SelectCase {
  const char* name;
  std::vector<WindowInfo> windows;
  FocusInfo target;
  // Strict rows accept a window by its id or its process; lenient rows may go on to titles and
  // application names.
  bool strict;
  std::optional<uint64_t> chosen;  // else the error
  std::string error;
};

TEST(SelectCaptureWindow, StrictAndLenientRules) {
  // The low 32 bits of this handle are 7, so window id 7 names this window although the full
  // handle is larger.
  WindowInfo minimised = win(0x1'0000'0007, "Chat", 42);
  minimised.minimized = true;
  WindowInfo unknown_state = win(9, "Chat", 42);
  unknown_state.minimized.reset();  // unreadable counts as shown
  // An absent title is not an empty one: strategy 4 passes over this window but takes window 14,
  // whose title is "".
  WindowInfo no_title = win(11, std::nullopt, 7);
  // The width stays 800, so the missing height alone makes this window unusable.
  WindowInfo unreadable_height = win(12, "Chat", 42);
  unreadable_height.client_height.reset();
  // By area this window would lose, 90,000 pixels against 1,920,000 for the 1600 x 1200 one, so a
  // win can only come from the foreground flag.
  WindowInfo foreground_small = win(21, "Other", 42, 300, 300);
  foreground_small.foreground = true;

  // A side of 80 is too small to be usable and 81 is enough. Strategy 4 takes containment either
  // way: "Chat" lies in "Chat room", and the empty title of window 14 lies in "Chat", so list
  // order decides and 14 wins. In strategy 5 window 18 has the largest area, 1,000,000, but
  // belongs to "other"; of the two whose application name matches, 810,000 beats 160,000. Names
  // match whatever their case, and padding around them is ignored.
  const std::vector<SelectCase> cases = {
      {"no usable window comes first, in strict mode too",
       {win(1, "Chat", 42, 80, 600), unreadable_height},
       target("WeChat", "Chat", 42, 1),
       true,
       std::nullopt,
       "No usable capture windows found for app 'WeChat' (window: 'Chat')"},
      {"81 x 81 is usable", {win(1, "Chat", 42, 81, 81)}, target("WeChat", "Chat", 42), true, 1, ""},
      {"strict id: a minimised window is not usable",
       {win(2, "Chat", 42), minimised},
       target("WeChat", "Chat", 42, 7),
       true,
       std::nullopt,
       "Strict matching window is not usable for app 'WeChat' (window: 'Chat', window_id: 7)"},
      {"strict id not listed",
       {win(2, "Chat", 42)},
       target("WeChat", "Chat", 42, 99),
       true,
       std::nullopt,
       "Strict matching window id not found for app 'WeChat' (window: 'Chat', window_id: 99)"},
      {"strict id compares the low 32 bits",
       {win(0x5'0000'0003, "x", 1)},
       target("a", "", 42, 3),
       true,
       0x5'0000'0003,
       ""},
      {"lenient skips a minimised id window and goes on with the process",
       {minimised, win(3, "Chat - work", 42)},
       target("WeChat", "Chat", 42, 7),
       false,
       3,
       ""},
      {"unreadable minimised state counts as shown", {unknown_state}, target("WeChat", "Chat", 42, 9), true, 9, ""},
      {"strategy 2: equal rank goes to the later window",
       {win(4, "A", 42), win(5, "B", 42)},
       target("WeChat", std::nullopt, 42),
       true,
       5,
       ""},
      {"strategy 2: the foreground window ranks above a larger one",
       {win(20, "Other", 42, 1600, 1200), foreground_small},
       target("WeChat", std::nullopt, 42),
       true,
       21,
       ""},
      {"strategy 1: a trimmed exact title beats containment",
       {win(6, "Chat with Ann", 42), win(7, "Chat", 42, 200, 200)},
       target("WeChat", "  Chat ", 42),
       true,
       7,
       ""},
      {"strict: neither pid nor id",
       {win(8, "Chat", 42)},
       target("WeChat", "Chat", std::nullopt),
       true,
       std::nullopt,
       "No strict matching window found for app 'WeChat' (window: 'Chat', pid: None, window_id: None)"},
      {"strict: pid with no window",
       {win(8, "Chat", 42)},
       target("WeChat", "Chat", 5, 77),
       true,
       std::nullopt,
       "Strict matching window id not found for app 'WeChat' (window: 'Chat', window_id: 77)"},
      {"strict: pid shown as Some",
       {win(8, "Chat", 42)},
       target("WeChat", "Chat", 5),
       true,
       std::nullopt,
       "No strict matching window found for app 'WeChat' (window: 'Chat', pid: Some(5), window_id: None)"},
      {"lenient: strategy 3 misses a padded title, strategy 4 finds it",
       {win(10, "Other", 1), win(13, "Chat", 2)},
       target("WeChat", " Chat ", std::nullopt),
       false,
       13,
       ""},
      {"lenient: an untitled window listed first wins strategy 4",
       {win(14, "", 1), win(15, "Chat room", 2)},
       target("WeChat", "Chat", std::nullopt),
       false,
       14,
       ""},
      {"lenient: an unreadable title is skipped by strategy 4",
       {no_title, win(15, "Chat room", 2)},
       target("WeChat", "Chat", std::nullopt),
       false,
       15,
       ""},
      {"strategy 5: application name, largest area",
       {win(16, "x", 1, 400, 400, "wechat"), win(17, "y", 1, 900, 900, "WeChat Beta"), win(18, "z", 1, 1000, 1000)},
       target(" WeChat ", std::nullopt, std::nullopt),
       false,
       17,
       ""},
      {"strategy 6: application name in the title",
       {win(19, "Notes", 1, 500, 500), win(22, "WeChat - Ann", 1, 300, 300)},
       target("wechat", std::nullopt, std::nullopt),
       false,
       22,
       ""},
      {"lenient: nothing matches",
       {win(23, "Notes", 1)},
       target("WeChat", "Chat", std::nullopt),
       false,
       std::nullopt,
       "No matching window found for app 'WeChat' (window: 'Chat')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = select_capture_window(c.windows, c.target, c.strict);
    if (c.chosen) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run, while a failed
      // EXPECT lets the loop go on.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->handle, *c.chosen);
    } else {
      ASSERT_FALSE(r.ok());
      // The full text is compared, which also pins its format: an absent value reads None and a
      // pid reads Some(5), but an id in the not-found message is the bare number.
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SelectCaptureWindow, SmallMatchByTitleWarns) {
  // Has to exist before the call below, since the expected lines are logged during the selection.
  log::ScopedCapture logs;
  // 90 is over the limit of 80, so the window is usable, yet it is narrow enough for the warning.
  // Its application name is "other", which leaves only the title to match on.
  auto r = select_capture_window({win(1, "WeChat", 1, 90, 400)}, target("WeChat", std::nullopt, std::nullopt), false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(logs.contains("Strategy 6 succeeded: window-title match: WeChat (90x400)"));
  EXPECT_TRUE(logs.contains("Matched window size is unusually small (possibly not the target window)"));
}

// Left covers x 0 to 1919 and right x 1920 to 3199; the widths differ, so a result's width tells
// which one was captured.
void two_monitors(FakeScreenCapture& s) {
  s.monitor_list = {ScreenMonitor{"left", 0, 0, 1920, 1080, true}, ScreenMonitor{"right", 1920, 0, 1280, 1024, false}};
}

TEST(CaptureCursorMonitor, PointerMonitorAndFallbacks) {
  {
    FakeScreenCapture s;
    two_monitors(s);
    // x 2000 is 80 pixels into the right monitor, which starts at 1920.
    s.cursor = platform::ScreenPoint{2000, 10};
    auto r = capture_cursor_monitor(s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->width, 1280u);
    EXPECT_EQ(s.last_monitor(), "right");
  }
  {
    FakeScreenCapture s;
    two_monitors(s);
    s.cursor = platform::ScreenPoint{-5000, 0};  // on no monitor: the first listed
    log::ScopedCapture logs;
    auto r = capture_cursor_monitor(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(s.last_monitor(), "left");
    EXPECT_TRUE(logs.contains("Failed to find monitor at cursor position: "));
    EXPECT_TRUE(logs.contains("; falling back to primary monitor"));
  }
  struct Failure {
    const char* name;
    // The rows give generic lambdas; converting them to this type fixes their auto& to
    // FakeScreenCapture&.
    std::function<void(FakeScreenCapture&)> set_up;
    std::string error;
  };
  // The last two rows inject the same capture error. With no pointer set it is reported for the
  // main screen, with the pointer at (1, 1), inside the left monitor, for the cursor monitor.
  const std::vector<Failure> failures = {
      {"list fails", [](auto& s) { s.monitors_error = "boom"; }, "Failed to enumerate monitors: boom"},
      {"no monitors", [](auto& s) { s.monitor_list.clear(); }, "No monitors found"},
      {"fallback capture fails", [](auto& s) { s.monitor_capture_error = "denied"; },
       "Failed to capture main screen: denied"},
      {"pointer monitor capture fails",
       [](auto& s) {
         s.cursor = platform::ScreenPoint{1, 1};
         s.monitor_capture_error = "denied";
       },
       "Failed to capture cursor monitor: denied"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    FakeScreenCapture s;
    // Must come before set_up: the "no monitors" row clears the list, and filling it afterwards
    // would undo that.
    two_monitors(s);
    f.set_up(s);
    auto r = capture_cursor_monitor(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), f.error);
  }
}

// One fake goes through all four steps, so the monitors and the pointer set at the top still hold
// in the later ones.
TEST(CaptureTargetWindow, StrictFailsLenientFallsBackToThePointerMonitor) {
  FakeScreenCapture s;
  two_monitors(s);
  s.cursor = platform::ScreenPoint{100, 100};
  s.window_list = {win(1, "Notes", 1)};
  auto strict = capture_target_window(s, target("WeChat", "Chat", 42), true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error(),
            "No strict matching window found for app 'WeChat' (window: 'Chat', pid: Some(42), window_id: None)");
  // Strict mode must not hand back a picture of the whole monitor in place of the window. The
  // count is 0 only until the lenient call below.
  EXPECT_EQ(s.monitor_captures(), 0);

  log::ScopedCapture logs;
  auto lenient = capture_target_window(s, target("WeChat", "Chat", 42), false);
  ASSERT_TRUE(lenient.ok());
  // 1920 is the width of the left monitor, where the pointer at (100, 100) is.
  EXPECT_EQ(lenient->width, 1920u);
  EXPECT_TRUE(
      logs.contains("Window match failed: No matching window found for app 'WeChat' (window: 'Chat'); "
                    "trying full-screen fallback"));

  // The monitors could still be captured, but a failed window listing is an error even in lenient
  // mode; the fallback is for a list without a match.
  s.windows_error = "no window manager";
  auto listed = capture_target_window(s, target("WeChat", "Chat", 42), false);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "Failed to enumerate windows: no window manager");

  s.windows_error.reset();
  s.window_list = {win(1, "Chat", 42)};
  // Keyed by handle, so this hits the one matching window. A match that cannot be captured is
  // reported and not replaced by the monitor.
  s.window_capture_errors[1] = "gone";
  auto capture = capture_target_window(s, target("WeChat", "Chat", 42), false);
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.error(), "Failed to capture window: gone");
}

}  // namespace
}  // namespace dovize::platform
