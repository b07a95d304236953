// The overlay's tool-window style over the headless shell: the style word,
// its application with the verification, pointer pass-through, the start-up
// preparation and the refused close.
#include "app/overlay_style.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/desktop_windows.hpp"
#include "app/run.hpp"
#include "app/window_events.hpp"
#include "app/window_geometry.hpp"
#include "core/log.hpp"
#include "platform/fake/headless_shell.hpp"

namespace dovize::app {
namespace {

using platform::HeadlessHintFaults;
using platform::HeadlessShell;
using platform::WindowHints;

// The result is the old word with 0x00040000 cleared and 0x08000080 set; the other bits pass
// through. So 0x00040008 becomes 0x00000008 | 0x08000080 = 0x08000088, and a word that already has
// this form comes back the same, which lets a caller skip the write.
TEST(ToolWindowStyle, WordAndText) {
  struct Case {
    std::uint32_t old_style, new_style;
  } cases[] = {
      {0x00040100, 0x08000180},                            // app-window bit cleared, the other bit kept
      {0x00000000, 0x08000080}, {0x08000080, 0x08000080},  // already a tool window
      {0x08040080, 0x08000080}, {0x00040008, 0x08000088},  // keep-above stays
      {0xffffffff, 0xfffbffff},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_window_style(c.old_style), c.new_style) << style_text(c.old_style);
  // The text is padded to eight lower-case hex digits, the form the log and error messages below
  // are compared with.
  EXPECT_EQ(style_text(0x80), "0x00000080");
  EXPECT_EQ(style_text(0x08000180), "0x08000180");
  EXPECT_EQ(style_text(0xfffbffff), "0xfffbffff");
}

TEST(ToolWindowStyle, HintsAndWordsCarryTheSameMeaning) {
  WindowHints normal;  // a plain application window
  EXPECT_EQ(style_of(normal), kStyleAppWindow);
  WindowHints tool{true, true, true, false, false};
  // The first hint gives keep-above, the next two (taskbar and pager) together give the
  // tool-window bit, and the last two (focus) together give no-activate.
  EXPECT_EQ(style_of(tool), kStyleKeepAbove | kStyleToolWindow | kStyleNoActivate);
  // Only taking no focus on both ways counts as no activation.
  EXPECT_EQ(style_of({false, true, true, false, true}), kStyleToolWindow);
  // The tool-window bit needs the window out of both lists and the app-window bit needs it in the
  // taskbar, so this mix yields neither.
  EXPECT_EQ(style_of({false, true, false, true, true}), 0u) << "out of the taskbar, still in the pager";

  // The plain word 0x00040000 turns into 0x08000080, which sets the taskbar and pager hints and
  // clears both focus hints. Keep-above stays off because 0x8 was never in the word.
  EXPECT_EQ(with_style(normal, tool_window_style(style_of(normal))), (WindowHints{false, true, true, false, false}));
  EXPECT_EQ(with_style(tool, kStyleAppWindow), normal);
  // Each word must survive the trip into hints and back, or the check after a write would report a
  // mismatch for a style that was in fact applied.
  for (std::uint32_t style :
       {kStyleAppWindow, kStyleToolWindow | kStyleNoActivate, kStyleKeepAbove | kStyleToolWindow | kStyleNoActivate})
    EXPECT_EQ(style_of(with_style(normal, style)), style) << style_text(style);
}

// Gives each test a fresh shell holding the default windows. The UI thread is not running unless a
// test calls run_ui(); until then windows are changed and read straight from the test thread.
class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<HeadlessShell>();
    for (const auto& spec : default_windows()) ASSERT_TRUE(shell_->create_window(spec).ok());
    app_ = platform::AppHandle(shell_);
  }
  void TearDown() override {
    if (ui_.joinable()) {
      // run() must be told to return before the join, which would otherwise wait forever.
      // Destroying a std::thread that is still joinable would end the whole process.
      shell_->exit(0);
      ui_.join();
    }
    // The hook is reached through a free function and not held by the fixture, so it is cleared
    // here to keep it from carrying over into the next test.
    window_hooks().park_overlay = nullptr;
  }
  // Runs the shell's UI thread in the background.
  void run_ui() {
    ui_ = std::thread([this] { shell_->run(nullptr); });
  }
  // Runs everything queued on the UI thread so far.
  void drain_ui() {
    // Queues a marker behind the work already waiting and blocks until it has run. Work that those
    // tasks queue themselves can land behind the marker and needs another drain. Without run_ui()
    // nothing runs the marker and the wait fails after 20 seconds.
    std::promise<void> done;
    auto f = done.get_future();
    shell_->run_on_ui([&done] { done.set_value(); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  platform::Window& overlay() { return *app_.window("overlay"); }
  // Returns a copy, so a value kept from before a step does not follow later changes. The window
  // must still exist, since the result is dereferenced unchecked.
  platform::HeadlessWindowState state() { return *shell_->window_state("overlay"); }

  std::shared_ptr<HeadlessShell> shell_;
  platform::AppHandle app_;
  std::thread ui_;
};

TEST_F(Overlay, DeclaredHintsOfTheFloatingWindows) {
  // Nothing has been applied yet, so these are the hints that default_windows() declares.
  EXPECT_EQ(state().hints, (WindowHints{true, true, true, false, false}));
  EXPECT_EQ(shell_->window_state("notification")->hints, (WindowHints{true, true, true, false, false}));
  EXPECT_TRUE(shell_->window_state("tray-menu")->hints.accept_focus) << "the tray menu is clicked and typed into";
  EXPECT_EQ(shell_->window_state("main")->hints, WindowHints{});
}

TEST_F(Overlay, StyleIsAppliedOnceAndVerified) {
  // The declared hints already form a tool window, which would leave nothing to write. Resetting
  // them gives 0x00040000, and keep-above on the next line adds 0x8, hence the old word 0x00040008
  // in the log.
  ASSERT_TRUE(overlay().set_hints(WindowHints{}).ok());
  ASSERT_TRUE(overlay().set_always_on_top(true).ok());
  // Counted after the set-up calls, so only writes made by the style step matter.
  const int writes = state().hint_writes;
  {
    log::ScopedCapture capture;
    ASSERT_TRUE(apply_overlay_tool_window_style(overlay()).ok());
    EXPECT_TRUE(capture.contains("[Overlay] Windows tool-window EXSTYLE applied: 0x00040008 -> 0x08000088"))
        << capture.joined();
  }
  EXPECT_EQ(state().hints, (WindowHints{true, true, true, false, false}));
  EXPECT_EQ(state().hint_writes, writes + 1);

  log::ScopedCapture capture;
  ASSERT_TRUE(apply_overlay_tool_window_style(overlay()).ok());
  EXPECT_EQ(state().hint_writes, writes + 1) << "a styled window is not written again";
  EXPECT_TRUE(capture.lines().empty()) << capture.joined();
}

// The cases break the three stages in turn: reading the word, writing it, and reading it back. In
// the last one the write reports no error but the word stays 0x00040000. No case changes the
// style, so one reset before the loop serves them all.
TEST_F(Overlay, StyleFailuresAreReported) {
  ASSERT_TRUE(overlay().set_hints(WindowHints{}).ok());
  struct Case {
    HeadlessHintFaults faults;
    std::string error;
  } cases[] = {
      {{"no such window", std::nullopt, false, std::nullopt}, "GetWindowLongPtrW(GWL_EXSTYLE) failed: no such window"},
      {{std::nullopt, "BadWindow", false, std::nullopt}, "SetWindowLongPtrW(GWL_EXSTYLE) failed: BadWindow"},
      {{std::nullopt, std::nullopt, true, std::nullopt},
       "Overlay EXSTYLE verification failed: expected 0x08000080, got 0x00040000"},
  };
  for (const auto& c : cases) {
    shell_->set_hint_faults(c.faults);
    auto st = apply_overlay_tool_window_style(overlay());
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error(), c.error);
  }
}

// Three passes: both steps work, the input switch fails, then only the style write fails.
TEST_F(Overlay, PassThroughRestoresTheStyle) {
  ASSERT_TRUE(overlay().set_hints(WindowHints{}).ok());
  apply_overlay_passthrough(overlay(), true);
  EXPECT_TRUE(state().ignore_cursor_events);
  // There is no 0x8 here because the reset above also dropped keep-above.
  EXPECT_EQ(style_of(state().hints), 0x08000080u);

  // With the style wiped again, the hints show whether the next call reached its style step.
  ASSERT_TRUE(overlay().set_hints(WindowHints{}).ok());
  HeadlessHintFaults faults;
  faults.passthrough_error = "no input shape";
  shell_->set_hint_faults(faults);
  {
    log::ScopedCapture capture;
    apply_overlay_passthrough(overlay(), false);
    EXPECT_TRUE(capture.contains("[Overlay] Failed to update Windows mouse passthrough: no input shape"));
  }
  // Still true from the first call: the failed switch to false left it alone.
  EXPECT_TRUE(state().ignore_cursor_events);
  EXPECT_EQ(state().hints, WindowHints{}) << "no style step after a failed switch";

  // Clears the pass-through fault so that the switch succeeds and only the style write after it
  // fails. That failure is logged and the switch is not undone.
  faults = {};
  faults.write_error = "BadWindow";
  shell_->set_hint_faults(faults);
  log::ScopedCapture capture;
  apply_overlay_passthrough(overlay(), false);
  EXPECT_FALSE(state().ignore_cursor_events);
  EXPECT_TRUE(capture.contains(
      "[Overlay] Failed to restore Windows tool-window style: SetWindowLongPtrW(GWL_EXSTYLE) failed: BadWindow"));
}

TEST_F(Overlay, StartUpLeavesItShownStyledAndParked) {
  ASSERT_TRUE(overlay().set_hints(WindowHints{}).ok());
  std::promise<void> idle;
  auto idle_seen = idle.get_future();
  // A second set_value() on a promise throws, hence the once_flag. It sits behind a shared_ptr
  // because a once_flag cannot be copied, while the listener may have to be.
  shell_->set_event_listener([&idle, once = std::make_shared<std::once_flag>()](const platform::RecordedEvent& e) {
    if (e.event == "recording-status-changed" && e.to == "*" && e.payload == platform::Json("idle"))
      std::call_once(*once, [&] { idle.set_value(); });
  });
  log::ScopedCapture capture;
  // The result is held to the end of the test, since letting go of an announcement before its half
  // second is over drops it.
  auto announcement = prepare_overlay_at_startup(app_);
  auto s = state();
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.show_count, 1);
  // The log line checked below names (880, 970), yet the overlay ends up parked: it is placed on
  // the monitor first and moved away afterwards.
  EXPECT_EQ(s.position, kParkedPosition);
  EXPECT_TRUE(s.always_on_top);
  // The hints were reset to plain, so the 0x8 in this word comes from the start-up itself putting
  // the overlay on top.
  EXPECT_EQ(style_of(s.hints), 0x08000088u);
  EXPECT_TRUE(capture.contains("[Overlay] Positioned at (880, 970) on 1920x1040 (scale=1.0)")) << capture.joined();
  EXPECT_EQ(idle_seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  shell_->set_event_listener(nullptr);
}

// A dictation started within the first half second keeps its status: the
// start-up "idle" is only sent when nothing is under way by then.
TEST_F(Overlay, StartUpIdleIsNotSentOverARecording) {
  for (bool busy : {true, false}) {
    std::mutex m;
    std::vector<platform::Json> sent;
    shell_->set_event_listener([&](const platform::RecordedEvent& e) {
      // Events arrive on the announcing thread while the test thread polls the list.
      std::lock_guard lock(m);
      if (e.event == "recording-status-changed") sent.push_back(e.payload);
    });
    std::promise<void> asked;
    auto asked_seen = asked.get_future();
    auto announcement = announce_idle_at_startup(app_, [&asked, busy] {
      asked.set_value();
      return busy;
    });
    ASSERT_EQ(asked_seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The event, when there is one, follows the question on the same thread.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(busy ? 1 : 20);
    // A missing event can only be shown by waiting, so the busy round lasts its full second; the
    // other round stops at the first event. The sleep is outside the lock so that the listener can
    // get in.
    for (;;) {
      {
        std::lock_guard lock(m);
        if (!sent.empty() || std::chrono::steady_clock::now() > until) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    shell_->set_event_listener(nullptr);
    std::lock_guard lock(m);
    if (busy)
      EXPECT_TRUE(sent.empty()) << "busy";
    else
      EXPECT_EQ(sent, std::vector<platform::Json>{platform::Json("idle")});
  }
}

// A run that ends within the first half second: its announcement is
// dropped, the thread is gone when that returns, and nothing was sent.
TEST_F(Overlay, AStartEndedWithinTheHalfSecondAnnouncesNothing) {
  std::atomic<int> asked{0}, sent{0};
  shell_->set_event_listener([&](const platform::RecordedEvent& e) {
    if (e.event == "recording-status-changed") ++sent;
  });
  const auto began = std::chrono::steady_clock::now();
  {
    // The inner scope destroys the announcement at once, well before its delay is over on a normal
    // machine.
    auto announcement = announce_idle_at_startup(app_, [&asked] {
      ++asked;
      return false;
    });
  }
  const auto took = std::chrono::steady_clock::now() - began;
  shell_->set_event_listener(nullptr);
  // On a stalled machine the block may outlast the delay, and then an announcement is legitimate.
  // The counts are checked only when it did not.
  if (took < std::chrono::milliseconds(500)) {
    EXPECT_EQ(asked.load(), 0);
    EXPECT_EQ(sent.load(), 0);
  }
}

TEST_F(Overlay, StartUpWithoutTheWindowDoesNothingAndFailuresGoOn) {
  // A shell with no windows at all: the result is null and nothing is logged.
  auto bare = std::make_shared<HeadlessShell>();
  {
    log::ScopedCapture capture;
    EXPECT_EQ(prepare_overlay_at_startup(platform::AppHandle(bare)), nullptr);
    EXPECT_TRUE(capture.lines().empty()) << capture.joined();
  }
  // No monitor and no style: the overlay is still shown and parked.
  shell_->set_monitors({});
  ASSERT_TRUE(overlay().set_hints(WindowHints{}).ok());
  HeadlessHintFaults faults;
  faults.write_error = "BadWindow";
  shell_->set_hint_faults(faults);
  log::ScopedCapture capture;
  auto announcement = prepare_overlay_at_startup(app_);
  EXPECT_TRUE(capture.contains("Failed to position overlay on current monitor: No primary monitor available"));
  // The one write fault is hit twice, once before the overlay is shown and once after, and neither
  // stops the start-up.
  EXPECT_TRUE(capture.contains("[Overlay] Failed to prepare Windows tool-window style: "));
  EXPECT_TRUE(capture.contains("[Overlay] Failed to restore Windows tool-window style after show: "));
  EXPECT_TRUE(state().visible);
  EXPECT_EQ(state().position, kParkedPosition);
}

TEST_F(Overlay, CloseIsRefusedAndTheOverlayReParkedAndReStyled) {
  shell_->set_window_event_handler([this](platform::WindowEvent& e) { handle_window_event(app_, e); });
  auto announcement = prepare_overlay_at_startup(app_);
  // Undoes the parking and the style, so that finding both again below proves the close handling
  // restored them.
  ASSERT_TRUE(overlay().set_position({100, 100}).ok());
  ASSERT_TRUE(overlay().set_hints(WindowHints{}).ok());
  run_ui();
  log::ScopedCapture capture;
  shell_->request_close("overlay");
  // The first drain covers the close request; the style step is queued while that runs, behind the
  // first marker, so it takes the second drain.
  drain_ui();  // the close request, then the style step it scheduled
  drain_ui();
  ASSERT_NE(app_.window("overlay"), nullptr);
  EXPECT_FALSE(state().destroyed);
  EXPECT_TRUE(state().visible);
  EXPECT_EQ(state().position, kParkedPosition);
  // Keep-above went with the reset and the close handling does not bring it back, so this is
  // 0x08000080 and not the 0x08000088 of a start-up.
  EXPECT_EQ(style_of(state().hints), 0x08000080u);
  EXPECT_TRUE(capture.contains("[Overlay] Prevented standalone overlay window close"));

  // The notification closes as usual.
  shell_->request_close("notification");
  drain_ui();
  EXPECT_EQ(app_.window("notification"), nullptr);
}

}  // namespace
}  // namespace dovize::app
