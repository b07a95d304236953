// The resources that pages make through the shell's plugins and name by id
// until they close them: images, menus and menu entries, the application's
// tray icon once a page asked for it, and the listener ids of the event
// plugin. One table per application; internal to the plugin commands.
#pragma once

#include "platform/rgba_image.hpp"
#include "platform/shell.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dovize::plugins {

// A menu, a submenu or one entry of a menu. `kind` is the page's kind name:
// "Menu", "Submenu", "MenuItem", "Check", "Icon" or "Predefined" (of which
// the separator exists here).
struct MenuNode {
  std::string kind;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::uint32_t icon = 0;            // an image resource of an "Icon" entry, 0 for none
  std::vector<std::uint32_t> items;  // the entries of a menu or submenu, by resource id
};

struct PluginResources {
  std::mutex mutex;
  std::uint32_t next_id = 1;
  std::uint32_t next_listener = 1;
  std::map<std::uint32_t, platform::RgbaImage> images;
  std::map<std::uint32_t, MenuNode> menus;
  std::uint32_t tray_rid = 0;  // the application's icon, once a page asked for it
  static constexpr std::size_t kMaxImages = 256;
  static constexpr std::size_t kMaxMenuNodes = 4096;
};

std::shared_ptr<PluginResources> plugin_resources(const platform::AppHandle& app);

// "plugin:menu|…"; true when the call was taken (and answered).
bool handle_menu_plugin_call(const platform::AppHandle& app, const platform::PageCall& call,
                             const std::function<bool(bool, platform::Json)>& answer);

}  // namespace dovize::plugins
