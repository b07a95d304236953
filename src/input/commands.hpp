// The commands of the triggers and text output: `test_text_normalization`,
// the settings page's rules test.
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
