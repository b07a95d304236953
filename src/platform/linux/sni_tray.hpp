// Tray icons as StatusNotifierItems on the D-Bus session bus (GDBus).
//
// Each icon is an org.kde.StatusNotifierItem object at /StatusNotifierItem on
// its own connection, under the name org.kde.StatusNotifierItem-<pid>-<n>,
// and is registered with org.kde.StatusNotifierWatcher whenever a watcher
// runs (also one that starts later). The host's calls become tray events:
// Activate(x, y) a released left click at (x, y), ContextMenu(x, y) a right
// one, SecondaryActivate(x, y) a middle one. A changed image, title, tooltip
// or visibility (Status "Active" or "Passive") is announced with NewIcon,
// NewTitle, NewToolTip or NewStatus(status). The icon carries no D-Bus menu.
//
// All D-Bus work runs on the tray's own thread; events are handed to `post`.
#pragma once

#include "platform/tray.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace dovize::platform {

struct SniTrayOptions {
  // The bus to use; empty: $DBUS_SESSION_BUS_ADDRESS, else the user bus at
  // $XDG_RUNTIME_DIR/bus. No bus is ever started on demand.
  std::string bus_address;
  // Runs an icon's event handler (e.g. on the UI thread); empty: the
  // handler runs on the tray's D-Bus thread.
  std::function<void(std::function<void()>)> post;
  // The item's `Id` property.
  std::string item_id = "dovize";
  // Limit of every call the tray waits for.
  std::chrono::milliseconds call_timeout{5000};
};

class SniTray : public Tray {
 public:
  // Connects to the bus; fails when there is none or it cannot be reached.
  static Result<std::shared_ptr<SniTray>> create(SniTrayOptions options);

  // True while a StatusNotifierWatcher owns its name on the bus.
  virtual bool watcher_present() const = 0;
  // Called on the D-Bus thread whenever has_host() changes.
  virtual void set_host_listener(std::function<void(bool)> listener) = 0;
};

// The session bus address the tray would use, empty when there is none.
std::string session_bus_address();

}  // namespace dovize::platform
