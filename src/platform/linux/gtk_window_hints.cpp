#include "platform/linux/gtk_window_hints.hpp"

namespace dovize::platform::gtk_hints {

namespace {

constexpr const char* kKeepAboveKey = "dovize-keep-above";

void flush(GtkWindow* window) {
  if (auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window)))
    gdk_display_flush(gdk_window_get_display(gdk_window));
}

}  // namespace

void set_keep_above(GtkWindow* window, bool on) {
  g_object_set_data(G_OBJECT(window), kKeepAboveKey, GINT_TO_POINTER(on ? 1 : 0));
  gtk_window_set_keep_above(window, on);
  flush(window);
}

void apply(GtkWindow* window, const WindowHints& hints) {
  g_object_set_data(G_OBJECT(window), kKeepAboveKey, GINT_TO_POINTER(hints.keep_above ? 1 : 0));
  gtk_window_set_keep_above(window, hints.keep_above);
  gtk_window_set_skip_taskbar_hint(window, hints.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, hints.skip_pager);
  gtk_window_set_accept_focus(window, hints.accept_focus);
  gtk_window_set_focus_on_map(window, hints.focus_on_show);
  flush(window);
}

WindowHints read(GtkWindow* window) {
  WindowHints h;
  h.keep_above = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kKeepAboveKey)) != 0;
  h.skip_taskbar = gtk_window_get_skip_taskbar_hint(window);
  h.skip_pager = gtk_window_get_skip_pager_hint(window);
  h.accept_focus = gtk_window_get_accept_focus(window);
  h.focus_on_show = gtk_window_get_focus_on_map(window);
  return h;
}

void apply_spec(GtkWindow* window, const WindowSpec& spec) {
  apply(window, spec.hints());
  if (spec.parks_off_screen) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
  if (spec.ignore_cursor_events) set_input_passthrough(GTK_WIDGET(window), true);
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(window), spec.size.width, spec.size.height);
}

void resize(GtkWindow* window, Size size) {
  if (!gtk_window_get_resizable(window)) gtk_widget_set_size_request(GTK_WIDGET(window), size.width, size.height);
  gtk_window_resize(window, size.width, size.height);
}

void show(GtkWindow* window) {
  if (gtk_window_get_focus_on_map(window)) {
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
    return;
  }
  gtk_widget_show(GTK_WIDGET(window));
  if (auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_raise(gdk_window);
  flush(window);
}

void set_input_passthrough(GtkWidget* window, bool ignore) {
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(window, nullptr);
  }
  if (auto* gdk_window = gtk_widget_get_window(window)) gdk_display_flush(gdk_window_get_display(gdk_window));
}

}  // namespace dovize::platform::gtk_hints
