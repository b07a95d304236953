#include "recording/processing_timeout.hpp"

#include "core/log.hpp"
#include "history/store.hpp"

namespace dovize::recording {

namespace {
constexpr const char* kTimeoutText = "Transcription timed out. The recording was saved for retry";
constexpr const char* kAssistantTimeoutText = "ZI Vavev timed out. Please try again";
}  // namespace

void ProcessingTimeout::rearm(std::uint64_t seconds) {
  disarm();
  auto task = rt_->spawn(run(seconds));
  s_->processing_timeout->set(std::move(task));
}

Task<void> ProcessingTimeout::run(std::uint64_t seconds) {
  co_await svc_.timers->sleep(std::chrono::seconds(seconds));
  if (!s_->is_processing->load()) co_return;
  auto self = hold();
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
    // An assistant take that timed out before its request was recognised
    // keeps no record.
    co_await records_.drop_untold_assistant_records(current_take());
    if (auto id = s_->protected_record_id->take()) {
      FinalizeRequest req{*id, history::ensure_transcription_failed_prefix(kTimeoutText), "error"};
      req.error_message = kTimeoutText;
      req.asr_provider = provider;
      req.asr_model = model;
      auto finalize_protected = [this, req] { return svc_.history->finalize_voice_input_record(req); };
      auto r = co_await blocking(finalize_protected);
      if (!r)
        log::warn("[VoiceInput] Failed to finalize protected voice input record {} as error: {}", *id, r.error());
      else if (*r)
        co_await records_.tell_settled(*id, **r);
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
    cx_.clear_processing_audio();
    s_->is_streaming_asr->store(false);
    s_->recording_mode->set(RecordingMode::None);
    svc_.ui->park_overlay();
    svc_.ui->emit("recording-status-changed", "idle");
  } else {
    s_->is_processing->store(false);
  }
  svc_.ui->emit("asr-error", assistant ? kAssistantTimeoutText : kTimeoutText);
}

}  // namespace dovize::recording
