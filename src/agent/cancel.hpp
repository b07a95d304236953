// Stopping a running voice-assistant run: the stop button (the
// `cancel_agent` command), the recording's ESC step and the ESC key while
// only an agent run is active. None of them interrupts anything: they set
// the cancel token the run holds, and the loop ends the run at its next
// check. Each voice-assistant run gets a fresh token, installed in AppState
// as the current one, so a cancel reaches exactly the run in progress.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "agent/run_api.hpp"
#include "commands/command_table.hpp"
#include "config/app_state.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace dovize::agent {

inline constexpr std::string_view kAgentCancelRequestedEvent = "agent-cancel-requested";
inline constexpr std::chrono::milliseconds kCancelHideDelay{1200};

// The token for a new run: with a state, a fresh false flag installed as
// the state's current token; without one, a private flag nobody else sets.
CancelToken prepare_cancel_token(config::AppState* state);

// Sets the current token (unconditionally), logs the reason, emits
// "agent-cancel-requested" and a cancelled status event, and hides the
// agent-log window 1.2 s later in the background.
void cancel_agent_run(const platform::AppHandle& app, config::AppState& state, std::string_view reason);

// The ESC key while no recording claimed it: true when it raised the token
// (a voice-assistant run is active, nothing is being typed, and the run was
// not already being cancelled).
bool cancel_on_esc(const platform::AppHandle& app, config::AppState& state);

// Ends the delayed hides still waiting and waits for them: the run's end,
// before the windows go.
void stop_delayed_hides();

// The wait before the delayed hide; tests replace it. Returns the previous one.
using CancelDelay = std::function<Task<void>(std::chrono::milliseconds)>;
CancelDelay set_cancel_hide_delay(CancelDelay delay);

// `cancel_agent`: cancels the run, then the recording through `cancel_recording`.
using CancelRecording = std::function<Task<Status>(const platform::AppHandle& app)>;
void register_commands(commands::CommandTable& table, CancelRecording cancel_recording);

}  // namespace dovize::agent
