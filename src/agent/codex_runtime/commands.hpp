// The coding-agent commands of the settings page: readiness check and
// probe, account, sign-in, sign-out, rate limits and the model test.
#pragma once

#include "commands/command_table.hpp"

namespace dovize::agent::codex {

void register_commands(commands::CommandTable& table);

}  // namespace dovize::agent::codex
