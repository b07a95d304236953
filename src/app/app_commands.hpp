// The shell's own commands: logging, analytics, edition and permissions.
#pragma once

#include "commands/command_table.hpp"

namespace dovize::app {

void register_commands(commands::CommandTable& table);

// Every subsystem's commands; one line per subsystem.
void register_all_commands(commands::CommandTable& table);

}  // namespace dovize::app
