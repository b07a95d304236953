#include "agent/tool_context.hpp"

#include "agent/agent_host.hpp"
#include "core/paths.hpp"
#include "input/text_delivery.hpp"

namespace dovize::agent {

Result<ToolContext> new_tool_context(const platform::AppHandle& app) {
  auto dir = config_dir();
  if (!dir) return err(dir.error());
  ToolContext context;
  context.app = app;
  if (app.valid()) context.host = app.state<AgentHost>();
  context.data_dir = std::move(*dir);
  context.screenshot_prefetch = std::make_shared<ScreenCaptureSlot>();
  context.enabled_skill_loaded = std::make_shared<std::atomic<bool>>(false);
  context.attachment_evidence_ledger = std::make_shared<SharedAttachmentLedger>();
  if (app.valid()) context.desktop = app.state<input::SharedDelivery>();
  return context;
}

std::size_t read_char_budget_for_window(std::uint64_t context_window_tokens) {
  if (context_window_tokens < 128000) return 24000;
  if (context_window_tokens < 200000) return 80000;
  return 120000;
}

}  // namespace dovize::agent
