#include "platform/linux/gtk_popup_menu.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"

#include <cctype>
#include <memory>

namespace dovize::platform::gtk_menu {

namespace {

// What one popped-up menu shares with its entries' signal handlers.
struct Popup {
  std::function<void(const std::string&)> on_choose;
};

using unicode::ascii_lower;

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* popup = static_cast<Popup*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "dovize-menu-id"));
  if (id && popup->on_choose) popup->on_choose(id);
}

GtkWidget* build_menu(const std::vector<MenuEntry>& entries, Popup* popup, GtkAccelGroup* accel, int depth) {
  GtkWidget* menu = gtk_menu_new();
  if (accel) gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case MenuEntryKind::separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntryKind::check:
        item = gtk_check_menu_item_new_with_mnemonic(e.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        break;
      case MenuEntryKind::submenu:
        item = gtk_menu_item_new_with_mnemonic(e.text.c_str());
        if (depth < 16) gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(e.children, popup, accel, depth + 1));
        break;
      case MenuEntryKind::item:
        item = gtk_menu_item_new_with_mnemonic(e.text.c_str());
        break;
    }
    if (e.kind != MenuEntryKind::separator) {
      gtk_widget_set_sensitive(item, e.enabled);
      if (e.kind != MenuEntryKind::submenu) {
        g_object_set_data_full(G_OBJECT(item), "dovize-menu-id", g_strdup(e.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(&on_activate), popup);
      }
      // Shown beside the text; the page handles the keys itself.
      if (auto text = gtk_accelerator(e.accelerator); !text.empty()) {
        guint key = 0;
        GdkModifierType mods = GdkModifierType(0);
        gtk_accelerator_parse(text.c_str(), &key, &mods);
        if (auto* label = gtk_bin_get_child(GTK_BIN(item)); key && label && GTK_IS_ACCEL_LABEL(label))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

std::string gtk_accelerator(std::string_view accelerator) {
  std::string out;
  std::string key;
  std::size_t start = 0;
  while (start <= accelerator.size()) {
    auto end = accelerator.find('+', start);
    if (end == start && end != std::string_view::npos) {  // "Ctrl++": the key is "+"
      key = "plus";
      start = end + 1;
      continue;
    }
    auto part = accelerator.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto p = ascii_lower(part);
    if (p == "cmdorctrl" || p == "commandorcontrol" || p == "ctrl" || p == "control")
      out += "<Control>";
    else if (p == "cmd" || p == "command" || p == "super" || p == "meta")
      out += "<Super>";
    else if (p == "shift")
      out += "<Shift>";
    else if (p == "alt" || p == "option")
      out += "<Alt>";
    else if (!p.empty())
      key = part.size() == 1 ? p : std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (key.empty()) return {};
  if (gdk_keyval_from_name(key.c_str()) == GDK_KEY_VoidSymbol) return {};
  return out + key;
}

Status popup(GtkWidget* window, const std::vector<MenuEntry>& entries, std::optional<MenuPoint> at,
             std::function<void(const std::string& id)> on_choose) {
  if (!window || !gtk_widget_get_visible(window)) return err("A menu pops up only over a window that is shown");
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window) return err("A menu pops up only over a window that is shown");
  auto* popup = new Popup{std::move(on_choose)};
  GtkWidget* menu = build_menu(entries, popup, nullptr, 0);
  // The menu and its shared state live until it has closed and the chosen
  // entry (activated after the menu closes) has run.
  g_object_set_data_full(G_OBJECT(menu), "dovize-popup", popup, [](gpointer p) { delete static_cast<Popup*>(p); });
  gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add_full(
                         G_PRIORITY_LOW,
                         [](gpointer m) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(m));
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(shell), g_object_unref);
                   }),
                   nullptr);
  if (at) {
    GdkRectangle rect{at->x, at->y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  }
  if (!gtk_widget_get_visible(menu)) {
    gtk_widget_destroy(menu);
    return err("The menu could not be shown: the pointer or keyboard is held by another application");
  }
  return {};
}

}  // namespace dovize::platform::gtk_menu
