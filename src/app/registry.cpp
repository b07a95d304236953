// The one place where every subsystem plugs its commands and start-up steps
// into the application. Add one line per subsystem.
#include "app/app_commands.hpp"
#include "app/desktop_windows.hpp"
#include "app/startup.hpp"
#include "app/utility_commands.hpp"

namespace dovize::app {

void register_all_commands(commands::CommandTable& table) {
  register_commands(table);
  register_window_commands(table);
  register_utility_commands(table);
}

void register_startup_steps(StartupHook& hook) {
  register_shell_startup_steps(hook);
  register_desktop_startup_steps(hook);
}

}  // namespace dovize::app
