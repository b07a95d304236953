// A real GTK text field for the X11 tests: one GtkEntry (--entry) or
// GtkTextView (--textview) in a window that takes the keyboard focus. The
// field's whole text is written to the --out file after every change (and
// once at start); "ready 0x<window>" is printed once the field has the focus
// and its selection.
// Options: --text T (the field's text), --select START END (a selection in
// characters; START = END puts only the cursor there; by default the cursor
// stands at the end).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string out_path;
GtkWidget* field = nullptr;
bool text_view = false;
int select_start = -1, select_end = -1;
bool announced = false;

std::string field_text() {
  if (!text_view) return gtk_entry_get_text(GTK_ENTRY(field));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buffer, &a, &b);
  gchar* text = gtk_text_buffer_get_text(buffer, &a, &b, TRUE);
  std::string out = text;
  g_free(text);
  return out;
}

void write_out() {
  const std::string text = field_text();
  g_file_set_contents(out_path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
}

void apply_selection() {
  const int length = static_cast<int>(g_utf8_strlen(field_text().c_str(), -1));
  const int start = select_start < 0 ? length : select_start;
  const int end = select_end < 0 ? length : select_end;
  if (!text_view) {
    gtk_editable_select_region(GTK_EDITABLE(field), start, end);
    return;
  }
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
  GtkTextIter a, b;
  gtk_text_buffer_get_iter_at_offset(buffer, &a, start);
  gtk_text_buffer_get_iter_at_offset(buffer, &b, end);
  gtk_text_buffer_select_range(buffer, &b, &a);
}

gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer) {
  if (announced) return FALSE;
  announced = true;
  gtk_widget_grab_focus(field);
  apply_selection();
  std::printf("ready 0x%lx\n", static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))));
  std::fflush(stdout);
  return FALSE;
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
  // No window manager hands out the focus: take it.
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  XSetInputFocus(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), RevertToParent, CurrentTime);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string text;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--entry")
      text_view = false;
    else if (a == "--textview")
      text_view = true;
    else if (a == "--text" && i + 1 < argc)
      text = argv[++i];
    else if (a == "--out" && i + 1 < argc)
      out_path = argv[++i];
    else if (a == "--select" && i + 2 < argc) {
      select_start = std::atoi(argv[++i]);
      select_end = std::atoi(argv[++i]);
    }
  }
  if (out_path.empty()) {
    std::fprintf(stderr, "--out FILE is required\n");
    return 2;
  }
  g_object_set(gtk_settings_get_default(), "gtk-entry-select-on-focus", FALSE, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 120);
  if (text_view) {
    field = gtk_text_view_new();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
    gtk_text_buffer_set_text(buffer, text.c_str(), -1);
    g_signal_connect(buffer, "changed", G_CALLBACK(+[](GtkTextBuffer*, gpointer) { write_out(); }), nullptr);
  } else {
    field = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(field), text.c_str());
    g_signal_connect(field, "changed", G_CALLBACK(+[](GtkEditable*, gpointer) { write_out(); }), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), field);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  write_out();
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
