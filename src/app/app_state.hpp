// The managed application state that commands receive as `state` (the
// record itself lives with the settings), and the updater's pending-update
// slot.
#pragma once

#include "app/updater/release.hpp"
#include "config/app_state.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

namespace dovize::app {

using config::AppState;

// The updater's pending-update slot (second managed state): the release
// the last check found.
struct PendingUpdateSlot {
  std::mutex mutex;
  std::optional<updater::UpdateManifest> update;
};

}  // namespace dovize::app
