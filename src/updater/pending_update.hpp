// The updater's pending-update slot, managed beside the application state:
// the release the last check found.
#pragma once

#include "updater/release.hpp"

#include <mutex>
#include <optional>

namespace dovize::updater {

struct PendingUpdateSlot {
  std::mutex mutex;
  std::optional<UpdateManifest> update;
};

}  // namespace dovize::updater
