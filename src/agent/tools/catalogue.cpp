#include "agent/tools/catalogue.hpp"

#include "agent/tool_api.hpp"
#include "agent/tools/clipboard_tool.hpp"
#include "agent/tools/http_request.hpp"

namespace dovize::agent {

void register_system_tools() {
  register_tool_factory("plan", make_plan_tool);
  register_tool_factory("respond", make_respond_tool);
  register_tool_factory("http_request", [] { return make_http_request_tool(); });
  register_tool_factory("shell", [] { return make_shell_tool(); });
  register_tool_factory("open_url", make_open_url_tool);
  register_tool_factory("delete_file", make_delete_file_tool);
  register_tool_factory("write_file", make_write_file_tool);
  register_tool_factory("edit_file", make_edit_file_tool);
  register_tool_factory("list_files", make_list_files_tool);
  register_tool_factory("read_file", [] { return make_read_file_tool(); });
  register_tool_factory("text_field", make_text_field_tool);
  register_tool_factory("clipboard", make_clipboard_tool);
}

}  // namespace dovize::agent
