// The account client's start-up steps.
#pragma once

#include "app/startup.hpp"

namespace dovize::app {

void register_account_startup_steps(StartupHook& hook);

}  // namespace dovize::app
