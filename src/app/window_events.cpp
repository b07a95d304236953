/*
 * Decides whether the main window appears once start-up completes, and what a request to close a
 * window does. finish_startup_windows asks main_window_shown_at_start first, and only then
 * restores the geometry, shows the window and emits "backend-ready". handle_window_event passes an
 * event to the state store before acting on it, then keeps "main" and "overlay" alive by
 * preventing their close. Both use the hooks of window_hooks(), which may be unset and are tested
 * before they are called.
 */
#include "app/window_events.hpp"

#include "config/app_state.hpp"
#include "app/startup.hpp"
#include "app/tray_menu.hpp"
#include "app/window_state.hpp"
#include "core/log.hpp"

#include <algorithm>

namespace dovize::app {

WindowHooks& window_hooks() {
  static WindowHooks hooks;
  return hooks;
}

bool main_window_shown_at_start(const platform::AppHandle& app, const std::vector<std::string>& args) {
  if (!app.window("main")) return false;
  auto state = app.state<config::AppState>();
  // Without a managed state the start counts as not silent, so the window is shown.
  const bool silent = state && state->silent_start();
  const bool autostart = std::find(args.begin(), args.end(), "--autostart") != args.end();
  return !(autostart && silent);
}

void finish_startup_windows(const platform::AppHandle& app, const std::vector<std::string>& args) {
  auto main = app.window("main");
  if (!main) return;
  if (!main_window_shown_at_start(app, args)) {
    log::info("Autostart with silent_start enabled: window hidden");
    return;
  }
  // The geometry is set while the window is still hidden, so that it does not appear in one place
  // and jump to another.
  if (window_hooks().restore_main_geometry) window_hooks().restore_main_geometry(*main);
  (void)main->show();
  log::info("Windows: restored and showing window");
  app.emit("backend-ready", nullptr);
  startup_mark("backend-ready");
  log::debug("Windows: emitted backend-ready event");
}

void handle_window_event(const platform::AppHandle& app, platform::WindowEvent& event) {
  // The store goes first because it reads the window's visibility: after the hide below it would
  // save "main" as not visible.
  if (auto store = window_state(app)) store->on_window_event(app, event);
  if (event.kind != platform::WindowEventKind::close_requested) return;
  if (event.label == "main") {
    event.prevent_close = true;
    // Without a tray host a hidden window could not be reached again.
    if (!tray_host_present(app)) {
      if (auto w = app.window("main")) (void)w->minimize();
      log::info("Main window minimized: no tray host");
      return;
    }
    if (auto w = app.window("main")) (void)w->hide();
    log::info("Main window hidden to tray");
  } else if (event.label == "overlay") {
    event.prevent_close = true;
    if (auto w = app.window("overlay")) {
      if (window_hooks().park_overlay) {
        if (auto st = window_hooks().park_overlay(*w); !st)
          log::warn("[Overlay] Failed to restore tool-window style on close: {}", st.error());
      }
    } else {
      log::warn("[Overlay] Close prevented, but the overlay window was not found");
    }
    log::warn("[Overlay] Prevented standalone overlay window close");
  }
}

}  // namespace dovize::app
