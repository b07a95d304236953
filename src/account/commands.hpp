// The account commands of the pages and the account's start-up steps.
#pragma once

#include "commands/command_table.hpp"

namespace dovize::account {

void register_commands(commands::CommandTable& table);

}  // namespace dovize::account
