// The settings store's own commands: the settings document (`get_config`),
// the provider catalogues of the build (`get_available_ai_providers`,
// `get_available_asr_providers`) and the anonymous installation id of the
// install record (`get_user_id`).
#pragma once

#include "commands/command_table.hpp"
#include "config/app_state.hpp"
#include "core/result.hpp"

namespace dovize::config {

// The JSON document of the settings as `get_config` answers it: the file
// loaded afresh (or the live settings when there is none), which becomes the
// live settings.
Result<commands::Json> get_config(const AppState& state);

// The two provider lists are fixed, whatever the settings and sign-in state.
void register_commands(commands::CommandTable& table);

}  // namespace dovize::config
