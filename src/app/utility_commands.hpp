#pragma once

#include <string>

#include "commands/command_table.hpp"
#include "core/result.hpp"

namespace dovize::app {

// The settings page's rules test: the text after the user's rules.
Result<std::string> test_text_normalization(const std::string& test_text, const std::string& rules_text);
// True when this process was started with the exact argument "--autostart".
bool started_with_autostart();

void register_utility_commands(commands::CommandTable& table);

}  // namespace dovize::app
