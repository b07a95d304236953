// The native look of GTK windows: the theme variant the window manager draws
// them with, the system's colour scheme, and the keys that would open a
// window's own menu.
#pragma once

#include "core/result.hpp"
#include "platform/shell.hpp"

#include <gtk/gtk.h>

#include <optional>

namespace dovize::platform::gtk_look {

// Sets or clears the window's theme variant (the `_GTK_THEME_VARIANT`
// property on X11, which window managers use for their decorations; other
// display servers have no such hint). The window is realised first when needed.
Status apply_theme_variant(GtkWidget* window, std::optional<WindowTheme> theme);

// The system's colour scheme: the desktop's colour-scheme preference when the
// desktop publishes one, else GTK's dark-theme preference and the theme name.
WindowTheme system_theme();

// True for the keys that GTK's own window handling would use to show
// mnemonics or open a menu: a lone Alt (or Meta), Alt with a key (without
// Control or Super), and F10 without modifiers.
bool is_window_menu_key(guint keyval, guint modifier_state);

// Sends those keys straight to the focused widget (the web view) so that the
// window's own key handling never sees them. Idempotent.
void install_window_menu_key_filter(GtkWidget* window);

}  // namespace dovize::platform::gtk_look
