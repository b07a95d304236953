// The road of one recognition outcome: interim text to the overlay, the
// recognition error tail, and for a plain dictation with usable text the
// normalisation, the delivery into the focused field and the history record.
#include "recording/dictation.hpp"

#include <algorithm>

#include "audio/audio_utils.hpp"
#include "config/provider_resolution.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "history/text_finish.hpp"
#include "input/text_rules.hpp"

namespace dovize::recording {

namespace {
constexpr const char* kNoTextGenerated = "No text generated. You can retry.";
// A capture without usable text keeps a history record from this length on.
constexpr std::uint64_t kProtectedEmptyRecordMs = 5000;
// An assistant utterance of at most one character becomes the default task.
constexpr const char* kAssistantDefaultTask = "ZI Vavev";
constexpr const char* kAssistantDefaultCommand =
    "The user released the voice key without speaking; default ZI Vavev task: write the most fitting body text "
    "based on the current screen";
}  // namespace

Task<void> Dictation::emit_overlay_idle() {
  if (s_->is_recording->load()) co_return;
  if (s_->pending_cancel->get()) co_return;
  s_->is_processing->store(false);
  clear_processing_audio();
  svc_.ui->emit("recording-status-changed", "idle");
  svc_.ui->park_overlay();
}

Task<bool> Dictation::finalize_failed_or_empty_record(std::optional<std::uint64_t> asr_duration_ms,
                                                      std::optional<std::string> provider,
                                                      std::optional<std::string> model) {
  auto id = s_->protected_record_id->take();
  if (!id) co_return false;
  co_await finalize_record_as_empty(*id, asr_duration_ms, std::move(provider), std::move(model));
  co_return true;
}

Task<void> Dictation::finalize_record_as_empty(std::string id, std::optional<std::uint64_t> asr_duration_ms,
                                               std::optional<std::string> provider,
                                               std::optional<std::string> model) {
  FinalizeRequest req{id, kNoTextGenerated, "empty"};
  req.error_message = kNoTextGenerated;
  req.asr_duration_ms = asr_duration_ms;
  req.asr_provider = std::move(provider);
  req.asr_model = std::move(model);
  auto job = [this, req] { return svc_.history->finalize_voice_input_record(req); };
  auto r = co_await blocking(job);
  if (!r)
    log::warn("[VoiceInput] Failed to finalize protected voice input record {} as empty: {}", id, r.error());
  else if (*r)
    svc_.ui->emit("transcription-updated", **r);
}

Task<void> Dictation::empty_result_ending(std::uint64_t asr_duration_ms, std::optional<std::string> provider,
                                          std::optional<std::string> model, Samples samples,
                                          std::string trigger_source, bool all_zero, float duration) {
  const bool had_protected = co_await finalize_failed_or_empty_record(asr_duration_ms, provider, model);
  const auto duration_ms = static_cast<std::uint64_t>(duration * 1000.0f);
  if (!had_protected && !samples.empty() && !is_assistant_trigger(trigger_source) &&
      duration_ms >= kProtectedEmptyRecordMs) {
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
        co_await finalize_record_as_empty(record_id(*created), asr_duration_ms, provider, model);
      }
    }
  }
  if (!idle_owned()) {
    log::info("[IdleGuard] New recording active, skipping stale empty-text idle");
    co_return;
  }
  s_->is_processing->exchange(false);
  clear_processing_audio();
  svc_.ui->emit("recording-status-changed", "idle");
  if (all_zero) {
    (void)svc_.ui->position_overlay();
    show_no_speech_notification(s_->config_copy().audio_device.value_or("system"), duration >= 1.0f);
  } else if (svc_.ui->window_exists("overlay")) {
    svc_.ui->park_overlay();
  }
}

Task<bool> Dictation::finalize_protected_record_as_error(std::optional<std::uint64_t> asr_duration_ms,
                                                         std::string error, std::optional<std::string> provider,
                                                         std::optional<std::string> model) {
  auto id = s_->protected_record_id->take();
  if (!id) co_return false;
  FinalizeRequest req{*id, ensure_transcription_failed_prefix(error), "error"};
  req.error_message = error;
  req.asr_duration_ms = asr_duration_ms;
  req.asr_provider = std::move(provider);
  req.asr_model = std::move(model);
  auto job2 = [this, req] { return svc_.history->finalize_voice_input_record(req); };
  auto r = co_await blocking(job2);
  if (!r)
    log::warn("[VoiceInput] Failed to finalize protected voice input record {} as error: {}", *id, r.error());
  else if (*r)
    svc_.ui->emit("transcription-updated", **r);
  co_return true;
}

Task<void> Dictation::recognition_error_tail(std::string message, Samples samples) {
  log::error("❌ ASR error: {}", message);
  s_->is_processing->exchange(false);
  log::debug("[Recording] Cleared is_processing flag after error via try_state");
  if (!co_await finalize_protected_record_as_error(std::nullopt, message, std::nullopt, std::nullopt)) {
    auto focus = s_->session_focus->get();
    auto [provider, model] = svc_.recognition->active_asr_model_name(s_->config_copy());
    auto job3 = [this, &samples, message, provider, model, focus] {
      return svc_.history->save_error_record(samples, message, provider, model, focus);
    };
    auto r = co_await blocking(job3);
    if (r) co_await emit_if_main("transcription-added", *r);
  }
  if (!idle_owned()) co_return;
  svc_.ui->emit("recording-status-changed", "idle");
  svc_.ui->park_overlay();
}

Task<void> Dictation::process_transcription_result(RecognitionOutcome outcome, ProviderExtras extras, Instant started,
                                                   Samples samples, std::string trigger_source) {
  auto self = shared_from_this();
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
  const std::uint64_t asr_duration_ms = whole_ms(now() - started);
  auto [provider, model] = svc_.recognition->active_asr_model_name(s_->config_copy());
  std::string text = std::move(outcome.text);
  const auto chars = unicode::code_point_count(unicode::trim(text));
  const bool has_audio = !samples.empty();
  const bool all_zero = has_audio && std::all_of(samples.begin(), samples.end(), [](std::int16_t v) { return v == 0; });
  const float duration = static_cast<float>(samples.size()) / static_cast<float>(kSampleRate);
  const bool assistant = is_assistant_trigger(trigger_source);

  std::optional<std::string> default_command;
  if (has_audio && chars <= 1 && assistant && (duration <= 1.0f || !all_zero)) {
    const auto n = unicode::code_point_count(kAssistantDefaultTask);
    if (all_zero)
      log::info("[AI Chat] Short all-zero empty ASR for voice assistant trigger (source: {}, duration: {}s), "
                "defaulting to command ({} chars)",
                trigger_source, duration, n);
    else if (chars == 0)
      log::info("[AI Chat] Empty ASR for voice assistant trigger (source: {}), defaulting to command ({} chars)",
                trigger_source, n);
    else
      log::info("[AI Chat] Short ASR for voice assistant trigger (source: {}, transcript chars: {}), defaulting to "
                "command ({} chars)",
                trigger_source, chars, n);
    text = kAssistantDefaultTask;
    default_command = kAssistantDefaultCommand;
  } else if (all_zero || !has_audio || chars == 0) {
    if (all_zero)
      log::info("[ASR] Hardware silence detected ({}s), showing microphone notification", duration);
    else if (!has_audio)
      log::info("[ASR] No audio data, skipping");
    else
      log::info("[ASR] Empty transcription from {}s recording (audio present), skipping notification", duration);
    co_await empty_result_ending(asr_duration_ms, std::move(provider), std::move(model), std::move(samples),
                                 std::move(trigger_source), all_zero, duration);
    co_return;
  }

  if (assistant) {
    log::info("[ASR] Completed: *** ({} chars)", unicode::code_point_count(text));
    log::info("[AI Chat] Input assistant triggered (source: {}), invoking AI chat", trigger_source);
    // The voice assistant is not part of this build: the session ends
    // without delivery (the instruction would be the default command when set).
    (void)default_command;
    (void)co_await finalize_failed_or_empty_record(asr_duration_ms, provider, model);
    co_await emit_overlay_idle();
    co_return;
  }

  log::info("[ASR] Completed: *** ({} chars)", unicode::code_point_count(text));
  const bool correction_runs = config::is_correction_active(s_->config_copy()) &&
                               config::selected_correction_provider(s_->config_copy()) != "dovize_member";
  if (!correction_runs) log::info("[AI Correction] Disabled, injecting directly");
  std::string original = extras.text_pair ? extras.text_pair->first : text;
  if (svc_.ui->window_exists("main")) svc_.ui->emit("transcription-saved", text);
  co_await svc_.timers->sleep(std::chrono::milliseconds(150));
  co_await voice_input_path(std::move(text), std::move(original), correction_runs, std::move(extras),
                            std::move(samples), asr_duration_ms, std::move(provider), std::move(model));
}

Task<void> Dictation::voice_input_path(std::string text, std::string original_text, bool correction_runs,
                                       ProviderExtras extras, Samples samples, std::uint64_t asr_duration_ms,
                                       std::optional<std::string> provider, std::optional<std::string> model) {
  const auto settings = s_->config_copy();
  const bool restore_clipboard = !settings.save_transcription_to_clipboard.value_or(false);
  const bool type_directly = settings.use_direct_input.value_or(false);
  auto protected_id = s_->protected_record_id->get();
  auto record_focus = s_->session_focus->get();
  std::optional<std::string> ai_corrected = extras.text_pair ? std::optional(extras.text_pair->second) : std::nullopt;
  std::optional<std::string> ai_model;
  if (extras.ai_duration_ms || ai_corrected) ai_model = "dovize-fast";

  if (unicode::is_blank(text)) {
    log::info("[ASR] Text is empty after normalization, skipping injection");
    (void)co_await finalize_failed_or_empty_record(asr_duration_ms, provider, model);
    co_await emit_overlay_idle();
    co_return;
  }

  // Model correction and the member organiser come with the rest of the
  // pipeline: until then every dictation takes the plain path.
  std::string working = input::apply_text_normalization(text);
  if (settings.remove_trailing_period.value_or(false)) working = history::strip_trailing_periods(working);
  working = history::convert_script_for_language(working, settings.language);
  co_await emit_overlay_idle();
  const auto delivered_text = working;
  auto job4 = [this, delivered_text, type_directly, restore_clipboard] {
    return type_directly ? svc_.text->send_text_input(delivered_text)
                         : svc_.text->paste_via_clipboard(delivered_text, restore_clipboard);
  };
  auto st = co_await blocking(job4);
  if (!st)
    log::error("❌ [Inject] Failed: {}", st.error());
  else
    log::info("[Inject] Success: *** ({} chars)", unicode::code_point_count(delivered_text));
  const std::string final_text = working;

  // The record.
  if (ai_corrected) ai_corrected = final_text;
  if (unicode::is_blank(final_text)) {
    (void)co_await finalize_failed_or_empty_record(asr_duration_ms, provider, model);
    co_return;
  }
  auto wav = audio::samples_to_wav(samples, kSampleRate);
  if (!wav) log::error("Failed to convert audio to WAV: {}", wav.error());
  if (!wav || wav->empty()) co_return;
  std::optional<std::string> original;
  if (correction_runs || extras.text_pair || final_text != original_text) original = original_text;
  if (protected_id) {
    FinalizeRequest req{*protected_id, final_text, "success"};
    req.original_text = original;
    req.ai_corrected_text = ai_corrected;
    req.ai_model = ai_model;
    req.asr_provider = provider;
    req.asr_model = model;
    req.ai_duration_ms = extras.ai_duration_ms;
    req.asr_duration_ms = asr_duration_ms;
    auto job5 = [this, req] { return svc_.history->finalize_voice_input_record(req); };
    auto r = co_await blocking(job5);
    if (!r) {
      log::error("[VoiceInput] Failed to update protected record {}: {}", *protected_id, r.error());
    } else {
      s_->protected_record_id->with([&](std::optional<std::string>& slot) {
        if (slot == protected_id) slot.reset();
      });
      if (*r) co_await emit_if_main("transcription-updated", **r);
    }
  } else {
    NewRecordRequest req;
    req.ai_duration_ms = extras.ai_duration_ms;
    req.asr_duration_ms = asr_duration_ms;
    req.text = final_text;
    req.wav = std::move(*wav);
    req.original_text = original;
    req.ai_corrected_text = ai_corrected;
    req.ai_model = ai_model;
    req.asr_provider = provider;
    req.asr_model = model;
    req.focus = record_focus;
    req.record_type = "voice_input";
    auto job6 = [this, &req] { return svc_.history->save_transcription_record(req); };
    auto r = co_await blocking(job6);
    if (!r)
      log::error("Failed to save transcription: {}", r.error());
    else
      co_await emit_if_main("transcription-added", *r);
  }
}

}  // namespace dovize::recording
