/*
 * Ends a dictation when the user cancels and, for a plain one with audio, holds that audio for a
 * short while so the cancel can be taken back. A cancel claims the recording flag, or else the
 * processing flag, by compare and exchange, so that one caller does the cleanup. The kept audio
 * waits in the pending_cancel slot until the expiry or the undo takes it out; whoever takes it has
 * to settle it, as a cancelled record or as a new recognition. Take numbers tell a late task
 * whether the session is still its own.
 */
#include "recording/dictation_cancel.hpp"

#include "audio/audio_utils.hpp"
#include "core/log.hpp"
#include "input/triggers.hpp"

namespace dovize::recording {

namespace {
constexpr auto kUndoWindow = std::chrono::seconds(3);
constexpr auto kCancelledAudioWait = std::chrono::seconds(10);
constexpr const char* kUndoExpired = "Undo has expired";
constexpr const char* kAssistantCancelled = "ZI Vavev was cancelled";

const char* flag_text(bool v) { return v ? "true" : "false"; }
}  // namespace

void DictationCancel::stop_agent_run_quietly() {
  if (auto token = s_->agent_cancel_requested->get()) token->store(true);
}

Task<void> DictationCancel::cancel_ai_draft() {
  // Taking the id empties the slot, so the same draft is not finalised twice when several paths
  // get here; without an id there is nothing to do.
  auto id = s_->pending_assistant_record_id->take();
  if (!id) co_return;
  auto job = [this, &id] {
    return svc_.history->finalize_voice_assistant_record(*id, "cancelled", kAssistantCancelled);
  };
  auto r = co_await blocking(job);
  if (!r)
    log::warn("[AI Chat] Failed to finalize voice assistant record {} as cancelled: {}", *id, r.error());
  else if (*r)
    svc_.ui->emit("transcription-updated", **r);
}

Task<void> DictationCancel::cancel_recording() {
  auto self = hold();
  log::info("[cancel_recording] User cancelled recording");
  bool expected = true;
  // One caller turns the flag from true to false and gets this branch; a caller that finds it
  // already false goes on to the processing branch.
  if (s_->is_recording->compare_exchange_strong(expected, false)) {
    log::info("[cancel_recording] Successfully transitioned to not recording");
    stop_agent_run_quietly();
    cx_.reset_session_slots();
    s_->recording_mode->set(RecordingMode::None);
    // The focus is saved before the session is let go, because the undo snapshot reads it from
    // session_focus.
    if (auto session = s_->current_session->take()) s_->session_focus->set(session->focus);
    log::info("[cancel_recording] Recording session cleared");
    std::string trigger = s_->last_trigger_source->take();
    // An unknown source is treated as the keyboard toggle, so the undo snapshot does not carry an
    // empty trigger.
    if (trigger.empty()) trigger = "keyboard_toggle";
    const bool streaming = s_->is_streaming_asr->exchange(false);

    // Stop the capture and collect what it recorded; the capture thread's
    // lock is released before the wait for a batch recording's samples.
    auto job = [this, streaming]() -> Samples {
      std::shared_ptr<audio::LiveAudioChannel> receiver;
      s_->audio_thread->with([&](std::shared_ptr<audio::AudioThread>& t) {
        if (!t) return;
        // The channel is fetched before the stop, and the shared pointer keeps it usable after the
        // lock is let go.
        receiver = t->shared_state();
        Status st = streaming ? t->stop_streaming() : t->stop();
        if (!st)
          log::warn("[cancel_recording] Failed to stop audio recording: {}", st.error());
        else
          log::info("[cancel_recording] Audio recording stopped successfully (streaming={})", flag_text(streaming));
      });
      Samples snapshot;
      if (streaming) {
        // Samples come from the tap first and then from the chunks still queued in the channel,
        // which keeps the speech in order; 48000 samples in the tap and two queued chunks of 1600
        // give 51200.
        snapshot = s_->audio_tap->get();
        while (receiver) {
          auto chunk = receiver->try_receive();
          if (chunk.status != ChannelStatus::ok) break;
          snapshot.insert(snapshot.end(), chunk.value->samples.begin(), chunk.value->samples.end());
        }
      } else if (receiver) {
        // A batch recording arrives as one message. If it does not come in ten seconds, or the
        // channel closes, the snapshot stays empty and the cancel goes on without an undo.
        auto got = receiver->receive(kCancelledAudioWait);
        if (got.status == ChannelStatus::ok)
          snapshot = std::move(got.value->samples);
        else
          log::warn("[cancel_recording] Failed to receive cancelled audio data: {}",
                    got.status == ChannelStatus::timeout ? "timed out waiting on receive operation"
                                                         : "channel is empty and disconnected");
      }
      return snapshot;
    };
    Samples snapshot = co_await blocking(job);
    auto asr = s_->asr_task->take();
    co_await cancel_ai_draft();
    if (asr) {
      asr->abort();
      log::info("[cancel_recording] ASR task aborted");
    }
    // "cancel" is the one text CancelNotingStop reacts to: it raises the flag shared with the live
    // session's task and then passes the text on.
    if (auto tx = s_->stop_tx->take()) (void)tx->send("cancel");
    cx_.release_bluetooth_audio_thread();
    svc_.audio->restore_mute();
    input::reset_hook_state();
    input::reset_mouse_state();
    // On success the undo window has the audio and the status is already "cancelled", so the idle
    // event and the parking of the overlay below must not follow.
    if (cancel_with_undo_window(std::move(snapshot), trigger)) {
      cx_.clear_processing_audio();
      co_return;
    }
    (void)co_await records_.finalize_failed_or_empty_record(std::nullopt, std::nullopt, std::nullopt);
    cx_.clear_processing_audio();
    svc_.ui->emit("recording-status-changed", "idle");
    log::info("[cancel_recording] Emitted idle status");
    if (svc_.ui->window_exists("overlay")) svc_.ui->park_overlay();
    log::info("[cancel_recording] Recording cancelled and all states cleaned up");
    co_return;
  }

  bool processing = true;
  // The same claim for the processing side: the loser returns without touching the session, so two
  // cancels cannot both take it down.
  if (!s_->is_processing->compare_exchange_strong(processing, false)) {
    log::info(
        "[cancel_recording] Already idle or processing cancel already claimed, nothing to cancel. is_streaming_asr={}",
        flag_text(s_->is_streaming_asr->load()));
    co_return;
  }
  // A voice-assistant run still working for this session must not deliver
  // into whatever window is in front once the user cancelled.
  stop_agent_run_quietly();
  log::info(
      "[cancel_recording] Not recording but in processing/streaming state, cleaning up. "
      "won_processing_cancel=true, is_streaming_asr={}",
      flag_text(s_->is_streaming_asr->load()));
  (void)s_->is_streaming_asr->exchange(false);
  s_->recording_mode->set(RecordingMode::None);
  timeout_.disarm();
  // The trigger and the audio leave their slots before the first wait, while they still belong to
  // this take.
  const std::string trigger = s_->processing_trigger_source->take().value_or("");
  Samples tap = s_->audio_tap->take();
  const bool plain = !is_assistant_trigger(trigger);
  auto asr = s_->asr_task->take();
  co_await cancel_ai_draft();
  if (asr) {
    asr->abort();
    log::info("[cancel_recording] ASR task aborted in processing cleanup");
  }
  // A cancelled assistant take keeps no record.
  co_await records_.drop_untold_assistant_records(current_take());
  if (auto tx = s_->stop_tx->take()) {
    (void)tx->send("cancel");
    log::info("[cancel_recording] Sent streaming ASR stop signal");
  }
  svc_.audio->restore_mute();
  svc_.ui->hide_notification();
  if (plain) {
    if (cancel_with_undo_window(std::move(tap), trigger)) co_return;
    log::warn("[cancel_recording] Undoable cancel but audio tap empty, plain cancel fallback");
  }
  (void)co_await records_.finalize_failed_or_empty_record(std::nullopt, std::nullopt, std::nullopt);
  svc_.ui->emit("recording-status-changed", "idle");
  if (svc_.ui->window_exists("overlay")) svc_.ui->park_overlay();
  log::info("[cancel_recording] Processing state cleaned up");
}

// Answers whether an undo window was opened. False, for an assistant's trigger or for no samples,
// means nothing was changed and the caller must finish the cancel itself.
bool DictationCancel::cancel_with_undo_window(Samples samples, std::string trigger_source) {
  if (is_assistant_trigger(trigger_source)) return false;
  if (samples.empty()) {
    log::warn("[cancel_recording] Voice input cancel has no audio snapshot for undo");
    return false;
  }
  auto snapshot = std::make_shared<PendingCancel>();
  snapshot->settings = s_->config_copy();
  snapshot->focus = s_->session_focus->get();
  snapshot->samples = std::move(samples);
  snapshot->trigger_source = std::move(trigger_source);
  // Counted before the snapshot goes into its slot: an undo may move the samples out before the
  // log line at the end is written.
  const auto count = snapshot->samples.size();
  // A snapshot still held by an earlier window keeps its audio as a
  // cancelled record of its own instead of being dropped.
  if (auto older = s_->pending_cancel->exchange(snapshot)) {
    // The lambda captures nothing and gets what it needs as parameters, which a coroutine copies
    // into its own frame; captures would be gone once this function returns. `held` keeps the
    // session alive while the detached task runs.
    auto keep = [](DictationCancel* d, [[maybe_unused]] std::shared_ptr<const void> held,
                   std::shared_ptr<PendingCancel> old) -> Task<void> {
      old->focus.reset();
      const auto [provider, model] = d->svc_.recognition->active_asr_model_name(old->settings);
      auto wav = audio::samples_to_wav(old->samples, kSampleRate);
      if (!wav || wav->empty()) co_return;
      auto job = [&d, &wav, provider, model] {
        return d->svc_.history->create_voice_input_processing_record(*wav, provider, model, std::nullopt);
      };
      auto created = co_await d->blocking(job);
      if (!created) {
        log::error("[VoiceInput] Failed to create cancelled undo record: {}", created.error());
        co_return;
      }
      co_await d->emit_if_main("transcription-added", *created);
      FinalizeRequest req{record_id(*created), "Cancelled", "cancelled"};
      req.asr_provider = provider;
      req.asr_model = model;
      auto finalize_cancelled = [&d, req] { return d->svc_.history->finalize_voice_input_record(req); };
      auto r = co_await d->blocking(finalize_cancelled);
      if (r && *r) d->svc_.ui->emit("transcription-updated", **r);
    };
    spawn_detached(keep(this, hold(), std::move(older)));
  }
  svc_.ui->emit("recording-status-changed", "cancelled");
  if (svc_.ui->window_exists("overlay")) {
    // Passing false lets the overlay take the mouse, which the undo button needs; the undo sets it
    // to true again.
    if (auto st = svc_.ui->set_overlay_cursor_events(false); !st) {
      log::warn("[cancel_recording] Failed to enable overlay cursor events: {}, retrying", st.error());
      if (auto again = svc_.ui->set_overlay_cursor_events(false); !again)
        log::warn("[cancel_recording] Retry failed, undo button may be unclickable: {}", again.error());
    }
  }
  // The older window's timer must go, or it would take the new snapshot too early. With cancels at
  // 0 and 2 seconds, the second window would close at 3 seconds instead of 5.
  if (auto old = s_->undo_expiry_task->take()) old->abort();
  s_->undo_expiry_task->set(rt_->spawn(undo_window_expiry_task()));
  log::info("[cancel_recording] Voice input cancelled with undo window ({} samples retained)", count);
  return true;
}

Task<void> DictationCancel::undo_window_expiry_task() {
  auto self = hold();
  co_await svc_.timers->sleep(kUndoWindow);
  // take() settles the race with an undo: whichever empties the slot first gets the audio, and
  // this task stops when it finds null.
  auto snapshot = s_->pending_cancel->take();
  if (!snapshot) co_return;
  co_await finalize_cancelled_undo_record(std::move(snapshot));
  if (!s_->is_recording->load() && !s_->is_processing->load()) {
    svc_.ui->emit("recording-status-changed", "idle");
    if (svc_.ui->window_exists("overlay")) svc_.ui->park_overlay();
  }
}

Task<void> DictationCancel::finalize_cancelled_undo_record(std::shared_ptr<PendingCancel> snapshot) {
  if (!snapshot) co_return;
  const auto [provider, model] = svc_.recognition->active_asr_model_name(snapshot->settings);
  // An id in the slot means the take already has a record, which is reused so that the audio is
  // not stored twice. Only without one is a new record created from the snapshot.
  if (!s_->protected_record_id->get()) {
    auto wav = audio::samples_to_wav(snapshot->samples, kSampleRate);
    if (!wav) {
      log::error("[VoiceInput] Failed to convert cancelled undo audio to WAV: {}", wav.error());
      co_return;
    }
    if (wav->empty()) co_return;
    auto focus = snapshot->focus;
    auto job = [this, &wav, provider, model, focus] {
      return svc_.history->create_voice_input_processing_record(*wav, provider, model, focus);
    };
    auto created = co_await blocking(job);
    if (!created) {
      log::error("[VoiceInput] Failed to create cancelled undo record: {}", created.error());
    } else {
      s_->protected_record_id->set(record_id(*created));
      co_await emit_if_main("transcription-added", *created);
    }
  }
  // Both roads meet here. Taking the id empties the slot, so a later finalisation does not find
  // this record through it.
  auto id = s_->protected_record_id->take();
  if (!id) co_return;
  // The record written at the take's stop keeps the cancelled audio.
  co_await records_.tell_untold(*id);
  FinalizeRequest req{*id, "Cancelled", "cancelled"};
  req.asr_provider = provider;
  req.asr_model = model;
  auto finalize_cancelled = [this, req] { return svc_.history->finalize_voice_input_record(req); };
  auto r = co_await blocking(finalize_cancelled);
  if (!r)
    log::warn("[VoiceInput] Failed to finalize protected voice input record {} as cancelled: {}", *id, r.error());
  else if (*r)
    svc_.ui->emit("transcription-updated", **r);
}

Task<Status> DictationCancel::undo_cancel_task() {
  auto self = hold();
  // The timer is stopped before the snapshot is taken; if the expiry was faster, the slot is empty
  // and the answer is the expired error.
  if (auto expiry = s_->undo_expiry_task->take()) expiry->abort();
  auto snapshot = s_->pending_cancel->take();
  if (!snapshot) {
    log::warn("[undo_cancel_task] Undo window expired or invalidated");
    co_return err(kUndoExpired);
  }
  if (s_->is_recording->load() || s_->is_processing->load()) {
    log::warn("[undo_cancel_task] New recording/processing active, dropping undo snapshot");
    co_await finalize_cancelled_undo_record(std::move(snapshot));
    co_return err(kUndoExpired);
  }
  const auto count = snapshot->samples.size();
  log::info("[undo_cancel_task] Resuming cancelled task ({} samples)", count);
  // A new take number parts this run from the cancelled one, whose late tasks compare their number
  // before they clean up.
  cx_.begin_take();
  s_->current_session->set(snapshot->session);
  s_->session_focus->set(snapshot->focus);
  s_->is_processing->store(true);
  s_->processing_trigger_source->set(snapshot->trigger_source);
  svc_.ui->emit("recording-status-changed", "processing");
  if (auto st = svc_.ui->set_overlay_cursor_events(true); !st)
    log::warn("[undo_cancel_task] Failed to restore overlay cursor events: {}", st.error());
  // Integer division gives whole seconds: one sample short of 5 seconds counts as 4.
  timeout_.rearm(processing_timeout_secs(count / kSampleRate));
  BatchRequest request{std::move(snapshot->settings), std::move(snapshot->samples), s_->session_dictionary->get(),
                       snapshot->trigger_source};
  auto task = rt_->spawn(undo_reprocess_task(std::move(request)));
  // A recognition still running would deliver a second text: it stops first.
  if (auto old = s_->asr_task->exchange(std::move(task))) old->abort();
  co_return Status{};
}

Task<void> DictationCancel::undo_reprocess_task(BatchRequest request) {
  auto self = hold();
  const auto take = current_take();
  auto st = co_await recognition_.recognise_and_settle(std::move(request));
  // The session has another owner once a recording runs, a new cancel waits for its undo, or the
  // take number has changed; flags, timeout and overlay are then left alone. If this task noted 7
  // and a new start made it 8, the cleanup is skipped. It is a function because the answer can
  // change during an await.
  const auto session_owns = [this, take] {
    return s_->is_recording->load() || s_->pending_cancel->get() || current_take() != take;
  };
  if (!st) {
    log::error("[undo_cancel_task] Failed to reprocess audio: {}", st.error());
    (void)co_await records_.finalize_failed_or_empty_record(std::nullopt, std::nullopt, std::nullopt);
    if (!session_owns()) {
      s_->is_processing->store(false);
      timeout_.disarm();
      svc_.ui->emit("recording-status-changed", "idle");
      if (svc_.ui->window_exists("overlay")) svc_.ui->park_overlay();
    }
  }
  if (!session_owns()) cx_.clear_processing_audio();
}

}  // namespace dovize::recording
