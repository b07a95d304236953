#include "agent/tools/catalogue.hpp"

#include "agent/tool_api.hpp"
#include "agent/tools/http_request.hpp"

namespace dovize::agent {

void register_system_tools() {
  register_tool_factory("plan", make_plan_tool);
  register_tool_factory("respond", make_respond_tool);
  register_tool_factory("http_request", [] { return make_http_request_tool(); });
}

}  // namespace dovize::agent
