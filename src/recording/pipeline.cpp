// The road of one recognition outcome: interim text to the overlay, the
// recognition error tail, the ending of a text without usable words, the
// assistant's turn, and for a plain dictation the recognised text's value
// handed to its road (voice_input.cpp); the delivery into the focused field
// and the staging of its record.
#include "recording/dictation.hpp"

#include "recording/assistant/utterance.hpp"

#include <algorithm>

#include "audio/audio_utils.hpp"
#include "config/trigger_source.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "input/delivery_way.hpp"

namespace dovize::recording {

namespace {
// Used both as the text and as the error message of a record that ends "empty".
constexpr const char* kNoTextGenerated = "No text generated. You can retry.";
// A capture without usable text keeps a history record from this length on.
constexpr std::uint64_t kProtectedEmptyRecordMs = 5000;
// An assistant utterance of at most one character becomes the default task.
constexpr const char* kAssistantDefaultTask = "ZI Vavev";
// Travels beside the task text as the turn's default_command, which stays unset when the user's
// own words are used.
constexpr const char* kAssistantDefaultCommand =
    "The user released the voice key without speaking; default ZI Vavev task: write the most fitting body text "
    "based on the current screen";
}  // namespace

// Puts the overlay to rest only if no newer recording runs and no cancel is pending. In either
// case the processing flag and the kept audio are left alone, since they may belong to that other
// flow.
Task<void> Dictation::emit_overlay_idle() {
  if (s_->is_recording->load()) co_return;
  if (s_->pending_cancel->get()) co_return;
  s_->is_processing->store(false);
  clear_processing_audio();
  svc_.ui->emit("recording-status-changed", "idle");
  svc_.ui->park_overlay();
}

// Returns whether there was a protected record, not whether writing it worked: a failed write is
// logged and still gives true, so the caller does not create a second record for the same take.
Task<bool> Dictation::finalize_failed_or_empty_record(std::optional<std::uint64_t> asr_duration_ms,
                                                      std::optional<std::string> provider,
                                                      std::optional<std::string> model) {
  // take() empties the slot before the first suspension, so a second ending that runs meanwhile
  // finds no id and cannot settle the record twice.
  auto id = s_->protected_record_id->take();
  if (!id) co_return false;
  co_await finalize_record_as_empty(*id, asr_duration_ms, std::move(provider), std::move(model));
  co_return true;
}

// Taking the entry is what marks the record as told: the first call for an untold id gives true,
// and later calls give false.
bool Dictation::first_told(const std::string& id) { return take_records_.take_untold(id).has_value(); }

// Windows must see "transcription-added" before any "transcription-updated" for the same id. If
// this is the first news of the record, its settled form is announced as added; otherwise it is
// sent as an update.
Task<void> Dictation::tell_settled(const std::string& id, const Record& record) {
  if (first_told(id))
    co_await emit_if_main("transcription-added", record);
  else
    svc_.ui->emit("transcription-updated", record);
}

// Announces the record in the form it was registered with, and does nothing if the windows know it
// already.
Task<void> Dictation::tell_untold(const std::string& id) {
  if (auto record = take_records_.take_untold(id)) co_await emit_if_main("transcription-added", *record);
}

// The job reads id by reference on another thread, so the caller must keep the string alive until
// this task has finished.
Task<void> Dictation::remove_take_record(const std::string& id) {
  auto job = [this, &id] { return svc_.history->remove_record(id); };
  if (auto removed = co_await blocking(job); !removed)
    log::warn("[Transcription] Failed to remove the record {} of a take that keeps none: {}", id, removed.error());
}

// Deletes a record only while the windows have not heard of it, so no entry vanishes from under
// them. True means the record was untold and its removal was attempted; a failed removal is only
// logged.
Task<bool> Dictation::drop_untold(const std::string& id) {
  if (!take_records_.take_untold(id)) co_return false;
  co_await remove_take_record(id);
  co_return true;
}

Task<void> Dictation::drop_untold_protected_record() {
  // Read with get(), not take(): a record that was already told must stay in the slot for the
  // ending that settles it.
  auto id = s_->protected_record_id->get();
  if (!id || !co_await drop_untold(*id)) co_return;
  s_->protected_record_id->with([&](std::optional<std::string>& slot) {
    // The slot is cleared only if it still holds this id, because a new take may have stored its
    // own while the removal was awaited.
    if (slot == id) slot.reset();
  });
}

// Takes the untold assistant records up to the given take off the list first, then deletes them
// one by one. Records of later takes are not touched.
Task<void> Dictation::drop_untold_assistant_records(std::uint64_t take) {
  for (const Record& record : take_records_.take_untold_assistants_up_to(take))
    co_await remove_take_record(record_id(record));
}

Task<void> Dictation::finalize_record_as_empty(std::string id, std::optional<std::uint64_t> asr_duration_ms,
                                               std::optional<std::string> provider, std::optional<std::string> model) {
  // A take whose record the windows were not told of keeps none without text.
  if (co_await drop_untold(id)) co_return;
  // Reached only for a record the windows know, or one that was never registered as untold, so it
  // is kept with status "empty" and can be retried.
  FinalizeRequest req{id, kNoTextGenerated, "empty"};
  req.error_message = kNoTextGenerated;
  req.asr_duration_ms = asr_duration_ms;
  req.asr_provider = std::move(provider);
  req.asr_model = std::move(model);
  // The request is captured by copy, so the job does not depend on this function's variables.
  auto job = [this, req] { return svc_.history->finalize_voice_input_record(req); };
  auto r = co_await blocking(job);
  if (!r)
    log::warn("[VoiceInput] Failed to finalize protected voice input record {} as empty: {}", id, r.error());
  else if (*r)
    svc_.ui->emit("transcription-updated", **r);
}

// Ends a capture without usable text. A long dictation keeps an "empty" record, either the one
// from its stop or a new one made here; a short one loses its untold record. The overlay then goes
// idle, unless a newer recording owns it.
Task<void> Dictation::empty_result_ending(std::uint64_t asr_duration_ms, std::optional<std::string> provider,
                                          std::optional<std::string> model, Samples samples, std::string trigger_source,
                                          bool all_zero, float duration) {
  // The fraction is cut off, so 4.9996 s becomes 4999 ms and stays below the 5000 ms limit, while
  // 5.0 s meets it.
  const auto duration_ms = static_cast<std::uint64_t>(duration * 1000.0f);
  // Assistant captures keep no empty record whatever their length, and neither does a capture
  // without samples.
  const bool keeps_empty_record =
      !samples.empty() && !is_assistant_trigger(trigger_source) && duration_ms >= kProtectedEmptyRecordMs;
  // The record written at the stop stays, "empty", where a long capture
  // keeps one; else it goes.
  if (auto id = s_->protected_record_id->get(); id && keeps_empty_record) co_await tell_untold(*id);
  // The order matters: after tell_untold the record counts as told, so finalize_record_as_empty
  // settles it as "empty". Without that step, as in a 3 s capture, the same call finds it untold
  // and deletes it.
  const bool had_protected = co_await finalize_failed_or_empty_record(asr_duration_ms, provider, model);
  if (!had_protected && keeps_empty_record) {
    // A long capture keeps its audio in the history so it can be retried.
    auto wav = audio::samples_to_wav(samples, kSampleRate);
    if (!wav) {
      log::error("[VoiceInput] Failed to convert protected empty recording to WAV: {}", wav.error());
    } else {
      auto focus = s_->session_focus->get();
      // The job refers to the WAV bytes and does not copy them; wav lives in this coroutine's
      // frame until the await ends.
      const auto& bytes = *wav;
      auto job = [this, &bytes, provider, model, focus] {
        return svc_.history->create_voice_input_processing_record(bytes, provider, model, focus);
      };
      auto created = co_await blocking(job);
      if (!created) {
        log::error("[VoiceInput] Failed to create protected empty record: {}", created.error());
      } else {
        // Announced as added before it is finalized, because finalizing sends
        // "transcription-updated" for an entry the windows must already have.
        co_await emit_if_main("transcription-added", *created);
        co_await finalize_record_as_empty(record_id(*created), asr_duration_ms, provider, model);
      }
    }
  }
  // Asked only after the awaits above, during which a new recording may have started; resetting
  // the flags then would end that recording's display.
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

// True means a protected record existed, even if writing the error failed. recognition_error_tail
// relies on this and saves a separate error record only on false.
Task<bool> Dictation::finalize_protected_record_as_error(std::optional<std::uint64_t> asr_duration_ms,
                                                         std::string error, std::optional<std::string> provider,
                                                         std::optional<std::string> model) {
  auto id = s_->protected_record_id->take();
  if (!id) co_return false;
  // The visible text gets the failure prefix, while error_message keeps the error as it came.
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
    co_await tell_settled(*id, **r);
  co_return true;
}

// Records a failed recognition once: in the protected record if the take has one, else in a new
// error record that carries the samples. The processing flag is cleared first, so slow history
// writes do not hold it.
Task<void> Dictation::recognition_error_tail(std::string message, Samples samples) {
  log::error("❌ ASR error: {}", message);
  s_->is_processing->exchange(false);
  log::debug("[Recording] Cleared is_processing flag after error via try_state");
  if (!co_await finalize_protected_record_as_error(std::nullopt, message, std::nullopt, std::nullopt)) {
    auto focus = s_->session_focus->get();
    // Provider and model are looked up only on this branch; a protected record is finalized
    // without new values for them.
    auto [provider, model] = svc_.recognition->active_asr_model_name(s_->config_copy());
    auto save_error = [this, &samples, message, provider, model, focus] {
      return svc_.history->save_error_record(samples, message, provider, model, focus);
    };
    auto r = co_await blocking(save_error);
    if (r) co_await emit_if_main("transcription-added", *r);
  }
  // The history work above is finished in any case; only the overlay reset is skipped when a newer
  // recording has taken over.
  if (!idle_owned()) co_return;
  svc_.ui->emit("recording-status-changed", "idle");
  svc_.ui->park_overlay();
}

// Entry for each recognition outcome. Partial text goes to the overlay and ends there, and errors
// go to recognition_error_tail. A final text is measured and then takes one of three roads: the
// empty ending, the assistant's turn or the dictation path.
Task<void> Dictation::process_transcription_result(RecognitionOutcome outcome, ProviderExtras extras, Instant started,
                                                   Samples samples, std::string trigger_source) {
  // Holds a reference of its own, so the object survives the suspensions below even if the last
  // outside owner lets go.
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
  // The recognised text's value, built once here for every road after it.
  const std::uint64_t asr_duration_ms = whole_ms(now() - started);
  auto [provider, model] = svc_.recognition->active_asr_model_name(s_->config_copy());
  // Copied before outcome.text and extras are moved into heard. A text pair supplies the original
  // wording; without one, the recognised text is its own original.
  std::string original = extras.text_pair ? extras.text_pair->first : outcome.text;
  RecognisedText heard{std::move(outcome.text), std::move(original), std::move(extras), std::move(samples), started,
                       asr_duration_ms,         std::move(provider), std::move(model)};
  // Counts code points after trimming, not bytes: " é " counts as 1, and a text of blanks counts
  // as 0.
  const auto chars = unicode::code_point_count(unicode::trim(heard.text));
  const bool has_audio = !heard.samples.empty();
  // The has_audio test is needed because all_of is true for an empty range; without it, a capture
  // with no samples would pass for a silent microphone.
  const bool all_zero =
      has_audio && std::all_of(heard.samples.begin(), heard.samples.end(), [](std::int16_t v) { return v == 0; });
  const float duration = static_cast<float>(heard.samples.size()) / static_cast<float>(kSampleRate);
  const bool assistant = is_assistant_trigger(trigger_source);

  std::optional<std::string> default_command;
  // Must come before the empty check: a silent or empty capture from an assistant trigger can
  // still become the default task, while the same capture from dictation ends as empty.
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
    // Only text is replaced; heard.original_text is not changed here.
    heard.text = kAssistantDefaultTask;
    default_command = kAssistantDefaultCommand;
  } else if (all_zero || !has_audio || chars == 0) {
    // Text recognised from samples that are all zero is dropped as well, since all_zero leads here
    // whatever chars is.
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
    // The turn is shared because it is handed to a longer task; the fields of heard are moved into
    // it and must not be used afterwards.
    auto turn = std::make_shared<AssistantTurn>();
    turn->transcript = std::move(heard.text);
    turn->default_command = std::move(default_command);
    turn->samples = std::move(heard.samples);
    turn->received = heard.started;
    turn->asr_duration_ms = heard.asr_duration_ms;
    turn->asr_provider = std::move(heard.provider);
    turn->asr_model = std::move(heard.model);
    turn->recognition_trace = heard.extras.trace;
    co_await assistant_path(std::move(turn));
    co_return;
  }

  log::info("[ASR] Completed: *** ({} chars)", unicode::code_point_count(heard.text));
  VoiceInputOptions options;
  // Decided from the settings before the pause below, while the clipboard and typing options are
  // read after it, so a change made during the pause affects only those two.
  options.correction_runs = correction_runs_for(s_->config_copy());
  if (!options.correction_runs) log::info("[AI Correction] Disabled, injecting directly");
  if (svc_.ui->window_exists("main")) svc_.ui->emit("transcription-saved", heard.text);
  co_await svc_.timers->sleep(std::chrono::milliseconds(150));
  const config::AppConfig settings = s_->config_copy();
  // The two settings are opposites: keeping the transcription on the clipboard means not restoring
  // the earlier content. If unset, the earlier content is restored.
  options.restore_clipboard = !settings.save_transcription_to_clipboard.value_or(false);
  options.type_directly = settings.use_direct_input.value_or(false);
  co_await voice_input_path(std::move(heard), options);
}

// Hands the take over to the delivery. Once the slot is empty, the empty and error endings find no
// protected record and cannot overwrite the one that the delivery settles.
void Dictation::release_take_for_delivery(const std::optional<std::string>& protected_id) {
  // Dropping the handle leaves the task running on its own.
  (void)s_->asr_task->take();
  if (protected_id)
    s_->protected_record_id->with([&](std::optional<std::string>& slot) {
      // Compared first, so the id of another take in the slot is left in place.
      if (slot == protected_id) slot.reset();
    });
}

// Tells the delivery's outcome (whether the text reached the window): sent
// from the blocking pool, received on the task.
using OutcomeKnown = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// Held through a shared pointer by the paste task and by whoever awaits the outcome, since either
// may finish first.
struct DeliveryWatch {
  std::mutex mu;
  std::optional<input::DeliveryOutcome> outcome;
  std::shared_ptr<OutcomeKnown> channel;
  // The first outcome told counts.
  void tell(const input::DeliveryOutcome& o) {
    {
      std::lock_guard lock(mu);
      // Later outcomes return before the send, so the channel gets one signal for each delivery.
      // The outcome is stored before that signal goes out, so a woken receiver finds it.
      if (outcome) return;
      outcome = o;
    }
    (void)channel->try_send(boost::system::error_code{});
  }
};

// Returns as soon as the paste task is spawned, not when the text has arrived. The caller learns
// the result through delivery_outcome and gets the task's handle for the rest.
Task<Delivered> Dictation::deliver(std::string text, DeliveryOptions options,
                                   const std::optional<std::string>& protected_id) {
  release_take_for_delivery(protected_id);
  // Set here, before the task exists, and cleared at the end of the paste task, so it also covers
  // the wait to restore the clipboard.
  if (options.mark_injecting) s_->is_injecting->exchange(true);
  std::optional<FocusInfo> focus = s_->session_focus->get();
  if (!focus)
    if (auto session = s_->current_session->get()) focus = session->focus;
  // The text goes to the window focused now, which may differ from the one
  // of the trigger: its class tells how it reads text (terminals).
  std::optional<FocusInfo> target = svc_.ui->capture_focus_info();
  // Each value stands in for the other when one is missing. If neither is known, window_class
  // stays empty and delivery_way_for decides without a class.
  if (!target) target = focus;
  if (!focus) focus = target;
  const std::optional<std::string> window_class = target ? target->window_class : std::nullopt;
  // Direct typing overrides what the window's class suggests.
  const input::DeliveryWay way =
      options.type_directly ? input::DeliveryWay::typing : input::delivery_way_for(window_class);
  if (!options.type_directly && way != input::DeliveryWay::paste)
    log::info("[Inject] {} window ({}): {}", way == input::DeliveryWay::editor_typing ? "Editor" : "Terminal",
              window_class.value_or(""), input::delivery_way_name(way));
  co_await emit_overlay_idle();
  auto watch = std::make_shared<DeliveryWatch>();
  // Room for one signal lets the pool thread send before anyone is receiving; the signal then
  // waits in the channel.
  watch->channel = std::make_shared<OutcomeKnown>(co_await boost::asio::this_coro::executor, 1);
  // The paste runs on as a task of its own: the record is written while it
  // goes and settled once it is known whether the text reached the field,
  // while the paste still waits to give the earlier clipboard back.
  auto paste = [](std::shared_ptr<Dictation> d, std::string text, input::DeliveryWay way, DeliveryOptions options,
                  std::optional<FocusInfo> focus, std::shared_ptr<DeliveryWatch> watch) -> Task<void> {
    // The references are to parameters in the paste coroutine's own frame, which stays in place
    // while blocking() is awaited.
    auto deliver_text = [&d, &text, way, &options, &watch] {
      input::DeliveryKnown tell = [&watch](const input::DeliveryOutcome& o) { watch->tell(o); };
      return d->svc_.text->deliver_to_window(text, way, options.restore_clipboard, tell);
    };
    auto st = co_await d->blocking(deliver_text);
    // Has no effect if the delivery already reported. It covers a return without a report, which
    // would otherwise leave delivery_outcome waiting.
    watch->tell({st, false});
    if (!st) {
      log::error("{}{}", options.failure_line, st.error());
    } else {
      if (options.log_success) log::info("[Inject] Success: *** ({} chars)", unicode::code_point_count(text));
      d->svc_.correction->trigger_paste_capture(focus, "voice_input_paste");
    }
    if (options.mark_injecting) d->s_->is_injecting->exchange(false);
  };
  // The lambda captures nothing and receives everything as arguments, because it is destroyed when
  // deliver returns while its coroutine runs on. shared_from_this() keeps the Dictation alive for
  // that time.
  auto handle = rt_->spawn(paste(shared_from_this(), std::move(text), way, options, std::move(focus), watch));
  co_return Delivered{std::move(handle), std::move(watch)};
}

// Await it once per delivery: the single signal is used up here, and a second call would keep
// waiting.
Task<std::optional<input::DeliveryOutcome>> Dictation::delivery_outcome(const Delivered& delivery) {
  auto watch = delivery.watch;
  boost::system::error_code ec;
  // A channel error lands in ec instead of being thrown; the result is then whatever outcome was
  // stored, possibly none.
  co_await watch->channel->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  std::lock_guard lock(watch->mu);
  co_return watch->outcome;
}

// Writes the text into the history while the paste is still under way, in the protected record if
// there is one, else in a new one. Either way the record stays "processing" until the outcome
// settles it.
Task<Result<Record>> Dictation::stage_delivered_record(const std::optional<std::string>& protected_id,
                                                       FinalizeRequest fields, NewRecordRequest request) {
  if (protected_id) {
    // The protected record takes the text and stays "processing".
    fields.record_id = *protected_id;
    fields.status = "processing";
    // The interruption message is stored in advance, so a record that is never settled already
    // says why.
    fields.error_message = std::string(history::kDeliveryInterrupted);
    auto stage = [this, &fields] { return svc_.history->finalize_voice_input_record(fields); };
    auto r = co_await blocking(stage);
    if (!r) co_return err(std::move(r).error());
    // An empty result means the record had ended before, so the text was not stored; it is
    // reported as an error because the caller expects a record it can settle.
    if (!*r) co_return err("Record " + *protected_id + " is final already");
    co_return std::move(**r);
  }
  request.status = "processing";
  request.error_message = std::string(history::kDeliveryInterrupted);
  auto stage = [this, &request] { return svc_.history->save_transcription_record(request); };
  co_return co_await blocking(stage);
}

// If the text reached the window, the message is about typing after the paste key. If not, it
// depends on whether the text is at least on the clipboard and whether any window had focus; only
// the last case adds the delivery error.
void Dictation::show_delivery_notice(const input::DeliveryOutcome& outcome) {
  std::string message;
  if (outcome.reached)
    message = input::kTypedAfterPasteKey;
  else if (outcome.no_window_focused && outcome.on_clipboard)
    message = input::kNoWindowFocusedNotice;
  else
    message = outcome.on_clipboard ? std::string(kUndeliveredOnClipboard)
                                   : std::string(kUndeliveredText) + outcome.reached.error();
  // The user still has the text if it arrived or is on the clipboard, so that is a warning. Not
  // reached and not on the clipboard gives the error form.
  const bool warning = outcome.reached || outcome.on_clipboard;
  (void)svc_.ui->position_overlay();
  spawn_detached(notice_task(warning ? "agent-notify-warning" : "agent-notify-error", std::move(message), true,
                             "[VoiceInput] Failed to show the delivery notice: ", true));
}

}  // namespace dovize::recording
