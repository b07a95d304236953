// The shell's own commands: the two logging commands and the pages' usage
// events.
#pragma once

#include "commands/command_table.hpp"

namespace dovize::app {

void register_commands(commands::CommandTable& table);

// Every subsystem's commands; one line per subsystem.
void register_all_commands(commands::CommandTable& table);

}  // namespace dovize::app
