// The window events of the GTK shell: a close request (which the
// application may refuse), moves, size changes and maximised or full-screen
// state, reported to the shell's window-event handler on the UI thread.
#include "platform/linux/gtk_shell_impl.hpp"

namespace dovize::platform {

gboolean GtkShellImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* r = static_cast<WindowRec*>(data);
  auto* self = r->shell;
  std::function<void(WindowEvent&)> handler;
  {
    std::lock_guard lock(self->mutex_);
    handler = self->window_event_handler_;
  }
  WindowEvent ev{r->label, WindowEventKind::close_requested, false};
  if (handler) handler(ev);
  if (ev.prevent_close) return TRUE;
  auto label = r->label;
  self->run_on_ui([self, label] { self->destroy_window(label); });
  return TRUE;
}

void GtkShellImpl::report_window_event(const std::string& label, WindowEventKind kind) {
  std::function<void(WindowEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = window_event_handler_;
  }
  WindowEvent ev{label, kind, false};
  if (handler) handler(ev);
}

// Configure notifications come for every move and size change of the
// window; only real changes are reported, after GTK has taken the new
// geometry (the handler reads it back through the window's operations).
gboolean GtkShellImpl::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* r = static_cast<WindowRec*>(data);
  Point p;
  Size s;
  gtk_window_get_position(GTK_WINDOW(widget), &p.x, &p.y);
  gtk_window_get_size(GTK_WINDOW(widget), &s.width, &s.height);
  bool moved = r->seen_position != p;
  bool resized = r->seen_size != s;
  r->seen_position = p;
  r->seen_size = s;
  if (!moved && !resized) return FALSE;
  auto label = r->label;
  auto* self = r->shell;
  self->run_on_ui([self, label, moved, resized] {
    if (!self->rec(label)) return;
    if (moved) self->report_window_event(label, WindowEventKind::moved);
    if (resized) self->report_window_event(label, WindowEventKind::resized);
  });
  return FALSE;
}

gboolean GtkShellImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* r = static_cast<WindowRec*>(data);
  const auto watched = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
  auto now = GdkWindowState(event->new_window_state & watched);
  if (now == r->seen_state) return FALSE;
  r->seen_state = now;
  auto label = r->label;
  auto* self = r->shell;
  self->run_on_ui([self, label] {
    if (self->rec(label)) self->report_window_event(label, WindowEventKind::resized);
  });
  return FALSE;
}

}  // namespace dovize::platform
