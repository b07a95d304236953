// The settings records as the triggers read them.
#pragma once

#include "config/mouse_trigger.hpp"
#include "input/hotkey_types.hpp"

namespace dovize::input {

MouseButton from_config(config::MouseButton b);
MouseTriggerConfig from_config(const config::MouseTriggerConfig& c);

}  // namespace dovize::input
