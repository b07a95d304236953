// The attachment commands of the note editor: uploads, previews and the
// existence check.
#pragma once

#include "commands/command_table.hpp"

namespace dovize::memory {

void register_asset_commands(commands::CommandTable& table);

}  // namespace dovize::memory
