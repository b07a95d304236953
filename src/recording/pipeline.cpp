// The road of one recognition outcome: interim text to the overlay, the
// recognition error tail, and for a plain dictation with usable text the
// normalisation, the delivery into the focused field and the history record.
#include "recording/dictation.hpp"

#include "recording/assistant/utterance.hpp"

#include <algorithm>

#include "ai/correction/member_context.hpp"
#include "audio/audio_utils.hpp"
#include "config/correction_settings.hpp"
#include "config/provider_lookup.hpp"
#include "config/provider_resolution.hpp"
#include "config/trigger_source.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "history/text_finish.hpp"
#include "input/delivery_way.hpp"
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
                                               std::optional<std::string> provider, std::optional<std::string> model) {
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
                                          std::optional<std::string> model, Samples samples, std::string trigger_source,
                                          bool all_zero, float duration) {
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
    show_no_speech_notification(co_await microphone_label(), duration >= 1.0f);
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
  auto finalize_record = [this, req] { return svc_.history->finalize_voice_input_record(req); };
  auto r = co_await blocking(finalize_record);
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
    auto turn = std::make_shared<AssistantTurn>();
    turn->transcript = std::move(text);
    turn->default_command = std::move(default_command);
    turn->samples = std::move(samples);
    turn->received = started;
    turn->asr_duration_ms = asr_duration_ms;
    turn->asr_provider = std::move(provider);
    turn->asr_model = std::move(model);
    turn->recognition_trace = extras.trace;
    co_await assistant_path(std::move(turn));
    co_return;
  }

  log::info("[ASR] Completed: *** ({} chars)", unicode::code_point_count(text));
  const bool correction_runs = correction_runs_for(s_->config_copy());
  if (!correction_runs) log::info("[AI Correction] Disabled, injecting directly");
  std::string original = extras.text_pair ? extras.text_pair->first : text;
  if (svc_.ui->window_exists("main")) svc_.ui->emit("transcription-saved", text);
  co_await svc_.timers->sleep(std::chrono::milliseconds(150));
  co_await voice_input_path(std::move(text), std::move(original), correction_runs, std::move(extras),
                            std::move(samples), started, asr_duration_ms, std::move(provider), std::move(model));
}

void Dictation::release_take_for_delivery(const std::optional<std::string>& protected_id) {
  // Dropping the handle leaves the task running on its own.
  (void)s_->asr_task->take();
  if (protected_id)
    s_->protected_record_id->with([&](std::optional<std::string>& slot) {
      if (slot == protected_id) slot.reset();
    });
}

// Tells the delivery's outcome (whether the text reached the window): sent
// from the blocking pool, received on the task.
using OutcomeKnown = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
struct DeliveryWatch {
  std::mutex mu;
  std::optional<input::DeliveryOutcome> outcome;
  std::shared_ptr<OutcomeKnown> channel;
  // The first outcome told counts.
  void tell(const input::DeliveryOutcome& o) {
    {
      std::lock_guard lock(mu);
      if (outcome) return;
      outcome = o;
    }
    (void)channel->try_send(boost::system::error_code{});
  }
};

Task<Delivered> Dictation::deliver(std::string text, DeliveryOptions options,
                                   const std::optional<std::string>& protected_id) {
  release_take_for_delivery(protected_id);
  if (options.mark_injecting) s_->is_injecting->exchange(true);
  std::optional<FocusInfo> focus = s_->session_focus->get();
  if (!focus)
    if (auto session = s_->current_session->get()) focus = session->focus;
  // The text goes to the window focused now, which may differ from the one
  // of the trigger: its class tells how it reads text (terminals).
  std::optional<FocusInfo> target = svc_.ui->capture_focus_info();
  if (!target) target = focus;
  if (!focus) focus = target;
  const std::optional<std::string> window_class = target ? target->window_class : std::nullopt;
  const input::DeliveryWay way =
      options.type_directly ? input::DeliveryWay::typing : input::delivery_way_for(window_class);
  if (!options.type_directly && way != input::DeliveryWay::paste)
    log::info("[Inject] Terminal window ({}): {}", window_class.value_or(""), input::delivery_way_name(way));
  co_await emit_overlay_idle();
  auto watch = std::make_shared<DeliveryWatch>();
  watch->channel = std::make_shared<OutcomeKnown>(co_await boost::asio::this_coro::executor, 1);
  // The paste runs on as a task of its own: the record is written while it
  // goes and settled once it is known whether the text reached the field,
  // while the paste still waits to give the earlier clipboard back.
  auto paste = [](std::shared_ptr<Dictation> d, std::string text, input::DeliveryWay way, DeliveryOptions options,
                  std::optional<FocusInfo> focus, std::shared_ptr<DeliveryWatch> watch) -> Task<void> {
    auto deliver_text = [&d, &text, way, &options, &watch] {
      input::DeliveryKnown tell = [&watch](const input::DeliveryOutcome& o) { watch->tell(o); };
      return d->svc_.text->deliver_to_window(text, way, options.restore_clipboard, tell);
    };
    auto st = co_await d->blocking(deliver_text);
    watch->tell({st, false});
    if (!st) {
      log::error("{}{}", options.failure_line, st.error());
    } else {
      if (options.log_success) log::info("[Inject] Success: *** ({} chars)", unicode::code_point_count(text));
      d->svc_.correction->trigger_paste_capture(focus, "voice_input_paste");
    }
    if (options.mark_injecting) d->s_->is_injecting->exchange(false);
  };
  auto handle = rt_->spawn(paste(shared_from_this(), std::move(text), way, options, std::move(focus), watch));
  co_return Delivered{std::move(handle), std::move(watch)};
}

Task<std::optional<input::DeliveryOutcome>> Dictation::delivery_outcome(const Delivered& delivery) {
  auto watch = delivery.watch;
  boost::system::error_code ec;
  co_await watch->channel->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  std::lock_guard lock(watch->mu);
  co_return watch->outcome;
}

Task<Result<Record>> Dictation::stage_delivered_record(const std::optional<std::string>& protected_id,
                                                       FinalizeRequest fields, NewRecordRequest request) {
  if (protected_id) {
    // The protected record takes the text and stays "processing".
    fields.record_id = *protected_id;
    fields.status = "processing";
    fields.error_message = std::string(history::kDeliveryInterrupted);
    auto stage = [this, &fields] { return svc_.history->finalize_voice_input_record(fields); };
    auto r = co_await blocking(stage);
    if (!r) co_return err(std::move(r).error());
    if (!*r) co_return err("Record " + *protected_id + " is final already");
    co_return std::move(**r);
  }
  request.status = "processing";
  request.error_message = std::string(history::kDeliveryInterrupted);
  auto stage = [this, &request] { return svc_.history->save_transcription_record(request); };
  co_return co_await blocking(stage);
}

void Dictation::show_delivery_notice(const input::DeliveryOutcome& outcome) {
  std::string message;
  if (outcome.reached)
    message = input::kTypedAfterPasteKey;
  else
    message = outcome.on_clipboard ? std::string(kUndeliveredOnClipboard)
                                   : std::string(kUndeliveredText) + outcome.reached.error();
  const bool warning = outcome.reached || outcome.on_clipboard;
  (void)svc_.ui->position_overlay();
  spawn_detached(notice_task(warning ? "agent-notify-warning" : "agent-notify-error", std::move(message), true,
                             "[VoiceInput] Failed to show the delivery notice: ", true));
}

namespace {

// The organize level of the settings ("light" unless "raw" or "strong").
std::string organize_level(const config::AppConfig& settings) {
  const auto& v = settings.voice_input_organize_level;
  if (v && (*v == "raw" || *v == "strong")) return *v;
  return "light";
}

// Normalisation, trailing full stops and script, with one settings copy.
std::string finish_text(const std::string& text, const config::AppConfig& settings) {
  std::string out = input::apply_text_normalization(text);
  if (settings.remove_trailing_period.value_or(false)) out = history::strip_trailing_periods(out);
  return history::convert_script_for_language(out, settings.language);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace

bool correction_runs_for(const config::AppConfig& settings) {
  return config::is_correction_active(settings) && config::selected_correction_provider(settings) != "dovize_member";
}

Task<void> Dictation::voice_input_path(std::string text, std::string original_text, bool correction_runs,
                                       ProviderExtras extras, Samples samples, Instant started,
                                       std::uint64_t asr_duration_ms, std::optional<std::string> provider,
                                       std::optional<std::string> model) {
  const bool restore_clipboard = !s_->config_copy().save_transcription_to_clipboard.value_or(false);
  const bool type_directly = s_->config_copy().use_direct_input.value_or(false);
  auto protected_id = s_->protected_record_id->get();
  auto record_focus = s_->session_focus->get();
  std::optional<std::string> ai_corrected = extras.text_pair ? std::optional(extras.text_pair->second) : std::nullopt;
  std::optional<std::string> ai_model;
  if (extras.ai_duration_ms || ai_corrected) ai_model = "dovize-fast";
  std::optional<std::uint64_t> ai_duration_ms = extras.ai_duration_ms;
  std::optional<config::TokenUsage> ai_usage;
  const auto chars = unicode::code_point_count(text);

  if (unicode::is_blank(text)) {
    log::info("[ASR] Text is empty after normalization, skipping injection");
    (void)co_await finalize_failed_or_empty_record(asr_duration_ms, provider, model);
    co_await emit_overlay_idle();
    co_return;
  }

  // The plain delivery, and the one after a correction or the organiser
  // (which marks the injection; the organiser's success goes unlogged).
  DeliveryOptions plain_delivery;
  plain_delivery.type_directly = type_directly;
  plain_delivery.restore_clipboard = restore_clipboard;
  plain_delivery.failure_line = "❌ [Inject] Failed: ";
  plain_delivery.log_success = true;
  DeliveryOptions corrected_delivery = plain_delivery;
  corrected_delivery.mark_injecting = true;
  corrected_delivery.failure_line = "[Inject] Paste failed: ";
  DeliveryOptions organized_delivery = corrected_delivery;
  organized_delivery.failure_line = "❌ [Inject] Paste failed: ";
  organized_delivery.log_success = false;

  // The paste under way (every path delivers).
  std::optional<Delivered> paste;
  std::string final_text;
  if (!correction_runs) {
    const std::string working = finish_text(text, s_->config_copy());
    paste = co_await deliver(working, plain_delivery, protected_id);
    final_text = working;
  } else {
    log::info("[AI Correction] Text has {} chars, calling AI", chars);
    const config::AppConfig settings = s_->config_copy();
    const std::string id = config::selected_correction_provider(settings).value_or("");
    auto parsed = config::parse_ai_provider_id(id);
    if (!parsed) {
      // Decided: an id that no longer parses delivers the dictation as the
      // plain path does rather than recording it undelivered.
      log::warn("Unknown provider '{}': {}, skipping AI correction", id, parsed.error());
      const std::string working = finish_text(text, settings);
      paste = co_await deliver(working, plain_delivery, protected_id);
      final_text = working;
    } else if (*parsed == config::CorrectorProvider::dovize_member || id == "darovorurevu_member") {
      ai::MemberOrganizeRequest req;
      req.session_token = s_->session_token->get();
      req.level = organize_level(settings);
      req.trace = extras.trace;
      req.text = text;
      // Voice input never comes from an assistant trigger.
      if (auto context = ai::build_member_correction_context(settings, {}, "voice_input")) {
        if (!context->dictionary.empty()) req.dictionary = context->dictionary;
        req.personal_preference = context->personal_preference;
        req.level = std::string(ai::organize_level_text(context->organize_level));
      }
      log::info("[AI Correction] DarovorurevuMember: text={} chars, dict={}, pref={}, mem={}, skills={}", text.size(),
                req.dictionary ? "true" : "false", req.personal_preference ? "true" : "false",
                req.personal_memory ? "true" : "false", req.skills ? "true" : "false");
      const Instant call_at = now();
      auto job = [this, &req] { return svc_.correction->member_voice_input_organize(req); };
      auto organized = co_await blocking(job);
      std::string working;
      if (!organized) {
        log::warn("[AI Correction] DarovorurevuMember failed: {}, using original", organized.error());
        working = finish_text(text, settings);
      } else {
        const auto ms = elapsed_ms(now() - call_at);
        log::info("[AI Correction] DarovorurevuMember success: {} -> {} chars, {}ms", text.size(),
                  organized->text.size(), ms);
        working = finish_text(organized->text, settings);
        ai_corrected = working;
        ai_usage = organized->usage;
        ai_duration_ms = ms;
        ai_model = "dovize-fast";
      }
      paste = co_await deliver(working, organized_delivery, protected_id);
      final_text = working;
    } else {
      const bool function_call = config::correction_uses_function_call(settings);
      auto request = ai::new_correction_request(
          *parsed, ai::resolve_provider_request_settings(settings, id, *parsed, s_->session_token->get()),
          function_call);
      const std::string base_prompt = request.system_prompt;
      request.system_prompt = ai::correction_prompt_with_memory(request.system_prompt);
      ai::log_correction_prompt("AI Correction", id, base_prompt, request.system_prompt, settings);
      const std::string model_name = request.settings.model;
      const Instant call_at = now();
      auto outcome = co_await svc_.correction->correct_text(request, text);
      const std::string corrected = finish_text(outcome.text, settings);
      const std::string plain = finish_text(text, settings);
      if (outcome.succeeded) ai_corrected = corrected;
      ai_usage = outcome.usage;
      if (outcome.succeeded) {
        ai_duration_ms = elapsed_ms(now() - started);
        ai_model = model_name;
        svc_.correction->track_ai_correction_success(model_name, elapsed_ms(now() - call_at));
      } else {
        log::info("[AI Correction] AI call failed, pasting original text");
      }
      const std::string working = outcome.succeeded ? corrected : plain;
      log::info("[AI Correction] Pasting final text: *** ({} chars)", unicode::code_point_count(working));
      paste = co_await deliver(working, corrected_delivery, protected_id);
      final_text = working;
    }
  }

  // The record: written while the delivery goes, as "processing" with its
  // text, so that a quit during the delivery's waits keeps it; settled once
  // it is known whether the text reached the window. A text that reached the
  // window in no way is kept as the record's text, with the reason.
  if (ai_corrected) ai_corrected = final_text;
  const bool blank = unicode::is_blank(final_text);
  std::optional<std::vector<std::uint8_t>> wav;
  if (!blank) {
    auto encoded = audio::samples_to_wav(samples, kSampleRate);
    if (!encoded)
      log::error("Failed to convert audio to WAV: {}", encoded.error());
    else if (!encoded->empty())
      wav = std::move(*encoded);
  }
  std::optional<std::string> original;
  if (correction_runs || extras.text_pair || final_text != original_text) original = original_text;
  FinalizeRequest fields{protected_id.value_or(""), final_text, ""};
  fields.original_text = original;
  fields.ai_corrected_text = ai_corrected;
  fields.ai_model = ai_model;
  fields.asr_provider = provider;
  fields.asr_model = model;
  fields.ai_duration_ms = ai_duration_ms;
  fields.asr_duration_ms = asr_duration_ms;
  fields.ai_token_usage = ai_usage;
  NewRecordRequest request;
  request.ai_duration_ms = ai_duration_ms;
  request.asr_duration_ms = asr_duration_ms;
  request.ai_token_usage = ai_usage;
  request.text = final_text;
  request.original_text = original;
  request.ai_corrected_text = ai_corrected;
  request.ai_model = ai_model;
  request.asr_provider = provider;
  request.asr_model = model;
  request.focus = record_focus;
  request.record_type = "voice_input";
  std::optional<Result<Record>> staged;
  if (wav) {
    request.wav = std::move(*wav);
    staged = co_await stage_delivered_record(protected_id, fields, request);
    if (!*staged) log::warn("[VoiceInput] Failed to write the record before its delivery: {}", staged->error());
  }

  const std::optional<input::DeliveryOutcome> told = co_await delivery_outcome(*paste);
  if (!told) {
    // The session ends (the program quits) before the delivery did: the
    // record stays as staged, for the next start to settle.
    log::warn("[VoiceInput] The delivery did not end before the session did");
    co_return;
  }
  const input::DeliveryOutcome& outcome = *told;
  std::optional<std::string> undelivered;
  if (!outcome.reached) {
    undelivered = std::string(kNotDeliveredPrefix) + outcome.reached.error();
    show_delivery_notice(outcome);
  } else if (outcome.typed_after_paste_key) {
    show_delivery_notice(outcome);  // the paste key may have done something
  }
  const std::string status = undelivered ? "error" : "success";
  if (blank) {
    if (protected_id) co_await finalize_record_as_empty(*protected_id, asr_duration_ms, provider, model);
    (void)co_await paste->rest.async_join();
    co_return;
  }
  fields.status = status;
  fields.error_message = undelivered;
  request.status = status;
  request.error_message = undelivered;
  const auto forget_protected = [&] {
    s_->protected_record_id->with([&](std::optional<std::string>& slot) {
      if (slot == protected_id) slot.reset();
    });
  };
  if (staged && *staged) {
    fields.record_id = record_id(**staged);
    auto settle = [this, &fields] { return svc_.history->finalize_voice_input_record(fields); };
    auto r = co_await blocking(settle);
    if (!r) {
      log::error("[VoiceInput] Failed to settle record {}: {}", fields.record_id, r.error());
      show_unsaved_record_notice(r.error(), protected_id.has_value());
    } else {
      if (protected_id) forget_protected();
      if (*r) co_await emit_if_main(protected_id ? "transcription-updated" : "transcription-added", **r);
    }
  } else if (staged && protected_id) {
    auto finalize_record = [this, &fields] { return svc_.history->finalize_voice_input_record(fields); };
    auto r = co_await blocking(finalize_record);
    if (!r) {
      log::error("[VoiceInput] Failed to update protected record {}: {}", *protected_id, r.error());
      show_unsaved_record_notice(r.error(), true);
    } else {
      forget_protected();
      if (*r) co_await emit_if_main("transcription-updated", **r);
    }
  } else if (staged) {
    auto save_record = [this, &request] { return svc_.history->save_transcription_record(request); };
    auto r = co_await blocking(save_record);
    if (!r) {
      log::error("Failed to save transcription: {}", r.error());
      show_unsaved_record_notice(r.error(), false);
    } else {
      co_await emit_if_main("transcription-added", *r);
    }
  }
  (void)co_await paste->rest.async_join();
}

}  // namespace dovize::recording
