// The note, core memory, dictionary and learning-history commands.
#pragma once

#include "commands/command_table.hpp"

namespace dovize::memory {

void register_commands(commands::CommandTable& table);

}  // namespace dovize::memory
