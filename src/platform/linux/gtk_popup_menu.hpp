// Native popup menus over a GTK window: GtkMenu built from menu entries,
// popped up at a point of the window or at the pointer. UI thread only.
#pragma once

#include "core/result.hpp"
#include "platform/menu.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::platform::gtk_menu {

// A page's accelerator ("CmdOrCtrl+Shift+S") as GTK writes one
// ("<Control><Shift>s"); empty when it names no key GTK knows.
std::string gtk_accelerator(std::string_view accelerator);

// Pops the entries up over `window` (shown and realised) with the menu's
// top-left corner at `at` (logical pixels of the window) or at the pointer.
// The menu goes away when it closes; `on_choose` runs with the chosen
// entry's id.
Status popup(GtkWidget* window, const std::vector<MenuEntry>& entries, std::optional<MenuPoint> at,
             std::function<void(const std::string& id)> on_choose);

}  // namespace dovize::platform::gtk_menu
