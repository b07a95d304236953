// The settings side of start-up: AppState creation, the settings load, the
// sign-in recovery from the credential store and the proxy repair.
#pragma once

#include "app/startup.hpp"

namespace dovize::app {

void register_settings_startup_steps(StartupHook& hook);

}  // namespace dovize::app
