// The start flow (capture thread, streaming or batch capture, the live
// session opened) and the stop flow (streaming stop, batch stop with the
// short-recording discard, the take's record, the processing timeout and the
// batch recognition task).
#include "recording/dictation.hpp"

#include "audio/audio_utils.hpp"
#include "core/log.hpp"
#include "asr/front/streaming.hpp"

namespace dovize::recording {

namespace {

// Absent and "system" both mean the default input device.
bool same_device(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // No choice against "system" is true, and "system" against a named device is false. Two named
  // devices are compared by name, and only then are the optionals read.
  if (audio::is_system_choice(a) && audio::is_system_choice(b)) return true;
  if (audio::is_system_choice(a) || audio::is_system_choice(b)) return false;
  return *a == *b;
}

// The stop signal of a streaming session that notes a cancel for the
// session's task before the recogniser sees it.
class CancelNotingStop final : public StopSender {
 public:
  CancelNotingStop(std::shared_ptr<StopSender> inner, std::shared_ptr<std::atomic<bool>> cancelled)
      : inner_(std::move(inner)), cancelled_(std::move(cancelled)) {}
  bool send(std::string text) override {
    // Other text, such as a trigger source, passes through without raising the flag. The flag goes
    // up before the send, so it is already set when the recogniser reacts to the cancel.
    if (text == "cancel") cancelled_->store(true);
    return inner_->send(std::move(text));
  }

 private:
  std::shared_ptr<StopSender> inner_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// What a take's record at its stop carries besides its audio, and the road
// it came by (for the log).
struct TakeAtStop {
  TakeKind kind = TakeKind::dictation;
  std::optional<std::string> provider, model;
  std::optional<FocusInfo> focus;
  bool streaming = false;
};

TakeAtStop take_at_stop(const SessionServices& svc, const std::string& trigger_source, bool streaming) {
  TakeAtStop take;
  take.kind = is_assistant_trigger(trigger_source) ? TakeKind::assistant : TakeKind::dictation;
  std::tie(take.provider, take.model) = svc.recognition->active_asr_model_name(svc.state->config_copy());
  take.focus = svc.state->session_focus->get();
  // The focus slot comes first and the session's own focus is the fallback; with neither, the
  // record goes without a focus.
  if (!take.focus)
    if (auto session = svc.state->current_session->get()) take.focus = session->focus;
  take.streaming = streaming;
  return take;
}

// Writes a take's record at its stop (on the blocking pool); none when it
// could not be written (logged).
std::optional<Record> write_take_record(SessionHistory& history, const Samples& samples, const TakeAtStop& take) {
  const std::string_view road = take.streaming ? "streaming " : "";
  auto wav = audio::samples_to_wav(samples, kSampleRate);
  if (!wav) {
    log::error("[VoiceInput] Failed to convert {}protected recording to WAV: {}", road, wav.error());
    return std::nullopt;
  }
  auto rec = history.create_take_record(take.kind, *wav, take.provider, take.model, take.focus);
  if (!rec) {
    log::error("[VoiceInput] Failed to create {}protected processing record: {}", road, rec.error());
    return std::nullopt;
  }
  return std::move(*rec);
}

}  // namespace

// Brings a take to a running capture: it settles the take before, closes a pending undo, starts or
// rebuilds the capture thread and, for a streaming provider, opens the live session. The order
// matters, as the earlier take's audio and records are read from slots that are cleared
// afterwards.
Task<Status> Dictation::start_recording_flow(bool test_mode) {
  auto self = shared_from_this();
  // The take number moves on first, so that late tasks of the earlier take can see that the
  // session is no longer theirs.
  cx_.begin_take();
  log::debug("Starting recording (test mode: {})", test_mode ? "true" : "false");
  const Instant t0 = now();
  auto total = [&] { return whole_ms(now() - t0); };
  s_->session_focus->set(std::nullopt);

  if (auto old = s_->asr_task->take()) {
    co_await finalize_pending_assistant_record("ZI Vavev was interrupted. Please try again", sides_.effects);
    // begin_take has already counted up: when the new take is 8, the records to drop are those of
    // take 7.
    co_await records_.drop_untold_assistant_records(current_take() - 1);
    // The aborted session is a plain dictation: its audio is kept in a
    // record finalised as empty, for a retry (the one written at its stop,
    // else a new one).
    const auto trigger = s_->processing_trigger_source->get();
    // With a protected record the audio is stored already, and the record only has to be told of.
    // Without one, a new record is made if the trigger is known and not an assistant's and the tap
    // holds samples.
    const auto kept = s_->protected_record_id->get();
    if (kept) co_await records_.tell_untold(*kept);
    if (!kept && trigger && !is_assistant_trigger(*trigger)) {
      auto samples = s_->audio_tap->get();
      if (!samples.empty()) {
        auto settings = s_->config_copy();
        auto [provider, model] = svc_.recognition->active_asr_model_name(settings);
        auto wav = audio::samples_to_wav(samples, kSampleRate);
        if (wav) {
          auto focus = s_->session_focus->get();
          auto create_processing_record = [this, w = std::move(*wav), provider, model, focus] {
            return svc_.history->create_voice_input_processing_record(w, provider, model, focus);
          };
          auto rec = co_await blocking(create_processing_record);
          if (rec) {
            s_->protected_record_id->set(record_id(*rec));
            svc_.ui->emit("transcription-added", *rec);
          }
        }
      }
    }
    (void)co_await records_.finalize_failed_or_empty_record(std::nullopt, std::nullopt, std::nullopt);
    old->abort();
    log::info("Aborted previous ASR task before starting new recording");
    s_->is_processing->store(false);
    s_->is_streaming_asr->store(false);
  }
  if (auto expiry = s_->undo_expiry_task->take()) expiry->abort();
  // The undo window of a cancelled dictation closes with the new start,
  // which first keeps the cancelled audio as a "cancelled" record.
  if (auto snapshot = s_->pending_cancel->take()) co_await cancel_.finalize_cancelled_undo_record(std::move(snapshot));
  // Cleared only here, after the aborted take's tap has been read and the undo snapshot has been
  // settled.
  cx_.clear_processing_audio();

  const auto settings = s_->config_copy();
  const auto wanted = settings.audio_device;
  const bool streaming = !test_mode && svc_.recognition->provider_streams(settings, s_->session_token->get());
  const std::string provider = settings.asr.provider;

  // The capture thread's lock is held across its replies, on the blocking pool.
  auto start_capture = [this, wanted, streaming, &total]() -> Status {
    const Instant lock_at = now();
    return s_->audio_thread->with([&](std::shared_ptr<audio::AudioThread>& thread) -> Status {
      log::info("[Timing] audio_thread.lock(): {}ms (total: {}ms)", whole_ms(now() - lock_at), total());
      if (thread) {
        // A living thread is reused, and switched only when the device differs or it needs a
        // rebind. An ended one is dropped so that the next block builds a new one. A switch that
        // cannot be sent ends the start with its error.
        if (!thread->has_ended()) {
          const auto current = thread->requested_device();
          if (!same_device(current, wanted) || thread->needs_rebind()) {
            log::debug("[Recording] Switching AudioThread device: {} -> {}", audio::debug_form(current),
                       audio::debug_form(wanted));
            if (auto st = thread->send(audio::cmd::SwitchDevice{wanted}); !st) return st;
          }
        } else {
          log::warn("[Recording] AudioThread dead, clearing for recreation");
          thread.reset();
        }
      }
      if (!thread) {
        log::debug("[Recording] Creating new AudioThread with device: {}", audio::debug_form(wanted));
        DOVIZE_TRY_ASSIGN(auto created, svc_.audio->create_thread(wanted));
        thread = std::move(created);
      }
      const Instant start_at = now();
      Status st = streaming ? thread->start_streaming() : thread->start_recording();
      log::info("[Timing] at.start_streaming/recording: {}ms (total: {}ms)", whole_ms(now() - start_at), total());
      if (!st) {
        // One recovery is tried, and only for an error text that contains "unresponsive": the
        // thread is replaced and started once more. Another error, or a failure of the second
        // start, goes back to the caller.
        if (st.error().find("unresponsive") == std::string::npos) return st;
        log::warn("[Recording] AudioThread unresponsive, recreating");
        thread.reset();
        DOVIZE_TRY_ASSIGN(auto created, svc_.audio->create_thread(wanted));
        thread = std::move(created);
        DOVIZE_TRY(streaming ? thread->start_streaming() : thread->start_recording());
        log::debug("[Recording] Recreated AudioThread and started recording");
      } else {
        log::debug("[Recording] Started in {} mode", streaming ? "streaming" : "batch");
      }
      return {};
    });
  };
  Status started = co_await blocking(start_capture);
  if (!started) co_return started;
  s_->is_streaming_asr->store(streaming);

  // Muting waits for a started capture, so the early return above has no mute to undo. An unset
  // option counts as off.
  if (settings.mute_while_recording.value_or(false)) {
    const Instant m = now();
    svc_.audio->apply_mute();
    log::info("[Timing] system_mute::apply_mute: {}ms (total: {}ms)", whole_ms(now() - m), total());
  }
  if (streaming && !test_mode) {
    auto prepared = co_await prepare_streaming(provider);
    if (!prepared) co_return prepared;
  }

  co_return Status{};
}

// Opens the live recognition on the running capture's channel and puts its two handles into slots:
// stop_tx for the stop and the cancel, asr_task for whoever has to abort it. The capture must have
// been started before; without a thread or a channel it fails before a session is opened.
Task<Status> Dictation::prepare_streaming(const std::string& provider) {
  std::shared_ptr<audio::LiveAudioChannel> chunks;
  s_->audio_thread->with([&](std::shared_ptr<audio::AudioThread>& t) {
    if (t) chunks = t->shared_state();
  });
  if (!chunks) co_return err("No active recording session");
  auto started =
      svc_.recognition->open_streaming(std::move(chunks), s_->config_copy(), s_->session_token->get(), s_->audio_tap);
  // One flag for two sides: the stop sender raises it, and the task that settles the live session
  // receives the same pointer, so a cancel noted by one is visible to the other.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  s_->stop_tx->set(std::make_shared<CancelNotingStop>(std::move(started.stop), cancelled));
  auto task = rt_->spawn(recognition_.settle_live_session(provider, std::move(started.session), std::move(cancelled)));
  s_->asr_task->set(std::move(task));
  log::debug("[Recording] Cloud ASR streaming task started");
  co_return Status{};
}

Task<void> Dictation::file_take_record(std::optional<Record> record, TakeKind kind, std::uint64_t audio_ms) {
  if (!record) co_return;
  if (kind == TakeKind::dictation) {
    // The id is set for a short dictation too, so the paths that finish the take find its record
    // even while it is untold.
    s_->protected_record_id->set(record_id(*record));
    if (audio_ms >= kProtectedRecordMs) {
      co_await emit_if_main("transcription-added", *record);
      co_return;
    }
  }
  // Reached by an assistant's take and by a dictation under the protected length. The take number
  // goes with the record, so that a later drop can be limited to one take.
  cx_.take_records.keep_untold(current_take(), kind, std::move(*record));
}

// Ends the capture and hands the take to recognition. Streaming sends the stop to the live
// session, while batch collects the samples and spawns process_audio_task. On both roads the
// record is written on the blocking pool before that handover, and a take that cannot go on
// returns the session to idle or gives back the error.
Task<Status> Dictation::stop_recording_internal(std::optional<std::uint64_t> session_ms, std::string trigger_source,
                                                bool streaming) {
  if (!trigger_source.empty()) log::debug("[stop_recording] Trigger source: {}", trigger_source);
  s_->is_recording->store(false);
  cx_.reset_session_slots();

  if (streaming) {
    log::debug("[stop_recording] Stopping streaming ASR mode");
    // The take is kept in the same job, before the stop goes out, so that
    // its record is there for whatever ends the live session and for a quit
    // that comes meanwhile.
    const TakeAtStop take = take_at_stop(svc_, trigger_source, true);
    auto tx = s_->stop_tx->take();
    std::optional<Record> kept;
    std::uint64_t kept_ms = 0;
    auto stop_streaming_capture = [this, &take, &kept, &kept_ms, keep = tx != nullptr] {
      s_->audio_thread->with([](std::shared_ptr<audio::AudioThread>& t) {
        if (!t) return;
        if (auto st = t->stop_streaming(); !st) log::error("[stop_recording] Failed to stop streaming: {}", st.error());
      });
      cx_.release_bluetooth_audio_thread();
      // Nothing is written without a stop sender, as no live session would settle the record, or
      // when a protected record exists, whose id a second one would replace.
      if (!keep || s_->protected_record_id->get()) return;
      const Samples tap = s_->audio_tap->get();
      kept_ms = samples_ms(tap.size());
      if (!tap.empty()) kept = write_take_record(*svc_.history, tap, take);
    };
    co_await blocking(stop_streaming_capture);
    co_await file_take_record(std::move(kept), take.kind, kept_ms);
    bool delivered = false;
    if (tx) {
      log::debug("[stop_recording] Sending stop signal with trigger_source to streaming ASR task");
      // The text is the trigger source, which CancelNotingStop passes on without noting a cancel.
      // A false answer, like a missing sender, leaves delivered false and leads to the recovery
      // below.
      delivered = tx->send(trigger_source);
    }
    if (!delivered) {
      // No live session ends this take: nothing keeps its record.
      (void)co_await records_.finalize_failed_or_empty_record(std::nullopt, std::nullopt, std::nullopt);
      co_await records_.drop_untold_assistant_records(current_take());
      log::warn("[stop_recording] Streaming stop signal failed or no stop_tx, forcing idle recovery");
      s_->is_processing->store(false);
      cx_.clear_processing_audio();
      s_->is_streaming_asr->store(false);
      s_->is_recording->store(false);
      s_->recording_mode->set(RecordingMode::None);
      svc_.ui->emit("recording-status-changed", "idle");
      svc_.ui->park_overlay();
      svc_.audio->restore_mute();
      co_return Status{};
    }
    s_->is_processing->store(true);
    s_->processing_trigger_source->set(trigger_source);
    svc_.ui->emit("recording-status-changed", "processing");
    const auto n = s_->audio_tap->with([](const Samples& t) { return t.size(); });
    const auto timeout = processing_timeout_secs(streaming_audio_secs(session_ms, n));
    timeout_.rearm(timeout);
    log::info("[Recording] Streaming processing timeout set to {}s for session {}ms / {} samples", timeout,
              session_ms ? "Some(" + std::to_string(*session_ms) + ")" : std::string("None"), n);
    svc_.audio->restore_mute();
    co_return Status{};
  }

  // Batch: the lock of the capture thread is held until the samples are in.
  // The take's record is written in the same job, so that a quit that
  // comes meanwhile finds the take kept.
  const TakeAtStop take = take_at_stop(svc_, trigger_source, false);
  std::optional<Record> kept;
  auto collect_samples = [this, &take, &kept, session_ms]() -> Result<Samples> {
    auto r = s_->audio_thread->with([](std::shared_ptr<audio::AudioThread>& t) -> Result<Samples> {
      if (!t) return Samples{};
      // The channel is fetched before the stop, because the samples are then received through it.
      // The wait is at most ten seconds, and an error leaves the job before a record is written.
      auto receiver = t->shared_state();
      DOVIZE_TRY(t->stop());
      if (!receiver) {
        log::warn("[stop_recording] No session receiver available");
        return Samples{};
      }
      auto got = receiver->receive(std::chrono::seconds(10));
      if (got.status != ChannelStatus::ok)
        return err(std::string("Failed to receive audio data: ") + (got.status == ChannelStatus::timeout
                                                                        ? "timed out waiting on receive operation"
                                                                        : "channel is empty and disconnected"));
      return std::move(got.value->samples);
    });
    if (!r) return r;
    cx_.release_bluetooth_audio_thread();
    // A take under the short limit is discarded further down, so it gets no record that would have
    // to be removed again.
    if (effective_ms(r->size(), session_ms) >= kShortRecordingMs) kept = write_take_record(*svc_.history, *r, take);
    return r;
  };
  auto collected = co_await blocking(collect_samples);
  if (!collected) co_return std::move(collected).take_error();
  svc_.audio->restore_mute();
  Samples samples = std::move(*collected);

  const auto effective = effective_ms(samples.size(), session_ms);
  if (effective < kShortRecordingMs) {
    log::info("[Recording] Discarding short recording: session={}ms, samples={}ms",
              session_ms ? std::to_string(*session_ms) : std::string("N/A"), samples_ms(samples.size()));
    s_->is_processing->store(false);
    cx_.clear_processing_audio();
    svc_.ui->emit("recording-status-changed", "idle");
    svc_.ui->park_overlay();
    co_return Status{};
  }
  s_->is_processing->store(true);
  // The tap is what a cancel during processing keeps for its undo. An assistant's take has no
  // undo, so its samples are not put there.
  if (take.kind == TakeKind::dictation) s_->audio_tap->set(samples);
  s_->processing_trigger_source->set(trigger_source);
  svc_.ui->emit("recording-status-changed", "processing");
  auto settings = s_->config_copy();
  co_await file_take_record(std::move(kept), take.kind, effective);
  // Whole seconds, rounded down: 9.8 seconds of samples give 9, and the timeout is worked out from
  // that.
  const std::uint64_t secs = samples.size() / kSampleRate;
  const auto timeout = processing_timeout_secs(secs);
  timeout_.rearm(timeout);
  log::info("[Recording] Processing timeout set to {}s for {}s audio", timeout, secs);
  // A task left in the slot is aborted before the new one takes its place, so that an older
  // recognition does not go on beside it.
  if (auto old = s_->asr_task->take()) old->abort();
  BatchRequest req{std::move(settings), std::move(samples), s_->session_dictionary->get(), trigger_source};
  s_->asr_task->set(rt_->spawn(process_audio_task(std::move(req))));
  co_return Status{};
}

// Runs the batch recognition and then cleans up only what still belongs to its take. The take
// number is noted before the recognition is awaited, since a new start in the meantime changes
// what current_take() returns.
Task<void> Dictation::process_audio_task(BatchRequest request) {
  auto self = shared_from_this();
  const auto take = current_take();
  auto st = co_await recognition_.recognise_and_settle(std::move(request));
  // An assistant take whose request was not recognised keeps no record.
  co_await records_.drop_untold_assistant_records(take);
  if (!st) {
    log::error("Failed to process audio: {}", st.error());
    (void)co_await records_.finalize_failed_or_empty_record(std::nullopt, std::nullopt, std::nullopt);
    // A recording that has started, or a cancel that can still be undone, owns the status by now,
    // so a late failure must not show idle over it.
    if (!s_->is_recording->load() && !s_->pending_cancel->get()) {
      s_->is_processing->store(false);
      timeout_.disarm();
      svc_.ui->emit("recording-status-changed", "idle");
      svc_.ui->park_overlay();
    }
  }
  // A take that started after this one's delivery owns the mode and the audio.
  if (current_take() != take) co_return;
  if (!s_->is_recording->load()) s_->recording_mode->set(RecordingMode::None);
  // The audio has one more condition than the mode: with no recording but a pending undo, the mode
  // is reset and the audio is left in place.
  if (!s_->is_recording->load() && !s_->pending_cancel->get()) cx_.clear_processing_audio();
}

}  // namespace dovize::recording
