// What the agent reaches of the application through the shell handle: the
// agent-log window, which the application registers in the handle's managed
// state, and the "agent-event" stream to the pages.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/types.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace dovize::agent {

struct AgentLogWindow {
  std::function<Status()> show;
  std::function<Status()> hide;
};

// "Agent log window not found" when the application registered none.
Status show_agent_log_window(const platform::AppHandle& app);
Status hide_agent_log_window(const platform::AppHandle& app);

// Emits the event as "agent-event" to every window (nothing without a shell).
void emit_agent_event(const platform::AppHandle& app, const AgentEvent& event, AgentEventProfile profile,
                      const std::optional<std::string>& run_id);

}  // namespace dovize::agent
