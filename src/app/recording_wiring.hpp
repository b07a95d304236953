// The dictation session plugged into the application: the session's view of
// the shell (events, overlay, notifications, the focused window), capture
// through the application's audio runtime, one text delivery over the X11
// clipboard and keyboard (opened on first use), recognition and history.
// A test build replaces some of these through RecordingSeams, managed
// before the recording start-up step runs.
#pragma once

#include <functional>
#include <memory>

#include "core/result.hpp"
#include "core/runtime.hpp"

#include "app/startup.hpp"
#include "commands/command_table.hpp"

namespace dovize::recording {
class SessionTextOutput;
class SessionRecognition;
class SessionTimers;
class SessionHistory;
}  // namespace dovize::recording

namespace dovize::agent {
struct AgentRunRequest;
struct AgentRunOutcome;
}  // namespace dovize::agent

namespace dovize::app {

struct RecordingSeams {
  // The agent run of the voice assistant (the one-shot request unless set).
  std::function<Task<Result<agent::AgentRunOutcome>>(agent::AgentRunRequest)> run_agent;
  std::shared_ptr<recording::SessionTextOutput> text;
  std::shared_ptr<recording::SessionRecognition> recognition;
  std::shared_ptr<recording::SessionTimers> timers;
  std::shared_ptr<recording::SessionHistory> history;
};

void register_recording_commands(commands::CommandTable& table);
void register_recording_startup_steps(StartupHook& hook);

// Ends the recognitions still running when the run ends: the recognition
// front's tasks and the recognisers' runs for finished recordings stop at
// their pending waits, so a command waiting for one (a retry, the speed
// test) answers at once instead of holding the exit for a stalled service's
// limits.
void end_recognitions(const platform::AppHandle& app);

}  // namespace dovize::app
