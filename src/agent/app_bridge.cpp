#include "agent/app_bridge.hpp"

namespace dovize::agent {

namespace {
constexpr const char* kNoWindow = "Agent log window not found";
}

Status show_agent_log_window(const platform::AppHandle& app) {
  auto window = app.valid() ? app.state<AgentLogWindow>() : nullptr;
  if (!window || !window->show) return err(kNoWindow);
  return window->show();
}

Status hide_agent_log_window(const platform::AppHandle& app) {
  auto window = app.valid() ? app.state<AgentLogWindow>() : nullptr;
  if (!window || !window->hide) return err(kNoWindow);
  return window->hide();
}

void emit_agent_event(const platform::AppHandle& app, const AgentEvent& event, AgentEventProfile profile,
                      const std::optional<std::string>& run_id) {
  if (app.valid()) app.emit(std::string(kAgentEventName), agent_event_to_json(event, profile, run_id));
}

}  // namespace dovize::agent
