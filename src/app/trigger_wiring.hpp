// The global keyboard and mouse triggers plugged into the application: the
// trigger commands and the start-up step that starts the input monitors.
// Without an X display the event source cannot open: a warning is logged,
// start-up goes on and the commands answer the reason as their error text.
#pragma once

#include "app/startup.hpp"
#include "commands/command_table.hpp"

namespace dovize::app {

void register_trigger_commands(commands::CommandTable& table);
void register_trigger_startup_steps(StartupHook& hook);

}  // namespace dovize::app
