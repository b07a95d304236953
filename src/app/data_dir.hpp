// The per-user data folder: $XDG_CONFIG_HOME/Dovize when that variable is an
// absolute path, else $HOME/.config/Dovize; created 0700 on first use.
// Stands in until the core kit's config_dir() is available.
#pragma once

#include "core/result.hpp"

#include <filesystem>

namespace dovize::app {

Result<std::filesystem::path> resolve_data_dir();

}  // namespace dovize::app
