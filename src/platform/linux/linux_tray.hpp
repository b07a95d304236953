// The tray of the GTK shell. Icons are StatusNotifierItems on the session
// bus; while no StatusNotifierHost shows them, a GtkStatusIcon stands in on
// an X system tray (XEmbed, the `_NET_SYSTEM_TRAY_S<screen>` selection).
// Without either there is no tray host.
#pragma once

#include "platform/shell.hpp"
#include "platform/tray.hpp"

#include <memory>
#include <string>

namespace dovize::platform {

struct LinuxTrayOptions {
  // The D-Bus bus; empty: the session bus (see SniTrayOptions).
  std::string bus_address;
};

// Call on the shell's UI thread after GTK is initialised; icons are added
// on the UI thread too (the start-up hook runs there).
std::shared_ptr<Tray> make_linux_tray(std::shared_ptr<Shell> shell, LinuxTrayOptions options = {});

// True when an X system tray manager owns `_NET_SYSTEM_TRAY_S<screen>` on
// the default display.
bool xembed_tray_manager_present();

}  // namespace dovize::platform
