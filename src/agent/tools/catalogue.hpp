// The file and system tools of the agent: their factories, put into the
// tool catalogue by register_system_tools().
#pragma once

#include <memory>

#include "agent/tools/http_request.hpp"
#include "agent/tools/shell_runner.hpp"

namespace dovize::agent {

class Tool;

std::shared_ptr<const Tool> make_plan_tool();
std::shared_ptr<const Tool> make_respond_tool();
std::shared_ptr<const Tool> make_shell_tool(ShellLimits limits = {});
std::shared_ptr<const Tool> make_open_url_tool();
std::shared_ptr<const Tool> make_delete_file_tool();
std::shared_ptr<const Tool> make_write_file_tool();
std::shared_ptr<const Tool> make_edit_file_tool();
std::shared_ptr<const Tool> make_list_files_tool();
std::shared_ptr<const Tool> make_read_file_tool(AgentFetchSettings fetch = {});
std::shared_ptr<const Tool> make_text_field_tool();

// Registers every tool above (and http_request) in the catalogue (idempotent).
void register_system_tools();

}  // namespace dovize::agent
