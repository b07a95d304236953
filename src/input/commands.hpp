// The commands of the triggers and text output: the settings page's rules
// test (`test_text_normalization`), the hotkey check and the mouse-trigger
// switch (`validate_hotkey_config`, `update_mouse_config`), the source of the
// last trigger, and the keyboard and mouse monitor commands, which reach the
// running triggers through the managed `TriggerSlot` (input/trigger_slot.hpp).
// Without triggers in the slot those answer the slot's reason as their error
// text.
#pragma once

#include <string>

#include "commands/command_table.hpp"
#include "core/result.hpp"

namespace dovize::input {

// The settings page's rules test: the text after the user's rules, parsed
// as dictation parses them; reads no settings and changes nothing.
Result<std::string> test_text_normalization(const std::string& test_text, const std::string& rules_text);

void register_commands(commands::CommandTable& table);

}  // namespace dovize::input
