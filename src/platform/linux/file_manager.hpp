// Showing a file selected in its folder through the desktop's file-manager
// service: org.freedesktop.FileManager1.ShowItems on the session bus.
#pragma once

#include "core/result.hpp"

#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace dovize::platform {

// Asks the file manager reachable on `bus` to show the file at the absolute
// `path` selected in its folder. Fails with the bus's error text when no
// file manager answers.
Status show_items_in_file_manager(GDBusConnection* bus, const std::string& path);

}  // namespace dovize::platform
