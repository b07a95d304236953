// The settings records as the triggers read them.
#pragma once

#include "config/app_config.hpp"
#include "config/mouse_trigger.hpp"
#include "input/hotkey_types.hpp"

namespace dovize::input {

MouseButton from_config(config::MouseButton b);
MouseTriggerConfig from_config(const config::MouseTriggerConfig& c);
// What the triggers copy out of the live settings: the hotkey block, the
// mouse trigger keys and the activity-capture switches of ai.memory_learning.
TriggerSettings trigger_settings_from(const config::AppConfig& c);

}  // namespace dovize::input
