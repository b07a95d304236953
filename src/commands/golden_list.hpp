// The fixed list of every command the pages may call: name, run mode and the
// payload keys in decode order. A command whose subsystem is not built yet
// is `pending`: it is not registered and answers "Command … not found".
// Registering a command flips its line to `built`; the golden-list test
// fails when the registered table and this list disagree in any way.
#pragma once

#include "commands/command_table.hpp"

#include <span>
#include <string_view>

namespace dovize::commands {

struct GoldenCommand {
  enum class Status { built, pending };
  std::string_view name;
  RunMode mode;
  std::string_view keys;  // comma-separated payload keys, in decode order
  Status status;
};

std::span<const GoldenCommand> golden_commands();
const GoldenCommand* find_golden(std::string_view name);
std::vector<std::string> split_keys(std::string_view keys);

// Every difference between a registered table and the list (or another list
// of the same form), one text each.
std::vector<std::string> compare_with_golden(const CommandTable& table);
std::vector<std::string> compare_with_golden(const CommandTable& table, std::span<const GoldenCommand> golden);

}  // namespace dovize::commands
