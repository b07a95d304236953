#include "recording/recognition_outcome.hpp"

#include <algorithm>
#include <cstdlib>

#include "asr/cloud/registry.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"

namespace dovize::recording {

namespace {

using asr::BatchFailure;
using asr::BatchFailureKind;

void emit_logged(RecognitionEffects& fx, std::string_view event, const nlohmann::ordered_json& payload) {
  if (auto st = fx.emit(event, payload); !st) log::warn("[ASR] Failed to emit {}: {}", event, st.error());
}

// No new recording has started since this one.
bool idle_condition(RecognitionEffects& fx) { return !fx.is_recording() && !fx.has_current_session(); }

void return_to_idle(RecognitionEffects& fx) {
  fx.clear_processing();
  emit_logged(fx, "recording-status-changed", "idle");
  fx.park_overlay_offscreen();
}

// The failure's notice, as the live road shows it: the reason, and the
// record that keeps the audio for a retry.
// `tag` names the road in the log.
Task<void> show_recognition_failure(RecognitionEffects& fx, const std::string& error, const std::string& record,
                                    std::string_view tag) {
  nlohmann::ordered_json payload;
  payload["errorMessage"] = error;
  payload["recordId"] = record;
  std::optional<std::string> notice = payload.dump();
  auto shown = co_await fx.show_notification_with("asr-error", std::move(notice));
  if (!shown) log::warn("[{}] Failed to show error notification: {}", tag, shown.error());
  emit_logged(fx, "asr-error", error);
}

// A failed recognition: the protected record finalised, or a new error
// record with the audio; then, unless the user was told otherwise already,
// the notice with the reason.
enum class FailureNotice { show, already_told };
Task<void> failure_record(RecognitionEffects& fx, BatchFailure& f, FailureNotice notice) {
  std::string kept;
  if (auto done = co_await fx.finalize_protected_record(f.text, f.provider, f.model)) {
    if (!done->record) {
      log::warn("[VoiceInput] Failed to finalize protected voice input record {} as error: {}", done->id,
                done->record.error());
    } else if (*done->record) {
      kept = record_id(**done->record);
      if (done->first_told)
        (void)fx.emit_to("main", "transcription-added", **done->record);
      else
        emit_logged(fx, "transcription-updated", **done->record);
    }
  } else {
    auto saved = co_await fx.save_error_record(f.samples, f.text, std::optional<FocusInfo>(fx.cached_focus()));
    if (saved) {
      kept = record_id(*saved);
      (void)fx.emit_to("main", "transcription-added", *saved);
    } else {
      log::error("[ASR] Failed to save error record: {}", saved.error());
    }
  }
  if (notice == FailureNotice::show) co_await show_recognition_failure(fx, f.text, kept, "ASR");
  if (idle_condition(fx)) return_to_idle(fx);
}

// Credentials missing: the protected record (if any) says so; the notice
// asks to sign in or to configure the recogniser.
Task<void> missing_credentials(RecognitionEffects& fx, BatchFailure& f) {
  co_await fx.drop_untold_protected_record();
  (void)co_await fx.finalize_protected_record_as_error(std::move(f.text), f.provider, f.model);
  if (idle_condition(fx)) {
    fx.clear_processing();
    std::string kind = asr::cloud::needs_sign_in(f.provider) ? "member-login-required" : "asr-error";
    co_await fx.show_notification(std::move(kind));
    emit_logged(fx, "recording-status-changed", "idle");
    fx.park_overlay_offscreen();
  }
}

// The member service refused the sign-in of a finished recording: the
// windows hear of it, the protected record keeps the sign-in text (no new
// record: the recording is not kept), and the notice comes after the return
// to idle, on its own task.
Task<void> sign_in_expired_notice_after_idle(const RecognitionEffectsPtr& fx, BatchFailure& f) {
  emit_logged(*fx, "auth-expired", nullptr);
  co_await fx->drop_untold_protected_record();
  (void)co_await fx->finalize_protected_record_as_error(std::move(f.text), f.provider, f.model);
  if (!idle_condition(*fx)) co_return;
  fx->clear_processing();
  emit_logged(*fx, "recording-status-changed", "idle");
  auto notice = [fx]() -> Task<void> {
    std::string kind = "member-login-required";
    co_await fx->show_notification(std::move(kind));
  };
  auto ex = co_await boost::asio::this_coro::executor;
  (void)dovize::spawn(ex, std::move(notice));
}

// --- The live road's failures

constexpr std::size_t kSilentCaptureSamples = 48000;  // one second at 48 kHz
constexpr std::int32_t kSilentPeak = 10;

// The clean-up of a failed live session, on the blocking pool.
Task<void> clean_up_live_session(RecognitionEffects& fx, std::string_view tag) {
  std::function<void()> job = [&fx, tag] { cleanup_streaming_resources(fx, tag); };
  co_await fx.off_thread(std::move(job));
}

// Neither a new recording nor an undoable cancel owns the state.
bool idle_owned(RecognitionEffects& fx) { return !fx.is_recording() && !fx.cancel_pending(); }

void send_idle(RecognitionEffects& fx) {
  emit_logged(fx, "recording-status-changed", "idle");
  fx.park_overlay_offscreen();
}

std::int32_t peak_of(const std::vector<int16_t>& samples) {
  std::int32_t peak = 0;
  for (auto v : samples) peak = std::max<std::int32_t>(peak, std::abs(static_cast<std::int32_t>(v)));
  return peak;
}

bool silent_capture(const std::vector<int16_t>& samples) {
  return samples.size() >= kSilentCaptureSamples && peak_of(samples) < kSilentPeak;
}

// The protected record finalised without the provider's names, announced
// when the history returned it.
Task<bool> finalize_protected_unnamed(RecognitionEffects& fx, const std::string& error) {
  auto done = co_await fx.finalize_protected_record(error, std::nullopt, std::nullopt);
  if (!done) co_return false;
  if (done->record && *done->record)
    (void)fx.emit_to("main", done->first_told ? "transcription-added" : "transcription-updated", **done->record);
  co_return true;
}

// The sign-in expired during a live session: the windows hear of it, the
// live session is cleaned up, the recording is kept (the protected record,
// else a new error record with the audio) for a retry after signing in, and
// the notice with its message is shown before the return to idle.
Task<void> sign_in_expired_keeping_audio(RecognitionEffects& fx, StreamingFailure& f) {
  emit_logged(fx, "auth-expired", nullptr);
  log::info("[Streaming ASR] Session expired, showing member-login-required notification");
  nlohmann::ordered_json payload;
  payload["message"] = "Your sign-in expired. Sign in again to keep using member-only models.";
  payload["reason"] = "expired";
  co_await clean_up_live_session(fx, "Streaming ASR Auth Expired");
  // Mended: the dictation is kept for a retry after signing in.
  const bool finalized = co_await finalize_protected_unnamed(fx, f.message);
  if (!finalized && !f.audio.empty()) {
    auto saved = co_await fx.save_error_record(std::move(f.audio), f.message, fx.session_focus());
    if (saved) (void)fx.emit_to("main", "transcription-added", *saved);
  }
  std::optional<std::string> notice = payload.dump();
  (void)co_await fx.show_notification_with("member-login-required", std::move(notice));
  if (!fx.is_recording()) send_idle(fx);
}

// The microphone gave only silence: its notice, and the capture rebuilt.
Task<void> live_silent_capture(RecognitionEffects& fx, StreamingFailure& f) {
  log::warn(
      "[Streaming ASR] Silent capture during cloud ASR error (duration: {}s, peak: {}), showing microphone "
      "notification",
      static_cast<double>(f.audio.size()) / static_cast<double>(kSilentCaptureSamples), peak_of(f.audio));
  const std::string device = co_await fx.microphone_label();
  co_await clean_up_live_session(fx, "Streaming ASR Silent Capture Error");
  // Mended: a pending protected record ends as an error instead of staying
  // "processing"; silence shorter than 5 s keeps none.
  co_await fx.drop_untold_protected_record();
  (void)co_await finalize_protected_unnamed(fx, f.message);
  (void)fx.position_overlay();
  std::optional<std::string> notice = device;
  auto shown = co_await fx.show_notification_with("microphone-error", std::move(notice));
  if (!shown) log::warn("[Streaming ASR] Failed to show microphone notification: {}", shown.error());
  if (idle_owned(fx)) {
    send_idle(fx);
  } else {
    log::info("[IdleGuard] New recording active, skipping stale streaming silent-capture error idle");
  }
  fx.rebind_capture_if_idle("cloud_asr_silent_capture_error");
}

// Any other failure: the audio kept in a record, the error shown with that
// record's id.
Task<void> live_recognition_failure(RecognitionEffects& fx, StreamingFailure& f) {
  const std::string& e = f.message;
  const std::optional<FocusInfo> focus = fx.current_session_focus();
  std::string remembered;
  auto [provider, model] = fx.active_asr_model_name();
  if (auto done = co_await fx.finalize_protected_record(e, provider, model)) {
    if (!done->record) {
      log::error("[Streaming ASR] Failed to finalize protected error record: {}", done->record.error());
      fx.keep_protected_record_id(done->id);
    } else if (*done->record) {
      remembered = record_id(**done->record);
      (void)fx.emit_to("main", done->first_told ? "transcription-added" : "transcription-updated", **done->record);
    }
  } else if (!f.audio.empty()) {
    auto saved = co_await fx.save_error_record(std::move(f.audio), e, focus);
    if (!saved) {
      log::error("[Streaming ASR] Failed to save error record: {}", saved.error());
    } else {
      log::info("[Streaming ASR] Saved error record with audio for retry");
      remembered = record_id(*saved);
      (void)fx.emit_to("main", "transcription-added", *saved);
    }
  }
  co_await clean_up_live_session(fx, "Streaming ASR Error");
  co_await show_recognition_failure(fx, e, remembered, "Streaming ASR");
  if (idle_owned(fx)) {
    send_idle(fx);
  } else {
    log::info("[IdleGuard] New recording active, skipping stale streaming ASR error idle");
  }
}

Task<void> settle_live_failure(RecognitionEffects& fx, StreamingFailure& f) {
  log::error("[Streaming ASR] Cloud ASR streaming failed: {}", f.message);
  if (f.message.starts_with(dovize::kAuthExpiredPrefix)) {
    co_await sign_in_expired_keeping_audio(fx, f);
  } else if (silent_capture(f.audio)) {
    co_await live_silent_capture(fx, f);
  } else {
    co_await live_recognition_failure(fx, f);
  }
}

}  // namespace

Task<void> settle_recognition_outcome(RecognitionEnd outcome, std::string trigger_source, RecognitionEffectsPtr fx) {
  if (auto* text = std::get_if<asr::BatchText>(&outcome)) {
    ProviderExtras none;
    co_await fx->process_transcription_result(std::move(text->text), std::move(text->samples),
                                              std::move(trigger_source), text->started, std::move(none));
    co_return;
  }
  if (auto* text = std::get_if<StreamingText>(&outcome)) {
    co_await fx->process_transcription_result(std::move(text->text), std::move(text->samples),
                                              std::move(trigger_source), text->started, std::move(text->extras));
    co_return;
  }
  if (auto* live = std::get_if<StreamingFailure>(&outcome)) {
    co_await settle_live_failure(*fx, *live);
    co_return;
  }
  auto& f = std::get<BatchFailure>(outcome);
  switch (f.kind) {
    case BatchFailureKind::recognition:
      co_await failure_record(*fx, f, FailureNotice::show);
      break;
    case BatchFailureKind::sign_in_missing: {
      emit_logged(*fx, "auth-expired", nullptr);
      std::string kind = "member-login-required";
      co_await fx->show_notification(std::move(kind));
      co_await failure_record(*fx, f, FailureNotice::already_told);
      break;
    }
    case BatchFailureKind::missing_credentials:
      co_await missing_credentials(*fx, f);
      break;
    case BatchFailureKind::sign_in_expired:
      co_await sign_in_expired_notice_after_idle(fx, f);
      break;
  }
}

void cleanup_streaming_resources(RecognitionEffects& fx, std::string_view tag) {
  if (auto st = fx.stop_capture_streaming(); !st) log::warn("[{}] Failed to stop streaming: {}", tag, st.error());
  fx.release_bluetooth_audio_thread();
  fx.restore_mute();
  fx.clear_recording_flag();
  fx.reset_session_slots();
  log::info("[{}] Streaming resources cleaned up", tag);
}

Task<void> finalize_pending_assistant_record(std::string message, RecognitionEffectsPtr fx) {
  if (!fx) co_return;
  auto id = fx->take_pending_assistant_record_id();
  if (!id) co_return;
  co_await fx->finalize_voice_assistant_record(std::move(message), std::move(*id));
}

}  // namespace dovize::recording
