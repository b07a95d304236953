// The session's tasks besides the flows: the streaming recognition task, the
// recording limit and processing timeout, the notices, and the small state
// helpers they share.
#include "recording/dictation.hpp"

#include "agent/tool_context.hpp"

#include <cmath>

#include "audio/audio_devices.hpp"
#include "core/log.hpp"

namespace dovize::recording {

namespace {
constexpr const char* kTimeoutText = "Transcription timed out. The recording was saved for retry";
constexpr const char* kAssistantTimeoutText = "ZI Vavev timed out. Please try again";
}  // namespace

Dictation::Dictation(SessionServices services)
    : svc_(std::move(services)),
      s_(svc_.state),
      clock_(svc_.clock ? svc_.clock : &SystemClock::instance()),
      rt_(std::make_unique<Runtime>(svc_.task_threads)),
      blocking_(svc_.blocking_threads),
      screenshot_prefetch_(std::make_shared<agent::ScreenCaptureSlot>()) {}

DictationSides make_dictation_hooks(const std::shared_ptr<Dictation>& d);

std::shared_ptr<Dictation> Dictation::create(SessionServices services) {
  auto d = std::shared_ptr<Dictation>(new Dictation(std::move(services)));
  d->sides_ = make_dictation_hooks(d);
  return d;
}

Dictation::~Dictation() {
  rt_->shutdown(std::chrono::seconds(2));
  blocking_.join();
}

void Dictation::spawn_detached(Task<void> task) { (void)rt_->spawn(std::move(task)); }

bool Dictation::wait_idle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (rt_->live_tasks() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return rt_->live_tasks() == 0;
}

void Dictation::reset_session_slots() {
  if (auto t = s_->recording_limit_handle->take()) t->abort();
  if (auto t = s_->processing_timeout->take()) t->abort();
  s_->recording_started_at->set(std::nullopt);
}

void Dictation::clear_processing_audio() {
  s_->audio_tap->with([](Samples& tap) { Samples().swap(tap); });
  s_->processing_trigger_source->set(std::nullopt);
}

void Dictation::rearm_processing_timeout(std::uint64_t seconds) {
  if (auto t = s_->processing_timeout->take()) t->abort();
  auto task = rt_->spawn(processing_timeout_task(seconds));
  s_->processing_timeout->set(std::move(task));
}

bool Dictation::idle_owned() const { return !s_->is_recording->load() && !s_->pending_cancel->get(); }

// Ends a streaming recording after a failure.
void Dictation::streaming_cleanup(const std::string& label) { cleanup_streaming_resources(*sides_.effects, label); }

Task<void> Dictation::emit_if_main(const std::string& event, const Json& payload) {
  if (svc_.ui->window_exists("main")) svc_.ui->emit(event, payload);
  co_return;
}

Task<void> Dictation::streaming_asr_task(std::string provider,
                                         Task<std::variant<StreamingResult, StreamingFailure>> session,
                                         std::shared_ptr<std::atomic<bool>> cancelled) {
  auto self = shared_from_this();
  const auto take = current_take();
  log::debug("[Streaming ASR] Starting cloud ASR streaming task (provider: {})...", provider);
  auto outcome = co_await std::move(session);
  // A cancel aborts this task before it sends its stop, but the abort reaches
  // the task later than the stop reaches a running session: the outcome of a
  // cancelled session is dropped here, and the cancel owns the state.
  if (cancelled && cancelled->load()) {
    log::debug("[Streaming ASR] Session ended by a cancel, its outcome is dropped");
    co_return;
  }
  if (auto* result = std::get_if<StreamingResult>(&outcome)) {
    log::debug("[Streaming ASR] Got transcription: {} chars, trigger_source: {}, audio: {} samples",
               result->text.size(), result->trigger_source, result->samples.size());
    const Instant t = now();
    const auto measured = std::chrono::milliseconds(result->session_ms);
    const Instant started = t.time_since_epoch() >= measured ? t - measured : t;
    RecognitionOutcome final_text{RecognitionOutcome::Kind::Final, std::move(result->text)};
    co_await process_transcription_result(std::move(final_text), std::move(result->extras), started,
                                          std::move(result->samples), std::move(result->trigger_source));
  } else {
    auto& failure = std::get<StreamingFailure>(outcome);
    const std::string e = failure.error;
    log::error("[Streaming ASR] Cloud ASR streaming failed: {}", e);
    std::int32_t peak = 0;
    for (auto v : failure.samples) peak = std::max<std::int32_t>(peak, std::abs(static_cast<std::int32_t>(v)));
    if (e.starts_with("AUTH_EXPIRED:")) {
      svc_.ui->emit("auth-expired", nullptr);
      log::info("[Streaming ASR] Session expired, showing member-login-required notification");
      Json payload;
      payload["message"] = "Your sign-in expired. Sign in again to keep using member-only models.";
      payload["reason"] = "expired";
      auto clean_up = [this] { streaming_cleanup("Streaming ASR Auth Expired"); };
      co_await blocking(clean_up);
      // Mended: the dictation is kept for a retry after signing in.
      auto id = s_->protected_record_id->take();
      if (id) {
        FinalizeRequest req{*id, ensure_transcription_failed_prefix(e), "error"};
        req.error_message = e;
        auto finalize_protected = [this, req] { return svc_.history->finalize_voice_input_record(req); };
        auto r = co_await blocking(finalize_protected);
        if (r && *r) co_await emit_if_main("transcription-updated", **r);
      } else if (!failure.samples.empty()) {
        auto focus = s_->session_focus->get();
        auto [provider, model] = svc_.recognition->active_asr_model_name(s_->config_copy());
        auto save_error = [this, &failure, e, provider, model, focus] {
          return svc_.history->save_error_record(failure.samples, e, provider, model, focus);
        };
        auto r = co_await blocking(save_error);
        if (r) co_await emit_if_main("transcription-added", *r);
      }
      auto show_sign_in_notice = [this, p = payload.dump()] {
        return svc_.ui->show_notification_at_overlay("member-login-required", p);
      };
      (void)co_await blocking(show_sign_in_notice);
      if (!s_->is_recording->load()) {
        svc_.ui->emit("recording-status-changed", "idle");
        svc_.ui->park_overlay();
      }
    } else if (failure.samples.size() >= kSampleRate && peak < 10) {
      log::warn(
          "[Streaming ASR] Silent capture during cloud ASR error (duration: {}s, peak: {}), showing microphone "
          "notification",
          static_cast<double>(failure.samples.size()) / kSampleRate, peak);
      const std::string device = co_await microphone_label();
      auto clean_up = [this] { streaming_cleanup("Streaming ASR Silent Capture Error"); };
      co_await blocking(clean_up);
      // Mended: a pending protected record ends as an error instead of
      // staying "processing".
      if (auto id = s_->protected_record_id->take()) {
        FinalizeRequest req{*id, ensure_transcription_failed_prefix(e), "error"};
        req.error_message = e;
        auto finalize_protected = [this, req] { return svc_.history->finalize_voice_input_record(req); };
        auto r = co_await blocking(finalize_protected);
        if (r && *r) co_await emit_if_main("transcription-updated", **r);
      }
      (void)svc_.ui->position_overlay();
      auto show_microphone_notice = [this, device] {
        return svc_.ui->show_notification_at_overlay("microphone-error", device);
      };
      auto shown = co_await blocking(show_microphone_notice);
      if (!shown) log::warn("[Streaming ASR] Failed to show microphone notification: {}", shown.error());
      if (idle_owned()) {
        svc_.ui->emit("recording-status-changed", "idle");
        svc_.ui->park_overlay();
      } else {
        log::info("[IdleGuard] New recording active, skipping stale streaming silent-capture error idle");
      }
      s_->audio_thread->with([](std::shared_ptr<audio::AudioThread>& t) {
        if (t) (void)t->send(audio::cmd::ForceRebindIfIdle{"cloud_asr_silent_capture_error"});
      });
    } else {
      std::optional<FocusInfo> focus;
      if (auto session = s_->current_session->get()) focus = session->focus;
      std::string remembered;
      if (auto id = s_->protected_record_id->take()) {
        auto [provider, model] = svc_.recognition->active_asr_model_name(s_->config_copy());
        FinalizeRequest req{*id, ensure_transcription_failed_prefix(e), "error"};
        req.error_message = e;
        req.asr_provider = provider;
        req.asr_model = model;
        auto finalize_protected = [this, req] { return svc_.history->finalize_voice_input_record(req); };
        auto r = co_await blocking(finalize_protected);
        if (!r) {
          log::error("[Streaming ASR] Failed to finalize protected error record: {}", r.error());
          s_->protected_record_id->with([&](std::optional<std::string>& slot) {
            if (!slot) slot = *id;
          });
        } else if (*r) {
          remembered = record_id(**r);
          co_await emit_if_main("transcription-updated", **r);
        }
      } else if (!failure.samples.empty()) {
        auto [provider, model] = svc_.recognition->active_asr_model_name(s_->config_copy());
        auto save_error = [this, &failure, e, provider, model, focus] {
          return svc_.history->save_error_record(failure.samples, e, provider, model, focus);
        };
        auto r = co_await blocking(save_error);
        if (!r) {
          log::error("[Streaming ASR] Failed to save error record: {}", r.error());
        } else {
          log::info("[Streaming ASR] Saved error record with audio for retry");
          remembered = record_id(*r);
          co_await emit_if_main("transcription-added", *r);
        }
      }
      auto clean_up = [this] { streaming_cleanup("Streaming ASR Error"); };
      co_await blocking(clean_up);
      Json payload;
      payload["errorMessage"] = e;
      payload["recordId"] = remembered;
      auto show_error_notice = [this, p = payload.dump()] {
        return svc_.ui->show_notification_at_overlay("asr-error", p);
      };
      auto shown = co_await blocking(show_error_notice);
      if (!shown) log::warn("[Streaming ASR] Failed to show error notification: {}", shown.error());
      svc_.ui->emit("asr-error", e);
      if (idle_owned()) {
        svc_.ui->emit("recording-status-changed", "idle");
        svc_.ui->park_overlay();
      } else {
        log::info("[IdleGuard] New recording active, skipping stale streaming ASR error idle");
      }
    }
  }
  if (owns_session(take)) {
    s_->is_processing->store(false);
    s_->is_streaming_asr->store(false);
    s_->recording_mode->set(RecordingMode::None);
    clear_processing_audio();
  } else {
    log::info("[IdleGuard] New recording active, skipping stale streaming ASR cleanup");
  }
  if (current_take() == take)
    if (auto t = s_->processing_timeout->take()) t->abort();
}

Task<void> Dictation::recording_limit_task() {
  co_await svc_.timers->sleep(std::chrono::seconds(300));
  if (!s_->is_recording->load()) co_return;
  log::info("[Timeout] 5 minutes reached, auto-stopping recording");
  svc_.ui->emit("recording-limit-reached", nullptr);
  // The stop aborts this task's handle, which only matters at a later wait.
  if (request_stop(TriggerSource::Timeout))
    log::info("[Timeout] Stop request accepted");
  else
    log::warn("[Timeout] Stop request rejected (not recording)");
}

Task<void> Dictation::processing_timeout_task(std::uint64_t seconds) {
  co_await svc_.timers->sleep(std::chrono::seconds(seconds));
  if (!s_->is_processing->load()) co_return;
  auto self = shared_from_this();
  // From here the timeout runs to its end: its handle leaves the slot, so a
  // stop or a new arming no longer aborts it.
  (void)s_->processing_timeout->take();
  log::error("[ProcessingTimeout] Timed out after {}s, force-resetting to idle", seconds);
  bool assistant = false;
  if (auto id = s_->pending_assistant_record_id->take()) {
    assistant = true;
    auto finalize_assistant_record = [this, id = *id] {
      return svc_.history->finalize_voice_assistant_record(id, "error", kAssistantTimeoutText);
    };
    auto r = co_await blocking(finalize_assistant_record);
    if (!r)
      log::warn("[AI Chat] Failed to finalize voice assistant record {} as error: {}", *id, r.error());
    else if (*r)
      svc_.ui->emit("transcription-updated", **r);
  }
  {
    auto [provider, model] = svc_.recognition->active_asr_model_name(s_->config_copy());
    if (auto id = s_->protected_record_id->take()) {
      FinalizeRequest req{*id, ensure_transcription_failed_prefix(kTimeoutText), "error"};
      req.error_message = kTimeoutText;
      req.asr_provider = provider;
      req.asr_model = model;
      auto finalize_protected = [this, req] { return svc_.history->finalize_voice_input_record(req); };
      auto r = co_await blocking(finalize_protected);
      if (!r)
        log::warn("[VoiceInput] Failed to finalize protected voice input record {} as error: {}", *id, r.error());
      else if (*r)
        svc_.ui->emit("transcription-updated", **r);
    } else {
      const auto trigger = s_->processing_trigger_source->get().value_or("");
      auto samples = s_->audio_tap->get();
      if (!is_assistant_trigger(trigger) && !samples.empty()) {
        auto focus = s_->session_focus->get();
        auto save_error = [this, &samples, provider, model, focus] {
          return svc_.history->save_error_record(samples, kTimeoutText, provider, model, focus);
        };
        auto r = co_await blocking(save_error);
        if (!r)
          log::error("[VoiceInput] Failed to save timeout error record: {}", r.error());
        else
          co_await emit_if_main("transcription-added", *r);
      }
    }
  }
  // A new recording that started meanwhile owns the recognition task slot,
  // the overlay and the status.
  if (!s_->is_recording->load()) {
    if (auto t = s_->asr_task->take()) t->abort();
    s_->is_processing->store(false);
    clear_processing_audio();
    s_->is_streaming_asr->store(false);
    s_->recording_mode->set(RecordingMode::None);
    svc_.ui->park_overlay();
    svc_.ui->emit("recording-status-changed", "idle");
  } else {
    s_->is_processing->store(false);
  }
  svc_.ui->emit("asr-error", assistant ? kAssistantTimeoutText : kTimeoutText);
}

Task<void> Dictation::notice_task(std::string kind, std::optional<std::string> message, bool park,
                                  std::string failure_line, bool warn_level) {
  auto self = shared_from_this();
  auto show_notice = [this, kind, message] { return svc_.ui->show_notification_at_overlay(kind, message); };
  auto st = co_await blocking(show_notice);
  if (!st && !failure_line.empty()) {
    if (warn_level)
      log::warn("{}{}", failure_line, st.error());
    else
      log::error("{}{}", failure_line, st.error());
  }
  if (park && !s_->is_recording->load()) svc_.ui->park_overlay();
}

void Dictation::show_device_error_notice(bool keep_overlay) {
  spawn_detached(notice_task("device-error", std::nullopt, !keep_overlay,
                             "[RecordingGateway] Failed to show device error notification: ", false));
}
void Dictation::show_task_busy_card() {
  spawn_detached(
      notice_task("task-busy", std::nullopt, false, "[RecordingGateway] Failed to show task-busy card: ", true));
}
void Dictation::show_llm_not_configured_notice() {
  spawn_detached(notice_task("llm-not-configured", std::nullopt, true,
                             "[RecordingGateway] Failed to show LLM notification: ", false));
}
void Dictation::show_asr_error_notice(std::string kind) {
  spawn_detached(notice_task(std::move(kind), std::nullopt, true,
                             "[RecordingGateway] Failed to show ASR error notification: ", false));
}

void Dictation::show_unsaved_record_notice(const std::string& reason, bool protected_record) {
  // The history refuses the record as a whole: the audio of a new record was
  // written before the store refused it and stays without a record; a
  // protected record stays as it was written at the stop, audio included, and
  // can be retried from the history.
  std::string message =
      protected_record
          ? "Delivered, but its history record could not be completed; it keeps its audio for a retry. Reason: "
          : "Delivered, but not saved to the history; its audio stays in the recordings folder without a record. "
            "Reason: ";
  message += reason;
  (void)svc_.ui->position_overlay();
  spawn_detached(notice_task("agent-notify-error", std::move(message), true,
                             "[VoiceInput] Failed to show the history notice: ", true));
}

Task<std::string> Dictation::microphone_label() {
  const std::optional<std::string> device = s_->config_copy().audio_device;
  if (audio::is_system_choice(device)) co_return std::string(audio::kAutomaticDeviceLabel);
  auto job = [this, &device] { return svc_.audio->device_name(*device); };
  std::optional<std::string> name = co_await blocking(job);
  co_return name.value_or(*device);
}

void Dictation::show_no_speech_notification(std::optional<std::string> message, bool rebind) {
  auto self = shared_from_this();
  auto task = [](std::shared_ptr<Dictation> d, std::optional<std::string> msg, bool rebind_after) -> Task<void> {
    co_await d->notice_task("microphone-error", std::move(msg), true,
                            "[ASR] Failed to show no-speech notification: ", false);
    if (!rebind_after) co_return;
    d->s_->audio_thread->with([](std::shared_ptr<audio::AudioThread>& t) {
      if (t) (void)t->send(audio::cmd::ForceRebindIfIdle{"all_zero_session"});
    });
  };
  spawn_detached(task(std::move(self), std::move(message), rebind));
}

}  // namespace dovize::recording
