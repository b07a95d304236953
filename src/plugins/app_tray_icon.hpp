// The application's tray icon as the tray plugin reaches it: the tray of the
// shell registers the icon and makes it managed state; the pages' tray calls
// act on it.
#pragma once

#include "platform/tray.hpp"

#include <memory>

namespace dovize::plugins {

inline constexpr const char* kTrayTooltip = "Dovize";

// The application's icon once it is registered (managed state).
struct AppTrayIcon {
  std::shared_ptr<platform::TrayIcon> icon;
};

}  // namespace dovize::plugins
