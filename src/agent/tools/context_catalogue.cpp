#include "agent/tool_api.hpp"
#include "agent/tools/context_tools.hpp"
#include "agent/tools/knowledge_assets.hpp"

namespace dovize::agent {

void register_context_tools() {
  register_tool_factory("read_knowledge_note", make_read_knowledge_note_tool);
  register_tool_factory("inspect_knowledge_asset", make_inspect_knowledge_asset_tool);
}

}  // namespace dovize::agent
