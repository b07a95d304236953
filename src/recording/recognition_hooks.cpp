#include "recording/recognition_hooks.hpp"

#include "ai/correction/member_context.hpp"
#include "core/log.hpp"
#include "history/store.hpp"

namespace dovize::recording {

namespace {

class DictationHooks final : public asr::RecognitionHooks, public RecognitionEffects {
 public:
  DictationHooks(std::weak_ptr<const void> owner, SessionContext& cx, SlotRecords& records, SessionNotices& notices,
                 Recognition& recognition)
      : d_(std::move(owner)), cx_(cx), records_(records), notices_(notices), recognition_(recognition), svc_(cx.svc) {}

  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    svc_.ui->emit(std::string(event), payload);
    return {};
  }
  bool emit_to(std::string_view window, std::string_view event, const nlohmann::ordered_json& payload) override {
    if (!svc_.ui->window_exists(std::string(window))) return false;
    svc_.ui->emit(std::string(event), payload);
    return true;
  }
  Task<void> show_notification(std::string kind) override {
    auto d = d_.lock();
    if (!d) co_return;
    auto ui = svc_.ui;
    auto job = [ui, kind] { return ui->show_notification_at_overlay(kind, std::nullopt); };
    auto st = co_await cx_.blocking(job);
    if (!st) log::warn("[ASR] Failed to show {} notification: {}", kind, st.error());
  }
  Task<Status> show_notification_with(std::string kind, std::optional<std::string> payload) override {
    auto d = d_.lock();
    if (!d) co_return Status{};
    auto ui = svc_.ui;
    auto job = [ui, kind, payload] { return ui->show_notification_at_overlay(kind, payload); };
    co_return co_await cx_.blocking(job);
  }
  Status position_overlay() override { return svc_.ui->position_overlay(); }
  void park_overlay_offscreen() override { svc_.ui->park_overlay(); }
  Task<std::string> microphone_label() override {
    auto d = d_.lock();
    if (!d) co_return std::string();
    co_return co_await notices_.microphone_label();
  }
  std::optional<std::string> session_token() override {
    auto t = svc_.state->session_token->get();
    if (t && t->empty()) return std::nullopt;
    return t;
  }
  bool is_recording() override { return svc_.state->is_recording->load(); }
  bool has_current_session() override { return svc_.state->current_session->get() != nullptr; }
  bool cancel_pending() override { return svc_.state->pending_cancel->get() != nullptr; }
  void clear_processing() override { svc_.state->is_processing->store(false); }
  config::AppConfig current_settings() override { return svc_.state->config_copy(); }
  std::optional<nlohmann::ordered_json> member_correction_context(const config::AppConfig& settings,
                                                                  std::string_view trigger) override {
    auto context = ai::build_member_correction_context(settings, {}, trigger);
    if (!context) return std::nullopt;
    return ai::member_correction_context_json(*context);
  }
  FocusInfo cached_focus() override {
    if (auto f = svc_.state->session_focus->get()) return *f;
    if (auto s = svc_.state->current_session->get(); s && s->focus) return *s->focus;
    return FocusInfo{};
  }
  std::optional<FocusInfo> session_focus() override { return svc_.state->session_focus->get(); }
  std::optional<FocusInfo> current_session_focus() override {
    if (auto s = svc_.state->current_session->get()) return s->focus;
    return std::nullopt;
  }
  Task<void> process_transcription_result(std::string text, std::vector<int16_t> recording, std::string trigger_source,
                                          std::chrono::steady_clock::time_point started,
                                          ProviderExtras extras) override {
    auto d = d_.lock();
    if (!d) co_return;
    RecognitionOutcome outcome{RecognitionOutcome::Kind::Final, std::move(text)};
    co_await recognition_.process_transcription_result(std::move(outcome), std::move(extras), started,
                                                       std::move(recording), std::move(trigger_source));
  }
  Task<bool> finalize_protected_record_as_error(std::string text, std::string provider,
                                                std::optional<std::string> model) override {
    auto d = d_.lock();
    if (!d) co_return false;
    std::optional<std::string> p = std::move(provider);
    co_return co_await records_.finalize_protected_record_as_error(std::nullopt, std::move(text), std::move(p),
                                                                   std::move(model));
  }
  Task<std::optional<FinalizedProtectedRecord>> finalize_protected_record(std::string error,
                                                                          std::optional<std::string> provider,
                                                                          std::optional<std::string> model) override {
    auto d = d_.lock();
    if (!d) co_return std::nullopt;
    auto id = svc_.state->protected_record_id->take();
    if (!id) co_return std::nullopt;
    FinalizeRequest req{*id, history::ensure_transcription_failed_prefix(error), "error"};
    req.error_message = std::move(error);
    req.asr_provider = std::move(provider);
    req.asr_model = std::move(model);
    auto history = svc_.history;
    auto job = [history, req] { return history->finalize_voice_input_record(req); };
    auto r = co_await cx_.blocking(job);
    const bool first_told = r && *r && records_.first_told(*id);
    co_return FinalizedProtectedRecord{std::move(*id), std::move(r), first_told};
  }
  Task<void> drop_untold_protected_record() override {
    if (auto d = d_.lock()) co_await records_.drop_untold_protected_record();
  }
  void keep_protected_record_id(std::string id) override {
    svc_.state->protected_record_id->with([&](std::optional<std::string>& slot) {
      if (!slot) slot = std::move(id);
    });
  }
  std::pair<std::optional<std::string>, std::optional<std::string>> active_asr_model_name() override {
    return svc_.recognition->active_asr_model_name(svc_.state->config_copy());
  }
  Task<Result<nlohmann::ordered_json>> save_error_record(std::vector<int16_t> recording, std::string text,
                                                         std::optional<FocusInfo> focus) override {
    auto d = d_.lock();
    if (!d) co_return err(std::string("The dictation session has ended"));
    auto history = svc_.history;
    auto [provider, model] = svc_.recognition->active_asr_model_name(svc_.state->config_copy());
    auto job = [history, &recording, &text, provider, model, focus] {
      return history->save_error_record(recording, text, provider, model, focus);
    };
    co_return co_await cx_.blocking(job);
  }
  Status stop_capture_streaming() override {
    return svc_.state->audio_thread->with([](std::shared_ptr<audio::AudioThread>& t) -> Status {
      if (!t) return {};
      return t->stop_streaming();
    });
  }
  void release_bluetooth_audio_thread() override {
    if (auto d = d_.lock()) cx_.release_bluetooth_audio_thread();
  }
  void restore_mute() override { svc_.audio->restore_mute(); }
  void clear_recording_flag() override { svc_.state->is_recording->store(false); }
  void reset_session_slots() override {
    if (auto d = d_.lock()) cx_.reset_session_slots();
  }
  void rebind_capture_if_idle(std::string reason) override {
    svc_.state->audio_thread->with([&](std::shared_ptr<audio::AudioThread>& t) {
      if (t) (void)t->send(audio::cmd::ForceRebindIfIdle{std::move(reason)});
    });
  }
  Task<void> off_thread(std::function<void()> job) override {
    auto d = d_.lock();
    if (!d) {
      job();
      co_return;
    }
    co_await cx_.blocking(job);
  }
  std::optional<std::string> take_pending_assistant_record_id() override {
    return svc_.state->pending_assistant_record_id->take();
  }
  Task<void> finalize_voice_assistant_record(std::string message, std::string record_id) override {
    auto d = d_.lock();
    if (!d) co_return;
    auto history = svc_.history;
    auto job = [history, &record_id, &message] {
      return history->finalize_voice_assistant_record(record_id, "error", message);
    };
    auto r = co_await cx_.blocking(job);
    if (!r)
      log::warn("[AI Chat] Failed to finalize voice assistant record {} as error: {}", record_id, r.error());
    else if (*r)
      svc_.ui->emit("transcription-updated", **r);
  }

 private:
  std::weak_ptr<const void> d_;
  SessionContext& cx_;
  SlotRecords& records_;
  SessionNotices& notices_;
  Recognition& recognition_;
  SessionServices svc_;
};

}  // namespace

DictationSides make_dictation_hooks(std::weak_ptr<const void> owner, SessionContext& cx, SlotRecords& records,
                                    SessionNotices& notices, Recognition& recognition) {
  auto hooks = std::make_shared<DictationHooks>(std::move(owner), cx, records, notices, recognition);
  return {hooks, hooks};
}

}  // namespace dovize::recording
