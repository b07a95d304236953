// The screen and the audio input devices lent to the agent's tools: managed
// in the application's shared state at start-up, so that every run's tool
// context (voice assistant and chat alike) carries them.
#pragma once

#include <memory>

#include "app/startup.hpp"
#include "platform/shell.hpp"

namespace dovize::agent {
class AgentHost;
}

namespace dovize::app {

// Captures through the application's screen source (the focused window the
// triggers last saw, else the monitor under the pointer) and lists the
// devices of the process's sound-server connection.
std::shared_ptr<agent::AgentHost> make_agent_host(const platform::AppHandle& app);

void register_agent_host_startup_steps(StartupHook& hook);

}  // namespace dovize::app
