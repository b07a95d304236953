// Menus that a shell pops up over one of its windows: entries as the pages'
// menu resources describe them, and the id of the entry the user chose.
// A shell that can pop menus up keeps a PopupMenuHost in its managed state.
#pragma once

#include "core/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dovize::platform {

enum class MenuEntryKind { item, check, separator, submenu };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::item;
  std::string id;
  std::string text;  // a "_" before a letter marks its mnemonic, "__" is a plain "_"
  bool enabled = true;
  bool checked = false;             // check entries
  std::string accelerator;          // shown beside the text, e.g. "CmdOrCtrl+S"
  std::vector<MenuEntry> children;  // submenus
};

// A point inside a window, in logical pixels.
struct MenuPoint {
  int x = 0;
  int y = 0;
  bool operator==(const MenuPoint&) const = default;
};

class PopupMenuHost {
 public:
  virtual ~PopupMenuHost() = default;
  // Pops a menu up over the window `label`, with its top-left corner at `at`
  // or at the pointer. `on_choose` runs on the UI thread with the id of the
  // entry the user chose; a menu closed without a choice calls nothing.
  // Answers once the menu is up.
  virtual Status popup_menu(const std::string& label, std::vector<MenuEntry> entries, std::optional<MenuPoint> at,
                            std::function<void(const std::string& id)> on_choose) = 0;
};

}  // namespace dovize::platform
