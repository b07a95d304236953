// Window-manager hints of GTK windows: keep-above, taskbar and pager
// entries, focus on click and on show, and pointer pass-through.
//
// GTK has no getter for keep-above, so the switch is kept with the window
// (as object data) and read back from there; the other hints are GTK's own.
#pragma once

#include "platform/shell.hpp"

#include <gtk/gtk.h>

namespace dovize::platform::gtk_hints {

// What the declaration fixes before the window is first shown: the hints,
// the window type, the pointer pass-through and, for a window the user
// cannot resize, its size.
void apply_spec(GtkWindow* window, const WindowSpec& spec);

// Changes the size. GTK gives a window that is not resizable the size its
// content asks for (at least 200 x 200 for a web view), not its default
// size, so such a window asks for its size itself.
void resize(GtkWindow* window, Size size);

// Sets every hint. On a shown window the window manager hears of the change
// at once (the request is flushed to the display).
void apply(GtkWindow* window, const WindowHints& hints);
WindowHints read(GtkWindow* window);
void set_keep_above(GtkWindow* window, bool on);

// Shows the window. A window that takes no focus on show is only raised,
// never activated, so the application that has the focus keeps it.
void show(GtkWindow* window);

// An empty input shape lets every pointer event through to the windows
// below; clearing it gives the window its whole area back. Kept across
// realisation.
void set_input_passthrough(GtkWidget* window, bool ignore);

}  // namespace dovize::platform::gtk_hints
