/*
 * Brings the main window back at its saved geometry, applies the theme and registers the commands
 * and the start-up step that use these. Showing the window first restores its geometry, which also
 * starts a background guard that samples the size for a short while. The same restore is put into
 * the window hooks at start-up, so other window code can run it. Geometry problems are logged or
 * passed over, while failures to show, unminimise, focus or set the theme go back to the caller.
 */
#include "app/main_window.hpp"

#include "config/app_state.hpp"
#include "app/window_events.hpp"
#include "app/window_geometry.hpp"
#include "app/window_state.hpp"
#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>

namespace dovize::app {

using commands::ArgType;
using commands::CommandContext;
using commands::RunMode;
namespace arg = commands::arg;

// The task shares ownership of the window, so the window object lives until sampling ends, about
// half a second at the default interval. The size is divided by the scale: 2000x1400 at scale 2 is
// 1000x700 logical, which is too small.
TaskHandle<void> main_window_size_guard(std::shared_ptr<platform::Window> window, std::chrono::milliseconds interval) {
  return window_tasks().spawn([window, interval]() -> Task<void> {
    for (int n = 1; n <= 10; ++n) {
      co_await sleep_for(interval);
      auto inner = window->inner_size();
      // A failed reading uses up one of the ten samples.
      if (!inner) continue;
      auto scale = window->scale_factor();
      double s = scale && *scale > 0 ? *scale : 1.0;
      if (!main_window_below_minimum(inner->width, inner->height, s)) continue;
      log::warn("[Window] Sample {}: {}x{} (logical {:.0f}x{:.0f}) below minimum, resetting", n, inner->width,
                inner->height, inner->width / s, inner->height / s);
      (void)window->set_size({static_cast<int>(kMainMinWidth), static_cast<int>(kMainMinHeight)});
      // One reset ends the guard, so it doesn't fight later resizing by the user.
      co_return;
    }
  });
}

// A null window gives an empty handle and starts no guard. Otherwise the guard runs even when
// there is no saved state or restoring fails.
TaskHandle<void> restore_main_window_geometry(const platform::AppHandle& app,
                                              std::shared_ptr<platform::Window> window) {
  if (!window) return {};
  if (auto store = window_state(app)) {
    if (auto st =
            store->restore(*window, window_state_flags::size | window_state_flags::position, app.shell().monitors());
        !st)
      log::debug("[WindowState] Restoring the main window failed: {}", st.error());
  }
  return main_window_size_guard(std::move(window));
}

Status install_alt_menu_suppression(platform::Window& window) {
  DOVIZE_TRY(window.suppress_window_menu_keys());
  log::debug("[UI] Installed Alt-menu suppression on window");
  return {};
}

// Geometry comes before show so that the window appears in its place. The guard's handle is
// dropped, and the steps below don't wait for its samples.
Status show_main_window(const platform::AppHandle& app) {
  auto main = app.window("main");
  if (!main) return err("Main window not found");
  (void)restore_main_window_geometry(app, main);
  DOVIZE_TRY(main->show());
  DOVIZE_TRY(main->unminimize());
  DOVIZE_TRY(main->set_focus());
  return {};
}

// The match is exact: "Dark" counts as other text and gives no fixed theme.
std::optional<platform::WindowTheme> window_theme_from_text(const std::string& theme) {
  if (theme == "dark") return platform::WindowTheme::dark;
  if (theme == "light") return platform::WindowTheme::light;
  return std::nullopt;
}

// The theme is set first because, when none is fixed, the background depends on what the window
// then reports as effective. If that can't be read, light is used. A failed background change
// doesn't fail the call.
Status apply_app_theme(platform::Window& window, const std::string& theme) {
  auto fixed = window_theme_from_text(theme);
  DOVIZE_TRY(window.set_theme(fixed));
  platform::WindowTheme shown = platform::WindowTheme::light;
  if (fixed) {
    shown = *fixed;
  } else if (auto effective = window.theme()) {
    shown = *effective;
  }
  (void)window.set_background_color(shown == platform::WindowTheme::dark ? kDarkBackground : kLightBackground);
  return {};
}

namespace {

using commands::must;

}  // namespace

void register_main_window_commands(commands::CommandTable& t) {
  must(t.add("show_main_window", RunMode::task, {}, [](CommandContext& c) -> Result<platform::Json> {
    DOVIZE_TRY(show_main_window(c.app()));
    return platform::Json(nullptr);
  }));
  must(t.add("quit_app", RunMode::task, {}, [](CommandContext& c) -> Result<platform::Json> {
    // The keyboard hook is let go before exit is asked for; without the application state this
    // step is skipped.
    if (auto state = c.state<config::AppState>()) release_keyboard_hook(*state);
    c.app().exit(0);
    return platform::Json(nullptr);
  }));
  must(t.add("set_app_theme", RunMode::task, {arg::required("theme", ArgType::string)},
             [](CommandContext& c) -> Result<platform::Json> {
               // The theme goes to the window that sent the command, which needn't be the main
               // one.
               auto window = c.app().window(c.window_label());
               if (!window) return err("The window is gone");
               DOVIZE_TRY(apply_app_theme(*window, c.str("theme")));
               return platform::Json(nullptr);
             }));
}

void register_main_window_startup_steps(StartupHook& hook) {
  hook.add(StartupSlot::main_window_menu, "main window", [](StartupContext& ctx) -> Status {
    auto app = ctx.app;
    // The stored hook holds a weak pointer so that it doesn't keep the shell alive.
    std::weak_ptr<platform::Shell> weak = app.shell_ptr();
    // The hook receives a reference, but the guard needs shared ownership, so the window is looked
    // up again by its label.
    window_hooks().restore_main_geometry = [weak](platform::Window& w) {
      if (auto shell = weak.lock()) {
        platform::AppHandle handle(shell);
        (void)restore_main_window_geometry(handle, handle.window(w.label()));
      }
    };
    auto main = app.window("main");
    // A missing main window is no start-up error; the hook above is already in place.
    if (!main) return {};
    if (auto st = install_alt_menu_suppression(*main); !st)
      log::warn("[UI] Failed to install Alt-menu suppression: {}", st.error());
    return {};
  });
}

}  // namespace dovize::app
