// The session's tasks besides the flows: the streaming recognition task, the
// recording limit and processing timeout, the notices, and the small state
// helpers they share.
#include "recording/dictation.hpp"

#include "agent/tool_context.hpp"

#include "audio/audio_devices.hpp"
#include "core/log.hpp"

namespace dovize::recording {

namespace {
// Goes out as the payload of "asr-error" and is also the stored reason. The record's text holds
// the same words after ensure_transcription_failed_prefix.
constexpr const char* kTimeoutText = "Transcription timed out. The recording was saved for retry";
constexpr const char* kAssistantTimeoutText = "ZI Vavev timed out. Please try again";
}  // namespace

// The initialisers read `svc_` and not the parameter, which has been moved from by then. Members
// are initialised in the order of their declaration, so `svc_` has to stay declared before the
// members built from it.
Dictation::Dictation(SessionServices services)
    : svc_(std::move(services)),
      s_(svc_.state),
      clock_(svc_.clock ? svc_.clock : &SystemClock::instance()),
      rt_(std::make_unique<Runtime>(svc_.task_threads)),
      blocking_(svc_.blocking_threads),
      screenshot_prefetch_(std::make_shared<agent::ScreenCaptureSlot>()) {}

DictationSides make_dictation_hooks(const std::shared_ptr<Dictation>& d);

// The hooks need a shared pointer to the finished object, which a constructor cannot give. So
// `sides_` is filled here, after construction and before a caller can start a task.
std::shared_ptr<Dictation> Dictation::create(SessionServices services) {
  auto d = std::shared_ptr<Dictation>(new Dictation(std::move(services)));
  d->sides_ = make_dictation_hooks(d);
  return d;
}

// Tasks hand work to the blocking pool, so the runtime is shut down first, with two seconds given
// to it, and the pool is joined after that.
Dictation::~Dictation() {
  rt_->shutdown(std::chrono::seconds(2));
  blocking_.join();
}

// The handle is dropped, so no slot can abort the task later; it runs to its own end.
void Dictation::spawn_detached(Task<void> task) { (void)rt_->spawn(std::move(task)); }

// Polls every 5 ms. The check after the loop catches a task that ended during the last sleep, and
// makes a limit of 0 a single test. With 12 ms the tests fall at about 0, 5, 10 and 15 ms, so the
// wait may overrun by one sleep.
bool Dictation::wait_idle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (rt_->live_tasks() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return rt_->live_tasks() == 0;
}

// `take` empties each slot before the abort, so a handle is aborted from here once at most. The
// recognition task and the protected record are left alone.
void Dictation::reset_session_slots() {
  if (auto t = s_->recording_limit_handle->take()) t->abort();
  if (auto t = s_->processing_timeout->take()) t->abort();
  s_->recording_started_at->set(std::nullopt);
}

void Dictation::clear_processing_audio() {
  // Swapping with an empty temporary gives the buffer's memory back, where a clear would keep its
  // capacity.
  s_->audio_tap->with([](Samples& tap) { Samples().swap(tap); });
  s_->processing_trigger_source->set(std::nullopt);
}

// The earlier timeout is aborted before the new one is spawned, so `seconds` counts from this call
// and time already waited is forgotten.
void Dictation::rearm_processing_timeout(std::uint64_t seconds) {
  if (auto t = s_->processing_timeout->take()) t->abort();
  auto task = rt_->spawn(processing_timeout_task(seconds));
  s_->processing_timeout->set(std::move(task));
}

bool Dictation::idle_owned() const { return !s_->is_recording->load() && !s_->pending_cancel->get(); }

// Without a main window the event is dropped, not queued. Nothing is awaited here; the co_return
// only makes this a task like its siblings.
Task<void> Dictation::emit_if_main(const std::string& event, const Json& payload) {
  if (svc_.ui->window_exists("main")) svc_.ui->emit(event, payload);
  co_return;
}

// Waits for the streaming session, turns its result or failure into a RecognitionEnd and has that
// settled. It then clears the session state, but only as far as a newer recording has not taken it
// over.
Task<void> Dictation::streaming_asr_task(std::string provider,
                                         Task<std::variant<StreamingResult, StreamingFailure>> session,
                                         std::shared_ptr<std::atomic<bool>> cancelled) {
  auto self = shared_from_this();
  // Read before the first wait: a new recording may start while the session runs, and the checks
  // at the end compare against this number.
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
    // Logged before the result is taken apart, since the text, samples and trigger source are
    // moved out below.
    log::debug("[Streaming ASR] Got transcription: {} chars, trigger_source: {}, audio: {} samples",
               result->text.size(), result->trigger_source, result->samples.size());
    const Instant t = now();
    const auto measured = std::chrono::milliseconds(result->final_wait_ms);
    // Dates the recognition back to where the final wait began: at 10,000 ms with a wait of 800 ms
    // it started at 9,200. A wait longer than the clock's whole reading would go below its epoch,
    // so `t` itself is used then.
    const Instant started = t.time_since_epoch() >= measured ? t - measured : t;
    RecognitionEnd ended =
        StreamingText{std::move(result->text), std::move(result->samples), started, std::move(result->extras)};
    co_await settle_recognition_outcome(std::move(ended), std::move(result->trigger_source), sides_.effects);
  } else {
    RecognitionEnd ended = std::move(std::get<StreamingFailure>(outcome));
    // A failure brings no trigger source, so an empty one is passed on.
    std::string no_trigger;
    co_await settle_recognition_outcome(std::move(ended), std::move(no_trigger), sides_.effects);
  }
  // An assistant take whose request was not recognised keeps no record.
  co_await drop_untold_assistant_records(take);
  // Settling can outlast the take. The flags, mode and audio are shared by all takes, so a late
  // cleanup would wipe those of a recording already running.
  if (owns_session(take)) {
    s_->is_processing->store(false);
    s_->is_streaming_asr->store(false);
    s_->recording_mode->set(RecordingMode::None);
    clear_processing_audio();
  } else {
    log::info("[IdleGuard] New recording active, skipping stale streaming ASR cleanup");
  }
  // The timeout slot is judged by the take number alone: once a newer take has begun, the handle
  // in it may be that take's and must stay.
  if (current_take() == take)
    if (auto t = s_->processing_timeout->take()) t->abort();
}

Task<void> Dictation::recording_limit_task() {
  co_await svc_.timers->sleep(std::chrono::seconds(300));
  // A recording that ended during the wait leaves nothing to stop.
  if (!s_->is_recording->load()) co_return;
  log::info("[Timeout] 5 minutes reached, auto-stopping recording");
  // Sent before the stop is requested, so the windows hear of the limit even when the request is
  // rejected.
  svc_.ui->emit("recording-limit-reached", nullptr);
  // The stop aborts this task's handle, which only matters at a later wait.
  if (request_stop(TriggerSource::Timeout))
    log::info("[Timeout] Stop request accepted");
  else
    log::warn("[Timeout] Stop request rejected (not recording)");
}

// Ends a take whose processing hangs. The pending assistant record and the protected record are
// settled as errors; without a protected record the tapped audio is saved as a new error record.
// Only then is the state reset, because that reset discards the audio.
Task<void> Dictation::processing_timeout_task(std::uint64_t seconds) {
  co_await svc_.timers->sleep(std::chrono::seconds(seconds));
  if (!s_->is_processing->load()) co_return;
  auto self = shared_from_this();
  // From here the timeout runs to its end: its handle leaves the slot, so a
  // stop or a new arming no longer aborts it.
  (void)s_->processing_timeout->take();
  log::error("[ProcessingTimeout] Timed out after {}s, force-resetting to idle", seconds);
  bool assistant = false;
  // Taking the id out of its slot keeps another ending from finalising the same record after this
  // one.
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
    // Names the provider and model of the settings as they stand now, at the timeout.
    auto [provider, model] = svc_.recognition->active_asr_model_name(s_->config_copy());
    // An assistant take that timed out before its request was recognised
    // keeps no record.
    co_await drop_untold_assistant_records(current_take());
    if (auto id = s_->protected_record_id->take()) {
      // The text carries the failure prefix, while `error_message` below keeps the bare reason.
      FinalizeRequest req{*id, ensure_transcription_failed_prefix(kTimeoutText), "error"};
      req.error_message = kTimeoutText;
      req.asr_provider = provider;
      req.asr_model = model;
      auto finalize_protected = [this, req] { return svc_.history->finalize_voice_input_record(req); };
      auto r = co_await blocking(finalize_protected);
      if (!r)
        log::warn("[VoiceInput] Failed to finalize protected voice input record {} as error: {}", *id, r.error());
      else if (*r)
        co_await tell_settled(*id, **r);
    } else {
      const auto trigger = s_->processing_trigger_source->get().value_or("");
      auto samples = s_->audio_tap->get();
      // Assistant audio is not saved as a dictation, and an empty tap leaves nothing to retry. An
      // unset trigger reads as "" here.
      if (!is_assistant_trigger(trigger) && !samples.empty()) {
        auto focus = s_->session_focus->get();
        // `samples` may be captured by reference, as this coroutine's frame holds it until the
        // blocking call has returned.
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
    // Only the processing flag is dropped here; the streaming flag, mode, audio and overlay stay
    // as the new recording set them.
    s_->is_processing->store(false);
  }
  svc_.ui->emit("asr-error", assistant ? kAssistantTimeoutText : kTimeoutText);
}

// Shows the notice on the blocking pool and parks the overlay after that call has returned. An
// empty `failure_line` keeps a failure out of the log.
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
  // Checked after the wait, because a recording started meanwhile needs the overlay where it is.
  if (park && !s_->is_recording->load()) svc_.ui->park_overlay();
}

void Dictation::show_device_error_notice(bool keep_overlay) {
  spawn_detached(notice_task("device-error", std::nullopt, !keep_overlay,
                             "[RecordingGateway] Failed to show device error notification: ", false));
}
// Does not park the overlay, unlike the notices below.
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
  spawn_detached(notice_task("agent-notify-error", std::move(message), true,
                             "[VoiceInput] Failed to show the history notice: ", true));
}

// A system choice is answered without asking the device. Otherwise the name is looked up on the
// blocking pool, and the configured device value stands in when no name is found. The dereferences
// rely on is_system_choice being true for an unset device.
Task<std::string> Dictation::microphone_label() {
  const std::optional<std::string> device = s_->config_copy().audio_device;
  if (audio::is_system_choice(device)) co_return std::string(audio::kAutomaticDeviceLabel);
  auto job = [this, &device] { return svc_.audio->device_name(*device); };
  std::optional<std::string> name = co_await blocking(job);
  co_return name.value_or(*device);
}

void Dictation::show_no_speech_notification(std::optional<std::string> message, bool rebind) {
  auto self = shared_from_this();
  // The lambda captures nothing and gets all it needs as parameters: these are copied into the
  // coroutine's frame, while captures would die with the lambda object when this function returns.
  auto task = [](std::shared_ptr<Dictation> d, std::optional<std::string> msg, bool rebind_after) -> Task<void> {
    co_await d->notice_task("microphone-error", std::move(msg), true,
                            "[ASR] Failed to show no-speech notification: ", false);
    if (!rebind_after) co_return;
    // Reached only after the notice call has ended. The slot may hold no audio thread, and then
    // there is nothing to rebind.
    d->s_->audio_thread->with([](std::shared_ptr<audio::AudioThread>& t) {
      if (t) (void)t->send(audio::cmd::ForceRebindIfIdle{"all_zero_session"});
    });
  };
  spawn_detached(task(std::move(self), std::move(message), rebind));
}

}  // namespace dovize::recording
