#include "recording/recognition.hpp"

#include <algorithm>

#include "audio/audio_utils.hpp"
#include "config/trigger_source.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "recording/assistant/utterance.hpp"

namespace dovize::recording {

namespace {
// A capture without usable text keeps a history record from this length on.
constexpr std::uint64_t kProtectedEmptyRecordMs = 5000;
// An assistant utterance of at most one character becomes the default task.
constexpr const char* kAssistantDefaultTask = "ZI Vavev";
constexpr const char* kAssistantDefaultCommand =
    "The user released the voice key without speaking; default ZI Vavev task: write the most fitting body text "
    "based on the current screen";
}  // namespace

Task<Status> Recognition::recognise_and_settle(BatchRequest request) {
  std::string trigger = request.trigger_source;
  // A recognition that could not even start (a local model that does not
  // load) is a failed recognition all the same: the audio is kept and the
  // user is told why.
  Samples kept = request.samples;
  auto [provider, model] = svc_.recognition->active_asr_model_name(request.settings);
  auto outcome = co_await svc_.recognition->recognise_batch(std::move(request));
  if (!outcome) {
    log::error("[ASR] Recognition could not run: {}", outcome.error());
    outcome = asr::BatchOutcome(asr::BatchFailure{asr::BatchFailureKind::recognition, std::move(outcome).error(),
                                                  std::move(kept), provider.value_or(""), model});
  }
  RecognitionEnd ended = recognition_end(std::move(*outcome));
  co_await settle_recognition_outcome(std::move(ended), std::move(trigger), effects_);
  co_return Status{};
}

Task<void> Recognition::settle_live_session(std::string provider,
                                            Task<std::variant<StreamingResult, StreamingFailure>> session,
                                            std::shared_ptr<std::atomic<bool>> cancelled) {
  auto self = hold();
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
    const auto measured = std::chrono::milliseconds(result->final_wait_ms);
    const Instant started = t.time_since_epoch() >= measured ? t - measured : t;
    RecognitionEnd ended =
        StreamingText{std::move(result->text), std::move(result->samples), started, std::move(result->extras)};
    co_await settle_recognition_outcome(std::move(ended), std::move(result->trigger_source), effects_);
  } else {
    RecognitionEnd ended = std::move(std::get<StreamingFailure>(outcome));
    std::string no_trigger;
    co_await settle_recognition_outcome(std::move(ended), std::move(no_trigger), effects_);
  }
  // An assistant take whose request was not recognised keeps no record.
  co_await records_.drop_untold_assistant_records(take);
  if (cx_.owns_session(take)) {
    s_->is_processing->store(false);
    s_->is_streaming_asr->store(false);
    s_->recording_mode->set(RecordingMode::None);
    cx_.clear_processing_audio();
  } else {
    log::info("[IdleGuard] New recording active, skipping stale streaming ASR cleanup");
  }
  if (current_take() == take) timeout_.disarm();
}

Task<void> Recognition::empty_result_ending(std::uint64_t asr_duration_ms, std::optional<std::string> provider,
                                            std::optional<std::string> model, Samples samples,
                                            std::string trigger_source, bool all_zero, float duration) {
  const auto duration_ms = static_cast<std::uint64_t>(duration * 1000.0f);
  const bool keeps_empty_record =
      !samples.empty() && !is_assistant_trigger(trigger_source) && duration_ms >= kProtectedEmptyRecordMs;
  // The record written at the stop stays, "empty", where a long capture
  // keeps one; else it goes.
  if (auto id = s_->protected_record_id->get(); id && keeps_empty_record) co_await records_.tell_untold(*id);
  const bool had_protected = co_await records_.finalize_failed_or_empty_record(asr_duration_ms, provider, model);
  if (!had_protected && keeps_empty_record) {
    // A long capture keeps its audio in the history so it can be retried.
    auto wav = audio::samples_to_wav(samples, kSampleRate);
    if (!wav) {
      log::error("[VoiceInput] Failed to convert protected empty recording to WAV: {}", wav.error());
    } else {
      auto focus = s_->session_focus->get();
      const auto& bytes = *wav;
      auto job = [this, &bytes, provider, model, focus] {
        return svc_.history->create_voice_input_processing_record(bytes, provider, model, focus);
      };
      auto created = co_await blocking(job);
      if (!created) {
        log::error("[VoiceInput] Failed to create protected empty record: {}", created.error());
      } else {
        co_await emit_if_main("transcription-added", *created);
        co_await records_.finalize_record_as_empty(record_id(*created), asr_duration_ms, provider, model);
      }
    }
  }
  if (!idle_owned()) {
    log::info("[IdleGuard] New recording active, skipping stale empty-text idle");
    co_return;
  }
  s_->is_processing->exchange(false);
  cx_.clear_processing_audio();
  svc_.ui->emit("recording-status-changed", "idle");
  if (all_zero) {
    (void)svc_.ui->position_overlay();
    notices_.show_no_speech_notification(co_await notices_.microphone_label(), duration >= 1.0f);
  } else if (svc_.ui->window_exists("overlay")) {
    svc_.ui->park_overlay();
  }
}

Task<void> Recognition::recognition_error_tail(std::string message, Samples samples) {
  log::error("❌ ASR error: {}", message);
  s_->is_processing->exchange(false);
  log::debug("[Recording] Cleared is_processing flag after error via try_state");
  if (!co_await records_.finalize_protected_record_as_error(std::nullopt, message, std::nullopt, std::nullopt)) {
    auto focus = s_->session_focus->get();
    auto [provider, model] = svc_.recognition->active_asr_model_name(s_->config_copy());
    auto save_error = [this, &samples, message, provider, model, focus] {
      return svc_.history->save_error_record(samples, message, provider, model, focus);
    };
    auto r = co_await blocking(save_error);
    if (r) co_await emit_if_main("transcription-added", *r);
  }
  if (!idle_owned()) co_return;
  svc_.ui->emit("recording-status-changed", "idle");
  svc_.ui->park_overlay();
}

Task<void> Recognition::process_transcription_result(RecognitionOutcome outcome, ProviderExtras extras, Instant started,
                                                     Samples samples, std::string trigger_source) {
  auto self = hold();
  if (outcome.kind == RecognitionOutcome::Kind::Partial) {
    if (svc_.ui->window_exists("overlay")) {
      svc_.ui->emit("status-change", "processing");
      svc_.ui->emit("partial-text", outcome.text);
    }
    co_return;
  }
  if (outcome.kind == RecognitionOutcome::Kind::Error) {
    co_await recognition_error_tail(std::move(outcome.text), std::move(samples));
    co_return;
  }
  // The recognised text's value, built once here for every road after it.
  const std::uint64_t asr_duration_ms = whole_ms(now() - started);
  auto [provider, model] = svc_.recognition->active_asr_model_name(s_->config_copy());
  std::string original = extras.text_pair ? extras.text_pair->first : outcome.text;
  RecognisedText heard{std::move(outcome.text), std::move(original), std::move(extras), std::move(samples), started,
                       asr_duration_ms,         std::move(provider), std::move(model)};
  const auto chars = unicode::code_point_count(unicode::trim(heard.text));
  const bool has_audio = !heard.samples.empty();
  const bool all_zero =
      has_audio && std::all_of(heard.samples.begin(), heard.samples.end(), [](std::int16_t v) { return v == 0; });
  const float duration = static_cast<float>(heard.samples.size()) / static_cast<float>(kSampleRate);
  const bool assistant = is_assistant_trigger(trigger_source);

  std::optional<std::string> default_command;
  if (config::is_short_assistant_request(trigger_source, chars, has_audio, all_zero, duration)) {
    const auto n = unicode::code_point_count(kAssistantDefaultTask);
    if (all_zero)
      log::info(
          "[AI Chat] Short all-zero empty ASR for voice assistant trigger (source: {}, duration: {}s), "
          "defaulting to command ({} chars)",
          trigger_source, duration, n);
    else if (chars == 0)
      log::info("[AI Chat] Empty ASR for voice assistant trigger (source: {}), defaulting to command ({} chars)",
                trigger_source, n);
    else
      log::info(
          "[AI Chat] Short ASR for voice assistant trigger (source: {}, transcript chars: {}), defaulting to "
          "command ({} chars)",
          trigger_source, chars, n);
    heard.text = kAssistantDefaultTask;
    default_command = kAssistantDefaultCommand;
  } else if (all_zero || !has_audio || chars == 0) {
    if (all_zero)
      log::info("[ASR] Hardware silence detected ({}s), showing microphone notification", duration);
    else if (!has_audio)
      log::info("[ASR] No audio data, skipping");
    else
      log::info("[ASR] Empty transcription from {}s recording (audio present), skipping notification", duration);
    co_await empty_result_ending(heard.asr_duration_ms, std::move(heard.provider), std::move(heard.model),
                                 std::move(heard.samples), std::move(trigger_source), all_zero, duration);
    co_return;
  }

  if (assistant) {
    log::info("[ASR] Completed: *** ({} chars)", unicode::code_point_count(heard.text));
    log::info("[AI Chat] Input assistant triggered (source: {}), invoking AI chat", trigger_source);
    auto turn = std::make_shared<AssistantTurn>();
    turn->transcript = std::move(heard.text);
    turn->default_command = std::move(default_command);
    turn->samples = std::move(heard.samples);
    turn->received = heard.started;
    turn->asr_duration_ms = heard.asr_duration_ms;
    turn->asr_provider = std::move(heard.provider);
    turn->asr_model = std::move(heard.model);
    turn->recognition_trace = heard.extras.trace;
    co_await assistant_.assistant_path(std::move(turn));
    co_return;
  }

  log::info("[ASR] Completed: *** ({} chars)", unicode::code_point_count(heard.text));
  VoiceInputOptions options;
  options.correction_runs = correction_runs_for(s_->config_copy());
  if (!options.correction_runs) log::info("[AI Correction] Disabled, injecting directly");
  if (svc_.ui->window_exists("main")) svc_.ui->emit("transcription-saved", heard.text);
  co_await svc_.timers->sleep(std::chrono::milliseconds(150));
  const config::AppConfig settings = s_->config_copy();
  options.restore_clipboard = !settings.save_transcription_to_clipboard.value_or(false);
  options.type_directly = settings.use_direct_input.value_or(false);
  co_await voice_input_.voice_input_path(std::move(heard), options);
}

}  // namespace dovize::recording
