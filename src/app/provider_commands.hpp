// The provider catalogue commands of the settings pages.
#pragma once

#include "commands/command_table.hpp"

namespace dovize::app {

// `get_available_ai_providers` and `get_available_asr_providers`: the fixed
// lists of the build, whatever the settings and sign-in state.
void register_provider_commands(commands::CommandTable& table);

}  // namespace dovize::app
