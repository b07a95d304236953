/*
 * Sets up what the parts of a session share and holds the steps that bring it back to idle. Those
 * steps work on slots in the shared state that other tasks use too, so the return to idle first
 * checks that no recording or undoable cancel owns them.
 */
#include "recording/session_context.hpp"

#include "core/log.hpp"
#include "recording/processing_timeout.hpp"

namespace dovize::recording {

// The later members read `svc`, not `services`, which has been moved from; `svc` must therefore
// stay declared before them.
SessionContext::SessionContext(SessionServices services)
    : svc(std::move(services)),
      state(svc.state),
      clock(svc.clock ? svc.clock : &SystemClock::instance()),
      rt(std::make_unique<Runtime>(svc.task_threads)),
      blocking_pool(svc.blocking_threads) {}

// Only the runtime's stop is bounded; the join waits for a blocking job however long it runs.
void SessionContext::shutdown() {
  rt->shutdown(std::chrono::seconds(2));
  blocking_pool.join();
}

bool SessionContext::idle_owned() const { return !state->is_recording->load() && !state->pending_cancel->get(); }

Task<void> SessionContext::emit_if_main(const std::string& event, const Json& payload) {
  if (svc.ui->window_exists("main")) svc.ui->emit(event, payload);
  co_return;
}

void SessionContext::reset_session_slots() {
  if (auto t = state->recording_limit_handle->take()) t->abort();
  ProcessingTimeout::disarm(*state);
  state->recording_started_at->set(std::nullopt);
}

void SessionContext::clear_processing_audio() {
  // The swap frees the buffer, which clear() would keep: a minute at 48 kHz is 2,880,000 samples,
  // about 5.8 MB.
  state->audio_tap->with([](Samples& tap) { Samples().swap(tap); });
  state->processing_trigger_source->set(std::nullopt);
}

Task<void> SessionContext::emit_overlay_idle() {
  // Both checks come before any change, so a late call leaves the audio and overlay of a newer
  // recording alone.
  if (state->is_recording->load()) co_return;
  if (state->pending_cancel->get()) co_return;
  state->is_processing->store(false);
  clear_processing_audio();
  svc.ui->emit("recording-status-changed", "idle");
  svc.ui->park_overlay();
}

void SessionContext::release_bluetooth_audio_thread() {
  std::shared_ptr<audio::AudioThread> taken;
  // Only a Bluetooth thread is moved out, which empties the slot; any other stays there for
  // further use.
  state->audio_thread->with([&](std::shared_ptr<audio::AudioThread>& t) {
    if (t && t->is_bluetooth()) {
      log::info("[Audio] Bluetooth: releasing AudioThread for HFP→A2DP switch");
      taken = std::move(t);
    }
  });
  taken.reset();  // shuts the capture thread down outside the lock
}

}  // namespace dovize::recording
