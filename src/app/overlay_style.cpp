/*
 * Keeps the overlay window in tool-window style by translating its hints to a style word, changing
 * the bits and translating back. Start-up, pointer pass-through changes and refused closes all end
 * up in apply_overlay_tool_window_style, which writes the hints and reads them back to check. Code
 * that may run later, on the UI thread or the announcement thread, holds the shell weakly and does
 * nothing once it is gone. Start-up also launches a delayed idle announcement, whose owner decides
 * how long it may stay pending.
 */
#include "app/overlay_style.hpp"

#include "app/desktop_windows.hpp"
#include "app/window_events.hpp"
#include "core/log.hpp"
#include "core/stoppable_thread.hpp"
#include "recording/dictation.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

namespace dovize::app {

namespace {

constexpr std::uint32_t kToolWindowClear = kStyleNoActivate | kStyleAppWindow | kStyleToolWindow;  // 0x08040080
constexpr std::uint32_t kToolWindowSet = kStyleNoActivate | kStyleToolWindow;                      // 0x08000080

}  // namespace

// For example, 0x00040008 loses the application-window bit, keeps 0x00000008 and becomes
// 0x08000088. Applying it again changes nothing.
std::uint32_t tool_window_style(std::uint32_t old_style) { return (old_style & ~kToolWindowClear) | kToolWindowSet; }

std::string style_text(std::uint32_t style) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(style));
  return buf;
}

// Mixed hints lose detail: a window that skips the taskbar but not the pager gets neither the
// tool-window nor the application-window bit, and no activation needs both focus hints off.
std::uint32_t style_of(const platform::WindowHints& h) {
  std::uint32_t style = 0;
  if (h.keep_above) style |= kStyleKeepAbove;
  if (h.skip_taskbar && h.skip_pager) style |= kStyleToolWindow;
  if (!h.skip_taskbar) style |= kStyleAppWindow;
  if (!h.accept_focus && !h.focus_on_show) style |= kStyleNoActivate;
  return style;
}

// Not every word survives the way back through style_of: 0 leaves a taskbar entry and reads as
// 0x00040000. Words made by tool_window_style do survive, since they have the tool-window bit and
// lack the application-window bit: 0x08000088 comes back unchanged. The check after set_hints
// relies on this.
platform::WindowHints with_style(platform::WindowHints h, std::uint32_t style) {
  h.keep_above = (style & kStyleKeepAbove) != 0;
  const bool tool = (style & kStyleToolWindow) != 0;
  h.skip_pager = tool;
  // A taskbar entry is asked for by the application-window bit; a tool
  // window without it has none.
  h.skip_taskbar = tool && (style & kStyleAppWindow) == 0;
  const bool no_activate = (style & kStyleNoActivate) != 0;
  h.accept_focus = !no_activate;
  h.focus_on_show = !no_activate;
  return h;
}

Status apply_overlay_tool_window_style(platform::Window& overlay) {
  auto old_hints = overlay.hints();
  if (!old_hints) return err("GetWindowLongPtrW(GWL_EXSTYLE) failed: " + old_hints.error());
  const std::uint32_t old_style = style_of(*old_hints);
  const std::uint32_t new_style = tool_window_style(old_style);
  // Equal words mean that both skip hints are set and both focus hints are off, so there is
  // nothing to write.
  if (new_style == old_style) return {};
  if (auto st = overlay.set_hints(with_style(*old_hints, new_style)); !st)
    return err("SetWindowLongPtrW(GWL_EXSTYLE) failed: " + st.error());
  // A successful set_hints isn't taken as proof; the hints are read again and the whole word has
  // to match, including the keep-above bit.
  auto now = overlay.hints();
  if (!now) return err("GetWindowLongPtrW(GWL_EXSTYLE) verification failed: " + now.error());
  if (const std::uint32_t got = style_of(*now); got != new_style)
    return err("Overlay EXSTYLE verification failed: expected " + style_text(new_style) + ", got " + style_text(got));
  log::debug("[Overlay] Windows tool-window EXSTYLE applied: {} -> {}", style_text(old_style), style_text(new_style));
  return {};
}

// Success means that the step was handed over, not that the style took. The overlay is looked up
// when the step runs, so one closed in the meantime is skipped.
Status schedule_overlay_style_update(const platform::AppHandle& app) {
  if (!app.valid()) return err("Failed to schedule Windows overlay style update: the application is gone");
  std::weak_ptr<platform::Shell> weak = app.shell_ptr();
  app.run_on_ui([weak] {
    auto shell = weak.lock();
    if (!shell) return;
    auto overlay = shell->window("overlay");
    if (!overlay) return;
    if (auto st = apply_overlay_tool_window_style(*overlay); !st)
      log::warn("[Overlay] Failed to apply Windows tool-window style: {}", st.error());
  });
  return {};
}

// If the pass-through can't be switched, the style is left untouched.
void apply_overlay_passthrough(platform::Window& overlay, bool ignore) {
  if (auto st = overlay.set_ignore_cursor_events(ignore); !st) {
    log::warn("[Overlay] Failed to update Windows mouse passthrough: {}", st.error());
    return;
  }
  if (auto st = apply_overlay_tool_window_style(overlay); !st)
    log::warn("[Overlay] Failed to restore Windows tool-window style: {}", st.error());
}

namespace {

void announce_idle(const std::weak_ptr<platform::Shell>& weak, const std::function<bool()>& busy) {
  auto shell = weak.lock();
  if (!shell) return;
  // A dictation started in the first half second has already told the
  // pages its status; "idle" now would blank its overlay.
  if (busy && busy()) {
    log::debug("[Overlay] Start-up idle status not sent: a recording is under way");
    return;
  }
  shell->emit("recording-status-changed", platform::Json("idle"));
}

}  // namespace

// A stop during the 500 ms wait ends the thread without an announcement. The returned pointer
// hides the type but still destroys the StoppableThread behind it.
std::shared_ptr<void> announce_idle_at_startup(const platform::AppHandle& app, std::function<bool()> busy) {
  std::weak_ptr<platform::Shell> weak = app.shell_ptr();
  try {
    return std::make_shared<StoppableThread>([weak, busy = std::move(busy)](const CancelToken& stop) {
      if (!stop.wait_for(std::chrono::milliseconds(500))) announce_idle(weak, busy);
    });
  } catch (const std::system_error&) {
    // No thread: the overlay page starts from its own idle state.
    return nullptr;
  }
}

// A failed step is logged or passed over and the next one still runs, so a positioning error
// doesn't keep the overlay from being styled and shown.
std::shared_ptr<void> prepare_overlay_at_startup(const platform::AppHandle& app) {
  install_overlay_close_handling(app);
  auto overlay = app.window("overlay");
  if (!overlay) return nullptr;
  if (auto st = position_overlay(app); !st) log::error("Failed to position overlay on current monitor: {}", st.error());
  (void)overlay->set_always_on_top(true);
  if (auto st = apply_overlay_tool_window_style(*overlay); !st)
    log::warn("[Overlay] Failed to prepare Windows tool-window style: {}", st.error());
  (void)overlay->show();
  // Showing a window can undo its hints.
  if (auto st = apply_overlay_tool_window_style(*overlay); !st)
    log::warn("[Overlay] Failed to restore Windows tool-window style after show: {}", st.error());
  std::weak_ptr<platform::Shell> weak = app.shell_ptr();
  // Asked when the half second is over, so it sees a dictation that began after start-up. A
  // missing shell or dictation state counts as not busy.
  auto announcement = announce_idle_at_startup(app, [weak] {
    auto shell = weak.lock();
    auto dictation = shell ? platform::AppHandle(shell).state<recording::Dictation>() : nullptr;
    return dictation && dictation->recording_status() != "idle";
  });
  park_overlay_offscreen(*overlay);
  return announcement;
}

void install_overlay_close_handling(const platform::AppHandle& app) {
  std::weak_ptr<platform::Shell> weak = app.shell_ptr();
  // Parks the window at once but leaves the style to a later UI step, so the returned status tells
  // nothing about whether the style took.
  window_hooks().park_overlay = [weak](platform::Window& overlay) -> Status {
    park_overlay_offscreen(overlay);
    auto shell = weak.lock();
    return schedule_overlay_style_update(platform::AppHandle(shell));
  };
}

}  // namespace dovize::app
