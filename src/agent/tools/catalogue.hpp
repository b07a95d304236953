// The file and system tools of the agent: their factories, put into the
// tool catalogue by register_system_tools().
#pragma once

#include <memory>

namespace dovize::agent {

class Tool;

std::shared_ptr<const Tool> make_plan_tool();
std::shared_ptr<const Tool> make_respond_tool();
std::shared_ptr<const Tool> make_shell_tool();

// Registers every tool above in the catalogue (idempotent).
void register_system_tools();

}  // namespace dovize::agent
