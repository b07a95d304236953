#include "agent/cancel.hpp"

#include <mutex>

#include "agent/app_bridge.hpp"
#include "agent/types.hpp"
#include "core/log.hpp"
#include "core/task_set.hpp"

namespace dovize::agent {

namespace {

using commands::CommandContext;
using commands::RunMode;

// The delayed hides and the stop button's cancel of the recording run here;
// never destroyed, since a task started after a run's end may still be
// waiting when the process ends.
Runtime& cancel_tasks() {
  static Runtime* runtime = new Runtime(1);
  return *runtime;
}
TaskSet& delayed_hides() {
  static TaskSet* tasks = new TaskSet(cancel_tasks());
  return *tasks;
}

std::mutex& delay_mutex() {
  static std::mutex m;
  return m;
}
CancelDelay& delay_slot() {
  static CancelDelay delay;
  return delay;
}
CancelDelay current_delay() {
  std::lock_guard lock(delay_mutex());
  return delay_slot();
}

void emit_cancel_requested(const platform::AppHandle& app) {
  if (!app.valid()) {
    log::warn("[Agent] Failed to emit agent-cancel-requested: {}", "no application window");
    return;
  }
  app.emit(std::string(kAgentCancelRequestedEvent), nullptr);
}

}  // namespace

CancelDelay set_cancel_hide_delay(CancelDelay delay) {
  std::lock_guard lock(delay_mutex());
  return std::exchange(delay_slot(), std::move(delay));
}

CancelToken prepare_cancel_token(config::AppState* state) {
  auto token = std::make_shared<std::atomic<bool>>(false);
  if (state != nullptr) state->agent_cancel_requested->set(token);
  return token;
}

void cancel_agent_run(const platform::AppHandle& app, config::AppState& state, std::string_view reason) {
  if (auto token = state.agent_cancel_requested->get()) token->exchange(true);
  log::info("[Agent] Cancel requested by user ({})", reason);
  emit_cancel_requested(app);
  emit_agent_event(app, event::StatusChange{SessionStatus::cancelled}, AgentEventProfile::voice_assistant,
                   std::nullopt);
  delayed_hides().spawn([app, delay = current_delay()]() -> Task<void> {
    if (delay) {
      co_await delay(kCancelHideDelay);
    } else {
      co_await sleep_for(kCancelHideDelay);
    }
    (void)hide_agent_log_window(app);
  });
}

bool cancel_on_esc(const platform::AppHandle& app, config::AppState& state) {
  if (!state.agent_running->load() || state.is_injecting->load()) return false;
  auto token = state.agent_cancel_requested->get();
  if (!token) return false;
  bool expected = false;
  if (!token->compare_exchange_strong(expected, true)) return false;
  log::info("[Agent] Cancel triggered by ESC (global hotkey)");
  emit_cancel_requested(app);
  return true;
}

void stop_delayed_hides() { delayed_hides().stop(); }

void register_commands(commands::CommandTable& table, CancelRecording cancel_recording) {
  commands::must(
      table.add("cancel_agent", RunMode::task, {}, [cancel_recording](CommandContext& c) -> Result<commands::Json> {
        if (auto state = c.state<config::AppState>()) cancel_agent_run(c.app(), *state, "cancel_agent");
        if (cancel_recording) {
          auto handle = cancel_tasks().spawn(cancel_recording(c.app()));
          auto r = handle.join(std::chrono::minutes(1));
          if (r && !r->ok()) return err(r->error());
          if (r && !**r) return err((**r).error());
        }
        return commands::Json(nullptr);
      }));
}

}  // namespace dovize::agent
