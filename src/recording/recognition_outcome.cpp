#include "recording/recognition_outcome.hpp"

#include "asr/cloud/registry.hpp"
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

// A failed recognition: the protected record finalised, or a new error
// record with the audio.
Task<void> failure_record(RecognitionEffects& fx, BatchFailure& f) {
  const bool finalized = co_await fx.finalize_protected_record_as_error(f.text, f.provider, f.model);
  if (!finalized) {
    auto saved = co_await fx.save_error_record(f.samples, f.text, fx.cached_focus());
    if (saved) {
      (void)fx.emit_to("main", "transcription-added", *saved);
    } else {
      log::error("[ASR] Failed to save error record: {}", saved.error());
    }
  }
  if (idle_condition(fx)) return_to_idle(fx);
}

// Credentials missing: the protected record (if any) says so; the notice
// asks to sign in or to configure the recogniser.
Task<void> missing_credentials(RecognitionEffects& fx, BatchFailure& f) {
  (void)co_await fx.finalize_protected_record_as_error(std::move(f.text), f.provider, f.model);
  if (idle_condition(fx)) {
    fx.clear_processing();
    std::string kind = asr::cloud::needs_sign_in(f.provider) ? "member-login-required" : "asr-error";
    co_await fx.show_notification(std::move(kind));
    emit_logged(fx, "recording-status-changed", "idle");
    fx.park_overlay_offscreen();
  }
}

// The member service refused the sign-in: the windows hear of it, the
// protected record keeps the sign-in text, and the notice comes once idle.
Task<void> sign_in_expired(const RecognitionEffectsPtr& fx, BatchFailure& f) {
  emit_logged(*fx, "auth-expired", nullptr);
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

}  // namespace

Task<void> settle_batch_outcome(asr::BatchOutcome outcome, std::string trigger_source, RecognitionEffectsPtr fx) {
  if (auto* text = std::get_if<asr::BatchText>(&outcome)) {
    co_await fx->process_transcription_result(std::move(text->text), std::move(text->samples),
                                              std::move(trigger_source), text->started);
    co_return;
  }
  auto& f = std::get<BatchFailure>(outcome);
  switch (f.kind) {
    case BatchFailureKind::recognition:
      co_await failure_record(*fx, f);
      break;
    case BatchFailureKind::sign_in_missing: {
      emit_logged(*fx, "auth-expired", nullptr);
      std::string kind = "member-login-required";
      co_await fx->show_notification(std::move(kind));
      co_await failure_record(*fx, f);
      break;
    }
    case BatchFailureKind::missing_credentials:
      co_await missing_credentials(*fx, f);
      break;
    case BatchFailureKind::sign_in_expired:
      co_await sign_in_expired(fx, f);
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
