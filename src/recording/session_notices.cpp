/*
 * Shows the session's notices and works out the microphone's name for them. The show functions
 * return at once: each spawns a detached task that runs notice_task, which shows the notification
 * on the blocking pool, logs a failure and then parks the overlay if asked to.
 */
#include "recording/session_notices.hpp"

#include "audio/audio_devices.hpp"
#include "core/log.hpp"

namespace dovize::recording {

Task<void> SessionNotices::notice_task(std::string kind, std::optional<std::string> message, bool park,
                                       std::string failure_line, bool warn_level) {
  // The task is detached, so this hold keeps the session, and with it `this`, alive across the
  // wait.
  auto self = hold();
  auto show_notice = [this, kind, message] { return svc_.ui->show_notification_at_overlay(kind, message); };
  auto st = co_await blocking(show_notice);
  if (!st && !failure_line.empty()) {
    if (warn_level)
      log::warn("{}{}", failure_line, st.error());
    else
      log::error("{}{}", failure_line, st.error());
  }
  // Read after the wait, because a recording may have started while the notice was being shown,
  // and parking would take its overlay away.
  if (park && !s_->is_recording->load()) svc_.ui->park_overlay();
}

// `keep_overlay` is the reverse of notice_task's `park`: true leaves the overlay where it is.
void SessionNotices::show_device_error_notice(bool keep_overlay) {
  spawn_detached(notice_task("device-error", std::nullopt, !keep_overlay,
                             "[RecordingGateway] Failed to show device error notification: ", false));
}
void SessionNotices::show_task_busy_card() {
  spawn_detached(
      notice_task("task-busy", std::nullopt, false, "[RecordingGateway] Failed to show task-busy card: ", true));
}
void SessionNotices::show_llm_not_configured_notice() {
  spawn_detached(notice_task("llm-not-configured", std::nullopt, true,
                             "[RecordingGateway] Failed to show LLM notification: ", false));
}
void SessionNotices::show_asr_error_notice(std::string kind) {
  spawn_detached(notice_task(std::move(kind), std::nullopt, true,
                             "[RecordingGateway] Failed to show ASR error notification: ", false));
}

void SessionNotices::show_unsaved_record_notice(const std::string& reason, bool protected_record) {
  // The history refuses the record as a whole: the audio of a new record
  // went with it (the store removes a recording no record names); a
  // protected record stays as it was written at the stop, audio included, and
  // can be retried from the history.
  std::string message =
      protected_record
          ? "Delivered, but its history record could not be completed; it keeps its audio for a retry. Reason: "
          : "Delivered, but not saved to the history. Reason: ";
  message += reason;
  (void)svc_.ui->position_overlay();
  // The overlay is positioned before the task that shows the notice at it is spawned. The result
  // of positioning is dropped, so the notice goes out either way.
  spawn_detached(notice_task("agent-notify-error", std::move(message), true,
                             "[VoiceInput] Failed to show the history notice: ", true));
}

Task<std::string> SessionNotices::microphone_label() {
  const std::optional<std::string> device = s_->config_copy().audio_device;
  // The dereferences below rely on this returning true for an unset device.
  if (audio::is_system_choice(device)) co_return std::string(audio::kAutomaticDeviceLabel);
  // Capturing `device` by reference holds because blocking() does not resume this coroutine until
  // the job is done.
  auto job = [this, &device] { return svc_.audio->device_name(*device); };
  std::optional<std::string> name = co_await blocking(job);
  co_return name.value_or(*device);
}

void SessionNotices::show_no_speech_notification(std::optional<std::string> message, bool rebind) {
  // The lambda captures nothing and gets all it needs as parameters: those are copied or moved
  // into the coroutine's frame, while captures would die with the lambda object when this function
  // returns, before the task is through. `held` keeps the session alive for `notices`.
  auto task = [](SessionNotices* notices, [[maybe_unused]] std::shared_ptr<const void> held,
                 std::optional<std::string> msg, bool rebind_after) -> Task<void> {
    // The rebind is requested only after the notification was tried, and also when showing it
    // failed.
    co_await notices->notice_task("microphone-error", std::move(msg), true,
                                  "[ASR] Failed to show no-speech notification: ", false);
    if (!rebind_after) co_return;
    // Without a capture thread there is nothing to rebind, and the request is skipped.
    notices->s_->audio_thread->with([](std::shared_ptr<audio::AudioThread>& t) {
      if (t) (void)t->send(audio::cmd::ForceRebindIfIdle{"all_zero_session"});
    });
  };
  spawn_detached(task(this, hold(), std::move(message), rebind));
}

}  // namespace dovize::recording
