// The update commands of the page: check_for_update (a newer release on the
// user's update channel, remembered in the pending-update slot) and
// download_and_install_update (the remembered release downloaded, verified
// and kept in "updates/" of the data folder, which is then opened).
#pragma once

#include <string_view>

#include "updater/pending_update.hpp"
#include "config/app_state.hpp"
#include "updater/updater.hpp"
#include "commands/command_table.hpp"
#include "platform/shell.hpp"

namespace dovize::updater {

using commands::Json;

void register_commands(commands::CommandTable& table);

// The updater settings a test build managed, else the built-in ones.
UpdaterSettings updater_settings(const platform::AppHandle& app);

Result<Json> check_for_update(const config::AppState& state, updater::PendingUpdateSlot& pending,
                              const UpdaterSettings& settings, std::string_view current_version);
// Downloads, verifies and keeps the pending release and opens its folder;
// answers {"folder", "opened", "reason"}: where the release is, whether its
// folder opened, and why not (null when it did).
Result<Json> download_and_install_update(const platform::AppHandle& app, updater::PendingUpdateSlot& pending,
                                         const UpdaterSettings& settings);

}  // namespace dovize::updater
