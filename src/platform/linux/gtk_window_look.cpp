#include "platform/linux/gtk_window_look.hpp"

#include <gdk/gdkx.h>
// Xlib's macro of the same name would hide the result type.
#undef Status

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/unicode.hpp"

namespace dovize::platform::gtk_look {

namespace {

constexpr const char* kKeyFilterKey = "dovize-window-menu-key-filter";

bool contains_dark(std::string_view name) {
  const std::string lower = unicode::ascii_lower(name);
  return lower.find("-dark") != std::string::npos || lower.find(":dark") != std::string::npos ||
         lower.ends_with("dark");
}

// The desktop's colour-scheme preference ("prefer-dark", "prefer-light" or
// "default"), when its settings schema is installed.
std::optional<WindowTheme> desktop_color_scheme() {
  auto* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  auto* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return std::nullopt;
  std::optional<WindowTheme> out;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    auto* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* value = g_settings_get_string(settings, "color-scheme");
    std::string_view v(value ? value : "");
    if (v == "prefer-dark")
      out = WindowTheme::dark;
    else if (v == "prefer-light")
      out = WindowTheme::light;
    g_free(value);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return out;
}

gboolean on_menu_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  if (!is_window_menu_key(event->keyval, event->state)) return FALSE;
  // The focused widget and its parents get the key; the window's own
  // handling (mnemonics, menu keys, key bindings) does not.
  gtk_window_propagate_key_event(GTK_WINDOW(widget), event);
  return TRUE;
}

}  // namespace

Status apply_theme_variant(GtkWidget* window, std::optional<WindowTheme> theme) {
  if (!gtk_widget_get_realized(window)) gtk_widget_realize(window);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window) return err("The window has no native surface");
  // Other display servers have no such hint; the theme is only remembered.
  if (!GDK_IS_X11_WINDOW(gdk_window)) return {};
  char dark[] = "dark";
  char light[] = "light";
  char* variant = !theme ? nullptr : (*theme == WindowTheme::dark ? dark : light);
  gdk_x11_window_set_theme_variant(gdk_window, variant);
  gdk_display_flush(gdk_window_get_display(gdk_window));
  return {};
}

WindowTheme system_theme() {
  if (auto scheme = desktop_color_scheme()) return *scheme;
  if (auto* settings = gtk_settings_get_default()) {
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    bool dark = prefer_dark || (name && contains_dark(name));
    g_free(name);
    if (dark) return WindowTheme::dark;
  }
  if (const char* forced = std::getenv("GTK_THEME"); forced && contains_dark(forced)) return WindowTheme::dark;
  return WindowTheme::light;
}

bool is_window_menu_key(guint keyval, guint modifier_state) {
  const guint mods = modifier_state & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK |
                                       GDK_HYPER_MASK | GDK_META_MASK);
  const guint other = GDK_CONTROL_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK;
  switch (keyval) {
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
    case GDK_KEY_Meta_L:
    case GDK_KEY_Meta_R:
      return (mods & other) == 0;
    case GDK_KEY_F10:
      return mods == 0;
    default:
      return (mods & (GDK_MOD1_MASK | GDK_META_MASK)) != 0 && (mods & other) == 0;
  }
}

void install_window_menu_key_filter(GtkWidget* window) {
  if (g_object_get_data(G_OBJECT(window), kKeyFilterKey)) return;
  g_object_set_data(G_OBJECT(window), kKeyFilterKey, GINT_TO_POINTER(1));
  g_signal_connect(window, "key-press-event", G_CALLBACK(&on_menu_key), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(&on_menu_key), nullptr);
}

}  // namespace dovize::platform::gtk_look
