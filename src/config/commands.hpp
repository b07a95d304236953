// The settings store's own commands: the provider catalogues of the build
// (`get_available_ai_providers`, `get_available_asr_providers`) and the
// anonymous installation id of the install record (`get_user_id`).
#pragma once

#include "commands/command_table.hpp"

namespace dovize::config {

// The two provider lists are fixed, whatever the settings and sign-in state.
void register_commands(commands::CommandTable& table);

}  // namespace dovize::config
