// The gates: the start request (checks, the claim of the recording, the
// session, the overlay), the stop request (debounce, the hand-over to
// processing) and the ESC cancel, with the tasks they start and the
// recording limit that stops a take after 5 minutes.
#include "recording/dictation.hpp"

#include "ai/common/warmup.hpp"
#include "ai/correction/request.hpp"
#include "asr/cloud/registry.hpp"
#include "config/provider_resolution.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "input/triggers.hpp"

namespace dovize::recording {

namespace {

using namespace std::chrono_literals;

// A start or stop request this soon after the last one of its kind is a
// bounce of the same press and is dropped.
constexpr std::chrono::milliseconds kRequestDebounce = 300ms;

// The result is unsigned, so it means nothing when `to` lies before `from`. The debounce checks
// therefore also require that the new instant is not earlier than the last one.
std::uint64_t since_ms(Instant from, Instant to) { return whole_ms(to - from); }

// The bound is exclusive: 299 ms is still a bounce, 300 ms is a new request.
bool within_debounce(std::uint64_t ms) { return ms < static_cast<std::uint64_t>(kRequestDebounce.count()); }

const char* flag_text(bool v) { return v ? "true" : "false"; }

}  // namespace

// Whether the selected recognition provider can be used; the id is copied
// into `provider`.
bool Dictation::recognition_ready(const config::AppConfig& c, std::string& provider) {
  // Filled in before readiness is known, so that on false the caller can still log the id and
  // choose the notice by it. An id found among the cloud providers is judged by its own ready
  // check with the current session token; any other id is treated as a local model.
  provider = c.asr.provider;
  if (const auto* info = asr::cloud::find_cloud_asr_info(provider)) return info->ready(c, s_->session_token->get());
  return svc_.recognition->local_model_ready(c);
}

// True means that the request was accepted, which for the second toggle tap means that the stop
// was. The audio is opened later in gateway_start_task, so a failure there is reported by events
// and not by this value. The device and credential checks come before the claim of is_recording,
// so their rejections have no flag to put back.
bool Dictation::request_start_recording(RecordingMode mode, TriggerSource source) {
  const Instant t0 = now();
  const auto src = input::to_string(source);
  auto total = [&] { return since_ms(t0, now()); };

  // A second tap of a toggle hotkey stops the recording it started.
  if (mode == RecordingMode::Toggle && s_->is_recording->load()) {
    // A take running in another mode is not stopped by a toggle tap; the request goes on to the
    // checks, where the claim of is_recording can turn it away.
    if (s_->recording_mode->get() == RecordingMode::Toggle) {
      log::info("[RecordingGateway] Toggle mode switch detected - stopping recording (source: {})", src);
      return request_stop(source);
    }
  }

  // A dropped request leaves the stored instant alone, so repeats cannot stretch the window. With
  // requests at 0, 200 and 350 ms, the second is dropped and the third passes, as it is 350 ms
  // after the first.
  const bool debounced = s_->last_start_attempt->with([&](std::optional<Instant>& last) {
    if (last) {
      const auto ms = since_ms(*last, t0);
      if (t0 >= *last && within_debounce(ms)) {
        log::warn("[RecordingGateway] Start request debounced - only {}ms since last attempt (source: {})", ms, src);
        return true;
      }
    }
    last = t0;
    return false;
  });
  if (debounced) return false;

  // A new take has to wait until the last one is through processing. The status is sent again with
  // the rejection, and the busy card appears only when the trigger of the running job is known and
  // is not an assistant one.
  if (s_->is_processing->load()) {
    log::warn("[RecordingGateway] Recording start rejected - previous transcription still processing (source: {})",
              src);
    svc_.ui->emit("recording-status-changed", "processing");
    auto processing = s_->processing_trigger_source->get();
    if (processing && !is_assistant_trigger(*processing)) notices_.show_task_busy_card();
    return false;
  }

  Instant step = now();
  log::info("[Timing] audio host: {}ms (total: {}ms)", since_ms(step, now()), total());
  step = now();
  // This copy serves the checks before the claim. Later steps take fresh copies and so see
  // settings changed in the meantime.
  const auto settings = s_->config_copy();
  log::info("[Timing] config.lock().clone: {}ms (total: {}ms)", since_ms(step, now()), total());

  step = now();
  // Only labels the timing line: no device set gives "auto", the value "system" gives "system",
  // and any other gives "fixed". The check below does not depend on it.
  const char* path = !settings.audio_device ? "auto" : *settings.audio_device == "system" ? "system" : "fixed";
  const Result<bool> has_device = svc_.audio->has_default_input_device();
  log::info("[Timing] device check (path={}): {}ms (total: {}ms)", path, since_ms(step, now()), total());
  if (!has_device) {
    // No answer about the devices is no answer from the sound server, not a
    // missing microphone: the notice says so, with the server's reason.
    log::error("[RecordingGateway] The sound server did not answer, rejecting recording start: {}", has_device.error());
    svc_.ui->emit("recording-error", has_device.error());
    (void)svc_.ui->position_overlay();
    spawn_detached(notices_.notice_task("sound-server-error", has_device.error(), true,
                                        "[RecordingGateway] Failed to show sound server notification: ", false));
    svc_.ui->emit("recording-status-changed", "idle");
    return false;
  }
  if (!*has_device) {
    log::error("[RecordingGateway] No audio input device available, rejecting recording start");
    svc_.ui->emit("recording-error", "未检测到音频输入设备，请检查麦克风连接");
    (void)svc_.ui->position_overlay();
    notices_.show_device_error_notice(false);
    svc_.ui->emit("recording-status-changed", "idle");
    return false;
  }

  std::string provider;
  if (!recognition_ready(settings, provider)) {
    log::error("[RecordingGateway] ASR credentials missing for {}, rejecting recording start", provider);
    (void)svc_.ui->position_overlay();
    notices_.show_asr_error_notice(asr::cloud::needs_sign_in(provider) ? "member-login-required"
                                                                       : "asr-not-configured");
    svc_.ui->emit("recording-status-changed", "idle");
    return false;
  }

  // The exchange makes the claim exclusive: of two starts that both passed the checks, one turns
  // false into true and the other finds true and leaves. From here on, a rejection must store
  // false again, or later starts would be refused as already recording.
  bool expected = false;
  if (!s_->is_recording->compare_exchange_strong(expected, true)) {
    log::warn("[RecordingGateway] Recording start rejected - already recording (source: {})", src);
    return false;
  }
  log::info("[Timing] prechecks (device+creds+CAS) done: {}ms", total());

  {
    const auto live = s_->config_copy();
    const auto trigger = s_->last_trigger_source->get();
    // An assistant take needs a language model, so its provider id must be set, not blank, not
    // "none" and usable under the current settings. Other triggers skip this check.
    if (is_assistant_trigger(trigger)) {
      std::optional<std::string> assistant;
      if (live.ai && live.ai->input_assistant && live.ai->input_assistant->provider) {
        const auto& id = *live.ai->input_assistant->provider;
        if (!unicode::is_blank(id) && id != "none" && config::is_provider_usable(live, id)) assistant = id;
      }
      if (!assistant) {
        log::warn("[RecordingGateway] Assistant mode but no LLM configured, rejecting");
        (void)svc_.ui->position_overlay();
        notices_.show_llm_not_configured_notice();
        s_->is_recording->store(false);
        svc_.ui->emit("recording-status-changed", "idle");
        return false;
      }
    }
  }

  // Read before the overlay is placed and raised, and kept in the session so that request_stop can
  // pass it on to processing.
  auto focus = svc_.ui->capture_focus_info();
  assistant_.prefetch_recording_start_screenshot(s_->last_trigger_source->get(), focus);

  auto session = std::make_shared<DictationSession>();
  session->session_id = new_session_id();
  // The zero point of the take: the Started event has offset 0, and the Stopped event later
  // carries the milliseconds since this instant.
  session->started_at = now();
  session->mode = mode;
  session->started_by = source;
  session->focus = focus;
  session->events.push_back({session->started_at, 0, SessionEventKind::Started, source});
  s_->current_session->set(session);
  s_->recording_mode->set(mode);
  log::info("[RecordingGateway] Recording started - session_id: {}, source: {}, mode: {}, asr: {}", session->session_id,
            src, input::to_string(mode), s_->config_copy().asr.provider);

  start_warmups();

  svc_.ui->emit("recording-mode-changed", std::string(mode_event_text(mode)));
  {
    const auto live = s_->config_copy();
    Json payload;
    payload["aiEnabled"] = config::is_correction_active(live);
    payload["function"] = std::string(session_function(live.hotkey, mode));
    svc_.ui->emit("active-function-changed", payload);
  }
  log::info("[Timing] session created, pre-overlay: {}ms", total());

  step = now();
  // Window trouble from here to the status event is at most logged; the take goes on without a
  // well-placed overlay.
  if (svc_.ui->window_exists("notification")) svc_.ui->hide_notification();
  if (auto st = svc_.ui->position_overlay(); !st)
    log::warn("[RecordingGateway] Failed to position overlay early: {}", st.error());
  log::info("[Timing] position_overlay: {}ms (total: {}ms)", since_ms(step, now()), total());
  if (svc_.ui->window_exists("overlay")) {
    if (auto st = svc_.ui->set_overlay_cursor_events(mode == RecordingMode::PressHold); !st)
      log::error("[RecordingGateway] Failed to set mouse events: {}", st.error());
    svc_.ui->raise_overlay_topmost();
  }
  svc_.ui->emit("recording-status-changed", "recording");
  log::info("[Timing] request_start_recording total sync: {}ms", total());

  // Opening the audio is left to a detached task, so the caller gets its answer without waiting
  // for the devices.
  spawn_detached(gateway_start_task());
  return true;
}

// The strings are taken by value so that they live in the coroutine's frame; the task is detached
// and outlasts the locals of start_warmups.
Task<void> AiWarmups::ai_connection(std::string provider, std::string endpoint) {
  co_await ai::warmup_ai_connection(std::move(provider), std::move(endpoint));
}

// The member sign-in is warmed up before the correction check, so it happens even with correction
// off. The connection warm-up needs active correction, a selected provider and an endpoint that is
// not blank, and it leaves out the member provider.
void Dictation::start_warmups() {
  const auto settings = s_->config_copy();
  if (ai::is_member_provider_selected(settings)) svc_.warmups->member_auth(s_->session_token->get());
  if (!config::is_correction_active(settings)) return;
  const auto provider = config::selected_correction_provider(settings);
  const auto endpoint = config::provider_endpoint_table(settings, svc_.service_api_base);
  if (!provider || !endpoint || unicode::is_blank(*endpoint) || *provider == "dovize_member") return;
  spawn_detached(svc_.warmups->ai_connection(*provider, *endpoint));
}

// Runs the start flow and arms the limit on success; on failure it takes everything back to idle.
// The task is detached, so `self` keeps the object alive across the waits.
Task<void> Dictation::gateway_start_task() {
  auto self = shared_from_this();
  auto st = co_await start_recording_flow(false);
  if (st) {
    arm_recording_limit();
    co_return;
  }
  const std::string e = st.error();
  log::error("[RecordingGateway] Failed to start recording: {}", e);
  // Read before the flags are cleared, because the cleanup needs it to choose between stopping a
  // stream and stopping a plain recording.
  const bool streaming = s_->is_streaming_asr->load();
  s_->is_recording->store(false);
  s_->is_processing->store(false);
  s_->is_streaming_asr->store(false);
  s_->recording_mode->set(RecordingMode::None);
  // Awaited through blocking, so the audio thread is stopped and the Bluetooth release done before
  // the session slots are reset. An empty thread slot is accepted, as the start may fail before
  // there is one.
  auto job = [this, streaming] {
    s_->audio_thread->with([&](std::shared_ptr<audio::AudioThread>& t) {
      if (!t) return;
      if (streaming)
        (void)t->stop_streaming();
      else
        (void)t->stop();
    });
    cx_.release_bluetooth_audio_thread();
  };
  co_await blocking(job);
  // take empties the slot, so this stop cannot be sent a second time from it. The recognition
  // session is told to stop before its task is dealt with.
  if (auto tx = s_->stop_tx->take()) (void)tx->send("error_cleanup");
  // If the flow got as far as a recognition task, the pending records are closed first and the
  // task is aborted after that.
  if (auto task = s_->asr_task->take()) {
    co_await finalize_pending_assistant_record("ZI Vavev was interrupted. Please try again", sides_.effects);
    (void)co_await records_.finalize_failed_or_empty_record(std::nullopt, std::nullopt, std::nullopt);
    task->abort();
  }
  svc_.audio->restore_mute();
  cx_.reset_session_slots();
  s_->current_session->set(nullptr);
  (void)svc_.ui->position_overlay();
  notices_.show_device_error_notice(true);
  svc_.ui->emit("recording-error", "Failed to start recording: " + e);
  svc_.ui->park_overlay();
  svc_.ui->emit("recording-status-changed", "idle");
}

// An older timer must go before the new one is set, or it would cut the new take short. With takes
// started at 0 s and 20 s, the first timer would fire at 300 s, only 280 s into the second take.
void Dictation::arm_recording_limit() {
  s_->recording_started_at->set(now());
  if (auto old = s_->recording_limit_handle->take()) old->abort();
  s_->recording_limit_handle->set(rt_->spawn(recording_limit_task()));
}

// The wait begins once the start flow has succeeded, not at the key press. The take may have ended
// during it, so the flag is read again before the limit is announced, and the announcement goes
// out ahead of the stop's own "processing" status.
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

// Ends the running take and hands it to processing. True means that this very call ended it; the
// result of the transcription comes later from stop_recording_task.
bool Dictation::request_stop(TriggerSource source) {
  const Instant t = now();
  const auto src = input::to_string(source);
  const bool debounced = s_->last_stop_attempt->with([&](std::optional<Instant>& last) {
    if (last && t >= *last) {
      const auto ms = since_ms(*last, t);
      if (within_debounce(ms)) {
        log::warn("[RecordingGateway] Stop request debounced - only {}ms since last attempt (source: {})", ms, src);
        return true;
      }
    }
    // Stored before it is known whether anything is recording, so a stop rejected below still
    // opens a new debounce window.
    last = t;
    return false;
  });
  if (debounced) return false;

  // The counterpart of the start's claim: a key release, the limit and a button may ask at the
  // same time, but only one finds true, so a take is processed once.
  bool expected = true;
  if (!s_->is_recording->compare_exchange_strong(expected, false)) {
    log::warn("[RecordingGateway] Recording stop rejected - not recording (source: {})", src);
    return false;
  }
  // Lets a new start through without measuring it against the take that just ended. After a take
  // of 200 ms, a start 250 ms after the first press would otherwise count as a bounce.
  s_->last_start_attempt->set(std::nullopt);
  // Taking the session empties the slot for the next take. An empty slot does not block the stop:
  // the events and the focus are skipped and session_ms stays unset.
  auto session = s_->current_session->take();
  if (session) {
    s_->session_focus->set(session->focus);
    const auto since = since_ms(session->started_at, now());
    session->events.push_back({now(), since, SessionEventKind::Stopped, source});
    log::info("[RecordingGateway] [{}] Recording stopped - source: {}, duration: {}ms, started_by: {}",
              session->session_id, src, since, input::to_string(session->started_by));
    log::debug("[RecordingGateway] [{}] Event sequence: {} events", session->session_id, session->events.size());
    if (session->started_by != source)
      log::warn("[RecordingGateway] [{}] Stop source ({}) differs from start source ({})", session->session_id, src,
                input::to_string(session->started_by));
  }
  // Stops from a button or the limit do not pass through the hook, so its state and the mouse
  // state are reset here for the next press.
  if (source != TriggerSource::Hook) {
    input::reset_hook_state();
    log::debug("[RecordingGateway] HOOK_STATE reset after stop (source: {})", src);
    input::reset_mouse_state();
  } else {
    log::debug("[RecordingGateway] Skipping state reset for Hook source - hook thread already cleaned up");
  }
  // The trigger moves from the slot for the next take to the one for processing. Clearing the
  // first keeps it from leaking into a later start, and request_start_recording reads the second
  // to decide on the busy card.
  std::string trigger = s_->last_trigger_source->get();
  s_->last_trigger_source->set(std::string());
  std::optional<std::uint64_t> session_ms;
  if (session) session_ms = since_ms(session->started_at, now());
  const bool streaming = s_->is_streaming_asr->load();
  // Set before the event and the task, so a start that arrives after this point is turned away
  // until processing is over.
  s_->is_processing->store(true);
  s_->processing_trigger_source->set(trigger);
  svc_.ui->emit("recording-status-changed", "processing");
  spawn_detached(
      stop_recording_task(session_ms, std::move(trigger), streaming, TakeRecords::Keeping(cx_.take_records)));
  return true;
}

// `keeping` is not touched in the body; as a parameter it lives as long as the coroutine's frame
// and so covers the whole stop flow.
Task<void> Dictation::stop_recording_task(std::optional<std::uint64_t> session_ms, std::string trigger_source,
                                          bool streaming, TakeRecords::Keeping keeping) {
  auto self = shared_from_this();
  auto st = co_await stop_recording_internal(session_ms, std::move(trigger_source), streaming);
  if (st) co_return;
  log::error("[RecordingGateway] stop_recording_internal failed: {}", st.error());
  // Every exit of the stop flow puts the output's mute back, the failed
  // batch stop too.
  svc_.audio->restore_mute();
  // By now a new take may be recording or a cancel may be pending. The flags and the overlay then
  // belong to that one, and resetting them here would show idle in the middle of it.
  if (s_->is_recording->load() || s_->pending_cancel->get()) co_return;
  s_->is_processing->store(false);
  cx_.clear_processing_audio();
  s_->is_streaming_asr->store(false);
  s_->recording_mode->set(RecordingMode::None);
  svc_.ui->emit("recording-status-changed", "idle");
  svc_.ui->park_overlay();
}

// Has no return value, so a rejected stop is seen only in the log.
void Dictation::stop_recording_via_gateway() {
  if (request_stop(TriggerSource::UI))
    log::info("[stop_recording] Stop request accepted via gateway");
  else
    log::warn("[stop_recording] Not recording or debounced");
}

void Dictation::finish_recording() {
  log::info("[finish_recording] User manually finished recording via UI button");
  if (request_stop(TriggerSource::UI))
    log::info("[finish_recording] Stop request accepted, transcription will proceed");
  else
    log::warn("[finish_recording] Stop request rejected (not recording or debounced)");
}

bool Dictation::request_esc_cancel() {
  // An unset option counts as enabled; only an explicit false turns the ESC cancel off.
  if (s_->config_copy().hotkey.esc_cancel_enabled == std::optional<bool>(false)) return false;
  // Each flag is read once, so the decision and the log line agree. One that is set is enough,
  // since a take can be cancelled while it records, streams or is being processed.
  const bool r = s_->is_recording->load();
  const bool p = s_->is_processing->load();
  const bool st = s_->is_streaming_asr->load();
  if (!r && !p && !st) return false;
  log::info("[RecordingGateway] ESC cancel requested (recording={}, processing={}, streaming={})", flag_text(r),
            flag_text(p), flag_text(st));
  // The agent run is cancelled at once, the recording in a detached task, so true means that the
  // cancel has begun and not that it is complete.
  assistant_.cancel_agent_run("esc_recording_cancel");
  // The cancel never fails, so the ESC task has no failure to log.
  spawn_detached(cancel_recording());
  return true;
}

// A start for callers that need the outcome: it blocks the calling thread until the flow ends. It
// skips the gateway's debounce and checks and sets the flag with a plain store, so the caller must
// have seen that nothing is recording, as command_toggle does.
Status Dictation::command_start(bool test_mode) {
  s_->is_recording->store(true);
  auto handle = rt_->spawn([self = shared_from_this(), test_mode]() -> Task<Status> {
    auto st = co_await self->start_recording_flow(test_mode);
    if (st) self->arm_recording_limit();
    co_return st;
  });
  auto r = handle.join(std::chrono::hours(1));
  // Three outcomes become one status: no answer within the hour gives "start timed out", a task
  // that broke off gives its error, and otherwise the flow's own status is passed on. Whatever the
  // failure, the flag is put back.
  Status st = r ? (*r ? std::move(**r) : Status(err(r->error()))) : Status(err("start timed out"));
  if (!st) s_->is_recording->store(false);
  return st;
}

// The stop branch reports success even when the gateway rejects the stop, for example as a bounce;
// only a failed start comes back as an error.
Status Dictation::command_toggle(bool test_mode) {
  if (!s_->is_recording->load()) return command_start(test_mode);
  stop_recording_via_gateway();
  return {};
}

}  // namespace dovize::recording
