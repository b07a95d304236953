/*
 * Takes a recognised dictation to the focused window and into the history. voice_input_path
 * corrects the text, waits for a protected take to be on disk, starts the paste and then writes
 * the record. The paste is a task of its own that reports through a shared DeliveryWatch, so the
 * record can be staged as "processing" meanwhile and settled as "success" or "error" once the
 * outcome is known. The protected id and the focus are copied at the start, because the delivery
 * gives the session's slots free for the next take before the record is written.
 */
#include "recording/voice_input.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>

#include "ai/correction/member_context.hpp"
#include "audio/audio_utils.hpp"
#include "config/correction_settings.hpp"
#include "config/provider_lookup.hpp"
#include "config/provider_resolution.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "history/text_finish.hpp"
#include "input/delivery_way.hpp"
#include "input/text_rules.hpp"

namespace dovize::recording {

namespace {

// The organize level of the settings ("light" unless "raw" or "strong").
std::string organize_level(const config::AppConfig& settings) {
  const auto& v = settings.voice_input_organize_level;
  if (v && (*v == "raw" || *v == "strong")) return *v;
  return "light";
}

// Normalisation, trailing full stops and script, with one settings copy.
std::string finish_text(const std::string& text, const config::AppConfig& settings) {
  // The order counts: full stops are stripped from the normalised text, and the script conversion
  // sees the result of both. An unset `remove_trailing_period` leaves the full stops in.
  std::string out = input::apply_text_normalization(text);
  if (settings.remove_trailing_period.value_or(false)) out = history::strip_trailing_periods(out);
  return history::convert_script_for_language(out, settings.language);
}

// Cuts to whole milliseconds, so 1.9 ms gives 1. A negative span gives 0; cast to unsigned as it
// is, it would become a huge number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// The plain delivery, and the one after a correction or the organiser
// (which marks the injection; the organiser's success goes unlogged).
DeliveryOptions plain_delivery(const VoiceInputOptions& options) {
  DeliveryOptions d;
  d.type_directly = options.type_directly;
  d.restore_clipboard = options.restore_clipboard;
  d.failure_line = "❌ [Inject] Failed: ";
  d.log_success = true;
  return d;
}

DeliveryOptions corrected_delivery(const VoiceInputOptions& options) {
  DeliveryOptions d = plain_delivery(options);
  d.mark_injecting = true;
  d.failure_line = "[Inject] Paste failed: ";
  return d;
}

// Each variant starts from the one before: `mark_injecting` stays true from corrected_delivery,
// and a change in plain_delivery reaches all three unless it is overridden.
DeliveryOptions organized_delivery(const VoiceInputOptions& options) {
  DeliveryOptions d = corrected_delivery(options);
  d.failure_line = "❌ [Inject] Paste failed: ";
  d.log_success = false;
  return d;
}

// The model's part as the recogniser supplied it (a server that corrects
// the text itself), before any correction here.
CorrectionFields provider_correction(const ProviderExtras& extras) {
  CorrectionFields ai;
  if (extras.text_pair) ai.corrected = extras.text_pair->second;
  // A duration alone is enough to name the model, even when the recogniser gave no text pair.
  if (extras.ai_duration_ms || ai.corrected) ai.model = "dovize-fast";
  ai.duration_ms = extras.ai_duration_ms;
  return ai;
}

// The two forms of one dictation's record: the protected record's fields,
// and a new record's request (without its audio).
struct RecordForms {
  FinalizeRequest fields;
  NewRecordRequest request;
};

// Fills both forms with the same values, since which one reaches the store depends on whether the
// take has a protected record. The status is left open here; staging and settling set it.
RecordForms record_forms(const RecognisedText& heard, const VoiceInputOptions& options, const CorrectedText& corrected,
                         const TakeRecord& take) {
  std::optional<std::string> ai_corrected = corrected.ai.corrected;
  // The optional only tells that a model corrected the text; what is stored is the final text. If
  // the provider gave "Hello." and the full stop was stripped, the record holds "Hello".
  if (ai_corrected) ai_corrected = corrected.text;
  std::optional<std::string> original;
  // The original is kept when a correction was involved or the final text differs. With neither,
  // "ok." delivered as "ok" still stores "ok.", while an unchanged "ok" stores no original.
  if (options.correction_runs || heard.extras.text_pair || corrected.text != heard.original) original = heard.original;
  RecordForms out{FinalizeRequest{take.protected_id.value_or(""), corrected.text, ""}, NewRecordRequest{}};
  FinalizeRequest& fields = out.fields;
  fields.original_text = original;
  fields.ai_corrected_text = ai_corrected;
  fields.ai_model = corrected.ai.model;
  fields.asr_provider = heard.provider;
  fields.asr_model = heard.model;
  fields.ai_duration_ms = corrected.ai.duration_ms;
  fields.asr_duration_ms = heard.asr_duration_ms;
  fields.ai_token_usage = corrected.ai.usage;
  NewRecordRequest& request = out.request;
  request.ai_duration_ms = corrected.ai.duration_ms;
  request.asr_duration_ms = heard.asr_duration_ms;
  request.ai_token_usage = corrected.ai.usage;
  request.text = corrected.text;
  request.original_text = original;
  request.ai_corrected_text = ai_corrected;
  request.ai_model = corrected.ai.model;
  request.asr_provider = heard.provider;
  request.asr_model = heard.model;
  // Comes from the copy made at the start: by now the session's focus may be that of a later take.
  request.focus = take.focus;
  request.record_type = "voice_input";
  return out;
}

}  // namespace

bool correction_runs_for(const config::AppConfig& settings) {
  // With no provider selected the comparison is true, so an active correction alone decides, and
  // correct_dictation then meets an empty id.
  return config::is_correction_active(settings) && config::selected_correction_provider(settings) != "dovize_member";
}

// `heard` and `options` are held by value in this frame, so the steps awaited below can take them
// by reference across their waits.
Task<void> VoiceInput::voice_input_path(RecognisedText heard, VoiceInputOptions options) {
  // Read before the first wait, since deliver empties the protected slot and a new take may fill
  // the slots again.
  TakeRecord take{s_->protected_record_id->get(), s_->session_focus->get()};
  if (unicode::is_blank(heard.text)) {
    log::info("[ASR] Text is empty after normalization, skipping injection");
    (void)co_await records_.finalize_failed_or_empty_record(heard.asr_duration_ms, heard.provider, heard.model);
    co_await cx_.emit_overlay_idle();
    co_return;
  }
  CorrectedText corrected = co_await correct_dictation(heard, options);
  if (take.protected_id) {
    // The take's audio and record were flushed to disk beside the
    // recognition: the text goes out only once they outlive the machine too.
    auto on_disk = [this, id = *take.protected_id] { return svc_.history->wait_take_on_disk(id); };
    // A failed flush is only logged; the text is delivered all the same.
    if (auto flushed = co_await blocking(on_disk); !flushed) log::warn("[VoiceInput] {}", flushed.error());
  }
  Delivered paste = co_await deliver(corrected.text, corrected.delivery, take.protected_id);
  co_await record_dictation(heard, options, corrected, take, paste);
}

// Returns the text with the delivery that fits the way it was made. All ways begin with the
// recogniser's own correction fields, which a successful correction here replaces.
Task<CorrectedText> VoiceInput::correct_dictation(const RecognisedText& heard, const VoiceInputOptions& options) {
  CorrectionFields ai = provider_correction(heard.extras);
  if (!options.correction_runs)
    co_return CorrectedText{finish_text(heard.text, s_->config_copy()), plain_delivery(options), std::move(ai)};
  log::info("[AI Correction] Text has {} chars, calling AI", unicode::code_point_count(heard.text));
  // One copy serves the whole correction, so a settings change during the call cannot mix two
  // providers.
  const config::AppConfig settings = s_->config_copy();
  const std::string id = config::selected_correction_provider(settings).value_or("");
  auto parsed = config::parse_ai_provider_id(id);
  if (!parsed) {
    // Decided: an id that no longer parses delivers the dictation as the
    // plain path does rather than recording it undelivered.
    log::warn("Unknown provider '{}': {}, skipping AI correction", id, parsed.error());
    co_return CorrectedText{finish_text(heard.text, settings), plain_delivery(options), std::move(ai)};
  }
  // The id is compared as well, but only once it has parsed; one that does not parse has already
  // left by the plain delivery.
  if (*parsed == config::CorrectorProvider::dovize_member || id == "darovorurevu_member") {
    CorrectedText out{{}, organized_delivery(options), std::move(ai)};
    // `out.ai` is passed by reference and written only on success, so `out` has to be built before
    // the call.
    out.text = co_await organize_with_member(heard, settings, out.ai);
    co_return out;
  }
  CorrectedText out{{}, corrected_delivery(options), std::move(ai)};
  out.text = co_await correct_with_model(heard, settings, id, *parsed, out.ai);
  co_return out;
}

Task<std::string> VoiceInput::organize_with_member(const RecognisedText& heard, const config::AppConfig& settings,
                                                   CorrectionFields& ai) {
  const std::string& text = heard.text;
  ai::MemberOrganizeRequest req;
  req.session_token = s_->session_token->get();
  // Stands only when no member context is built; otherwise the context's level replaces it below.
  req.level = organize_level(settings);
  req.trace = heard.extras.trace;
  req.text = text;
  // Voice input never comes from an assistant trigger.
  if (auto context = ai::build_member_correction_context(settings, {}, "voice_input")) {
    // An empty dictionary is left unset in the request.
    if (!context->dictionary.empty()) req.dictionary = context->dictionary;
    req.personal_preference = context->personal_preference;
    req.level = std::string(ai::organize_level_text(context->organize_level));
  }
  log::info("[AI Correction] DarovorurevuMember: text={} chars, dict={}, pref={}, mem={}, skills={}", text.size(),
            req.dictionary ? "true" : "false", req.personal_preference ? "true" : "false",
            req.personal_memory ? "true" : "false", req.skills ? "true" : "false");
  const Instant call_at = now();
  // `req` is captured by reference and stays in this frame until the blocking call is done.
  auto job = [this, &req] { return svc_.correction->member_voice_input_organize(req); };
  auto organized = co_await blocking(job);
  if (!organized) {
    log::warn("[AI Correction] DarovorurevuMember failed: {}, using original", organized.error());
    // `ai` is left as it came, so the record does not claim a correction by the member service.
    co_return finish_text(text, settings);
  }
  const auto ms = elapsed_ms(now() - call_at);
  log::info("[AI Correction] DarovorurevuMember success: {} -> {} chars, {}ms", text.size(), organized->text.size(),
            ms);
  // The reply gets the same finishing as uncorrected text, and the finished form is both stored
  // and delivered.
  std::string working = finish_text(organized->text, settings);
  ai.corrected = working;
  ai.usage = organized->usage;
  ai.duration_ms = ms;
  ai.model = "dovize-fast";
  co_return working;
}

Task<std::string> VoiceInput::correct_with_model(const RecognisedText& heard, const config::AppConfig& settings,
                                                 const std::string& id, config::CorrectorProvider provider,
                                                 CorrectionFields& ai) {
  const bool function_call = config::correction_uses_function_call(settings);
  auto request = ai::new_correction_request(
      provider, ai::resolve_provider_request_settings(settings, id, provider, s_->session_token->get()), function_call);
  // Kept from before the memory is added, so that the log gets both forms of the prompt.
  const std::string base_prompt = request.system_prompt;
  request.system_prompt = ai::correction_prompt_with_memory(request.system_prompt);
  ai::log_correction_prompt("AI Correction", id, base_prompt, request.system_prompt, settings);
  const std::string model_name = request.settings.model;
  const Instant call_at = now();
  auto outcome = co_await svc_.correction->correct_text(request, heard.text);
  const std::string corrected = finish_text(outcome.text, settings);
  const std::string plain = finish_text(heard.text, settings);
  // Taken over after a failed call too, unlike the other fields.
  ai.usage = outcome.usage;
  if (outcome.succeeded) {
    ai.corrected = corrected;
    // Counts from the start of the recognition, while the tracking below counts the call alone.
    // Started at 0, called at 400 and answered at 1,400 ms, the record gets 1,400 and the tracking
    // 1,000.
    ai.duration_ms = elapsed_ms(now() - heard.started);
    ai.model = model_name;
    svc_.correction->track_ai_correction_success(model_name, elapsed_ms(now() - call_at));
  } else {
    log::info("[AI Correction] AI call failed, pasting original text");
  }
  const std::string working = outcome.succeeded ? corrected : plain;
  log::info("[AI Correction] Pasting final text: *** ({} chars)", unicode::code_point_count(working));
  co_return working;
}

Task<void> VoiceInput::record_dictation(const RecognisedText& heard, const VoiceInputOptions& options,
                                        const CorrectedText& corrected, const TakeRecord& take, Delivered& paste) {
  // The record: written while the delivery goes, as "processing" with its
  // text, so that a quit during the delivery's waits keeps it; settled once
  // it is known whether the text reached the window. A text that reached the
  // window in no way is kept as the record's text, with the reason.
  const bool blank = unicode::is_blank(corrected.text);
  std::optional<std::vector<std::uint8_t>> wav;
  if (!blank) {
    auto encoded = audio::samples_to_wav(heard.samples, kSampleRate);
    if (!encoded)
      log::error("Failed to convert audio to WAV: {}", encoded.error());
    else if (!encoded->empty())
      wav = std::move(*encoded);
  }
  RecordForms forms = record_forms(heard, options, corrected, take);
  // Has three states: unset when no write was tried (blank text or no audio), an error when the
  // write failed, and a record that waits to be settled.
  std::optional<Result<Record>> staged;
  if (wav) {
    forms.request.wav = std::move(*wav);
    // The forms are passed by value, so this `forms` keeps its audio and fields for the settling,
    // which may have to save the record anew.
    staged = co_await stage_delivered_record(take.protected_id, forms.fields, forms.request);
    if (!*staged) log::warn("[VoiceInput] Failed to write the record before its delivery: {}", staged->error());
  }

  // Waits for the outcome only; the paste may still be busy restoring the clipboard.
  const std::optional<input::DeliveryOutcome> told = co_await delivery_outcome(paste);
  if (!told) {
    // The session ends (the program quits) before the delivery did: the
    // record stays as staged, for the next start to settle.
    log::warn("[VoiceInput] The delivery did not end before the session did");
    co_return;
  }
  const input::DeliveryOutcome& outcome = *told;
  std::optional<std::string> undelivered;
  if (!outcome.reached) undelivered = std::string(kNotDeliveredPrefix) + outcome.reached.error();
  // Settled first, so that the notices tell where the text is as it stands.
  std::optional<std::string> unsaved;
  if (blank) {
    if (take.protected_id)
      co_await records_.finalize_record_as_empty(*take.protected_id, heard.asr_duration_ms, heard.provider,
                                                 heard.model);
  } else if (staged) {
    const std::string status = undelivered ? "error" : "success";
    forms.fields.status = status;
    forms.fields.error_message = undelivered;
    // Both forms get the status, as the settling picks the one to use by what was staged.
    forms.request.status = status;
    forms.request.error_message = undelivered;
    unsaved = co_await settle_dictation_record(take.protected_id, *staged, forms.fields, forms.request);
  }
  if (!outcome.reached) {
    // One notice says where the text is, and why the history does not
    // hold it when it does not.
    show_delivery_notice(outcome, unsaved);
  } else {
    if (outcome.typed_after_paste_key)
      show_delivery_notice(outcome, std::nullopt);  // the paste key may have done something
    // Here the text did arrive, so the notice speaks of the history alone.
    if (unsaved) notices_.show_unsaved_record_notice(*unsaved, take.protected_id.has_value());
  }
  (void)co_await paste.rest.async_join();
}

// Settles by what exists: a staged record is finalised; failing that, the protected one is
// finalised directly; failing that, a new record is saved with its audio. Returns the reason when
// the history refused, and nothing when the record is settled.
Task<std::optional<std::string>> VoiceInput::settle_dictation_record(const std::optional<std::string>& protected_id,
                                                                     const Result<Record>& staged,
                                                                     FinalizeRequest& fields,
                                                                     const NewRecordRequest& request) {
  const auto forget_protected = [&] {
    s_->protected_record_id->with([&](std::optional<std::string>& slot) {
      // Cleared only while the slot still names this take. If a later take has put "b" there and
      // this one is "a", "b" stays.
      if (slot == protected_id) slot.reset();
    });
  };
  if (staged) {
    // A record that was new at staging got its id there; finalising by that id completes it
    // instead of adding a second one.
    fields.record_id = record_id(*staged);
    auto settle = [this, &fields] { return svc_.history->finalize_voice_input_record(fields); };
    auto r = co_await blocking(settle);
    if (!r) {
      log::error("[VoiceInput] Failed to settle record {}: {}", fields.record_id, r.error());
      co_return std::move(r).error();
    }
    if (protected_id) forget_protected();
    // An empty result means there is no changed record to tell of. A new record is "added" without
    // asking first_told, which also takes the id off the untold list and so answers true once per
    // record.
    if (*r)
      co_await emit_if_main(
          !protected_id || records_.first_told(fields.record_id) ? "transcription-added" : "transcription-updated",
          **r);
  } else if (protected_id) {
    // Staging failed, so this is a second try, now with the final status. record_forms has already
    // put the protected id into the fields.
    auto finalize_record = [this, &fields] { return svc_.history->finalize_voice_input_record(fields); };
    auto r = co_await blocking(finalize_record);
    if (!r) {
      log::error("[VoiceInput] Failed to update protected record {}: {}", *protected_id, r.error());
      co_return std::move(r).error();
    }
    forget_protected();
    if (*r)
      co_await emit_if_main(records_.first_told(*protected_id) ? "transcription-added" : "transcription-updated", **r);
  } else {
    auto save_record = [this, &request] { return svc_.history->save_transcription_record(request); };
    auto r = co_await blocking(save_record);
    if (!r) {
      log::error("Failed to save transcription: {}", r.error());
      co_return std::move(r).error();
    }
    co_await emit_if_main("transcription-added", *r);
  }
  co_return std::nullopt;
}

// Frees the session for the next take before the paste begins: without its handle in the slot,
// this task is out of reach of an abort made there.
void VoiceInput::release_take_for_delivery(const std::optional<std::string>& protected_id) {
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
// Shared by the paste task and the task that writes the record. The mutex guards `outcome`; the
// channel only wakes the receiver and carries no value.
struct DeliveryWatch {
  std::mutex mu;
  std::optional<input::DeliveryOutcome> outcome;
  std::shared_ptr<OutcomeKnown> channel;
  // The first outcome told counts.
  void tell(const input::DeliveryOutcome& o) {
    {
      std::lock_guard lock(mu);
      // A later call changes nothing and sends no second signal, so the paste can report once more
      // at its end.
      if (outcome) return;
      outcome = o;
    }
    (void)channel->try_send(boost::system::error_code{});
  }
};

// Returns as soon as the paste is spawned, not when it is done. The result holds the handle to
// join and the watch that tells the outcome.
Task<Delivered> VoiceInput::deliver(std::string text, DeliveryOptions options,
                                    const std::optional<std::string>& protected_id) {
  release_take_for_delivery(protected_id);
  // Set before the first wait in here; the paste task clears it at its end.
  if (options.mark_injecting) s_->is_injecting->exchange(true);
  std::optional<FocusInfo> focus = s_->session_focus->get();
  if (!focus)
    if (auto session = s_->current_session->get()) focus = session->focus;
  // The text goes to the window focused now, which may differ from the one
  // of the trigger: its class tells how it reads text (terminals).
  std::optional<FocusInfo> target = svc_.ui->capture_focus_info();
  // Each window stands in for the other when unknown. Triggered in an editor and delivered with a
  // terminal focused, the terminal decides how the text is sent, while the editor's focus goes to
  // the paste capture.
  if (!target) target = focus;
  if (!focus) focus = target;
  const std::optional<std::string> window_class = target ? target->window_class : std::nullopt;
  const input::DeliveryWay way =
      options.type_directly ? input::DeliveryWay::typing : input::delivery_way_for(window_class);
  if (!options.type_directly && way != input::DeliveryWay::paste)
    log::info("[Inject] {} window ({}): {}", way == input::DeliveryWay::editor_typing ? "Editor" : "Terminal",
              window_class.value_or(""), input::delivery_way_name(way));
  co_await cx_.emit_overlay_idle();
  auto watch = std::make_shared<DeliveryWatch>();
  // Room for one signal lets the paste finish before anyone waits: the signal stays in the channel
  // until delivery_outcome receives it.
  watch->channel = std::make_shared<OutcomeKnown>(co_await boost::asio::this_coro::executor, 1);
  // The paste runs on as a task of its own: the record is written while it
  // goes and settled once it is known whether the text reached the field,
  // while the paste still waits to give the earlier clipboard back.
  auto paste = [](VoiceInput* d, [[maybe_unused]] std::shared_ptr<const void> held, std::string text,
                  input::DeliveryWay way, DeliveryOptions options, std::optional<FocusInfo> focus,
                  std::shared_ptr<DeliveryWatch> watch) -> Task<void> {
    // The captured references point at the paste coroutine's own parameters, which live in its
    // frame until the blocking call has returned.
    auto deliver_text = [&d, &text, way, &options, &watch] {
      input::DeliveryKnown tell = [&watch](const input::DeliveryOutcome& o) { watch->tell(o); };
      return d->svc_.text->deliver_to_window(text, way, options.restore_clipboard, tell);
    };
    auto st = co_await d->blocking(deliver_text);
    // Covers a delivery that returned without telling its outcome; the receiver would wait on
    // otherwise. If one was told already, that one stands.
    watch->tell({st, false});
    if (!st) {
      log::error("{}{}", options.failure_line, st.error());
    } else {
      if (options.log_success) log::info("[Inject] Success: *** ({} chars)", unicode::code_point_count(text));
      d->svc_.correction->trigger_paste_capture(focus, "voice_input_paste");
    }
    // Cleared when the whole delivery has returned, which may be well after the outcome was told.
    if (options.mark_injecting) d->s_->is_injecting->exchange(false);
  };
  // The paste works through a plain `this`, so what hold() returns travels along as a shared
  // pointer for as long as the task runs.
  auto handle = rt_->spawn(paste(this, hold(), std::move(text), way, options, std::move(focus), watch));
  co_return Delivered{std::move(handle), std::move(watch)};
}

Task<std::optional<input::DeliveryOutcome>> VoiceInput::delivery_outcome(const Delivered& delivery) {
  auto watch = delivery.watch;
  boost::system::error_code ec;
  // With redirect_error a cancelled or closed receive does not throw. The code itself is not
  // looked at: an outcome that is still unset tells the caller that the wait ended early.
  co_await watch->channel->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  std::lock_guard lock(watch->mu);
  co_return watch->outcome;
}

// Writes the text before its delivery is known. Both forms come by value, so the changes made here
// do not reach the caller's.
Task<Result<Record>> VoiceInput::stage_delivered_record(const std::optional<std::string>& protected_id,
                                                        FinalizeRequest fields, NewRecordRequest request) {
  if (protected_id) {
    // The protected record takes the text and stays "processing".
    fields.record_id = *protected_id;
    fields.status = "processing";
    // Stored in advance, so a program that ends now leaves a record that already names its reason.
    // Settling overwrites it, with no message after a success.
    fields.error_message = std::string(history::kDeliveryInterrupted);
    auto stage = [this, &fields] { return svc_.history->finalize_voice_input_record(fields); };
    auto r = co_await blocking(stage);
    if (!r) co_return err(std::move(r).error());
    // An empty result is turned into an error, so the caller does not take the record for a staged
    // one.
    if (!*r) co_return err("Record " + *protected_id + " is final already");
    co_return std::move(**r);
  }
  request.status = "processing";
  request.error_message = std::string(history::kDeliveryInterrupted);
  auto stage = [this, &request] { return svc_.history->save_transcription_record(request); };
  co_return co_await blocking(stage);
}

// The cases are tried in order, and `reached.error()` is read only after the first has ruled out
// success. A history failure comes before the window cases, as its message has to explain both.
void VoiceInput::show_delivery_notice(const input::DeliveryOutcome& outcome,
                                      const std::optional<std::string>& unsaved) {
  std::string message;
  if (outcome.reached)
    message = input::kTypedAfterPasteKey;
  else if (unsaved)
    message = (outcome.on_clipboard
                   ? std::string(outcome.no_window_focused ? kNoWindowFocusedUnsaved : kUndeliveredOnClipboardUnsaved)
                   : std::string(kUndeliveredUnsavedText) + outcome.reached.error() + ".") +
              std::string(kNotInHistoryReason) + *unsaved;
  else if (outcome.no_window_focused && outcome.on_clipboard)
    message = input::kNoWindowFocusedNotice;
  else
    message = outcome.on_clipboard ? std::string(kUndeliveredOnClipboard)
                                   : std::string(kUndeliveredText) + outcome.reached.error();
  // A warning is for text the user still has: saved and on the clipboard, for instance. An unsaved
  // record makes it an error even with the text on the clipboard.
  const bool warning = !unsaved && (outcome.reached || outcome.on_clipboard);
  (void)svc_.ui->position_overlay();
  // The message is moved into the task, which may outlive this call and its references.
  spawn_detached(notices_.notice_task(warning ? "agent-notify-warning" : "agent-notify-error", std::move(message), true,
                                      "[VoiceInput] Failed to show the delivery notice: ", true));
}

}  // namespace dovize::recording
