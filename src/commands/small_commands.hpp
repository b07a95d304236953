// The command interface's own small commands, answered from the build, the
// process or the shared HTTP clients without any subsystem's state:
// `get_edition_info`, `is_autostart`, `refresh_http_client` and the fixed
// answers of the permission questions.
#pragma once

#include "commands/command_table.hpp"

namespace dovize::commands {

// True when this process was started with the exact argument "--autostart".
bool started_with_autostart();

void register_small_commands(CommandTable& table);

}  // namespace dovize::commands
