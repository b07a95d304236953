/*
 * Runs the built-in clip through the recogniser the settings name and reports its text and speed
 * as JSON. The clip is decoded, stereo is averaged to mono, and one of four roads takes it: an
 * on-device session, a member session, a paced live session or a single call with the whole
 * recording. Each road returns a Stage, which the last step turns into a result, a plain failure
 * or one marked as a failed test. The member and paced roads share open_live and await_result. A
 * road that times itself says so in its Stage; otherwise the time of the whole road counts.
 */
#include "asr/front/performance_test.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/error_text.hpp"
#include "asr/local/app_events.hpp"
#include "asr/front/batch.hpp"
#include "asr/front/error_texts.hpp"
#include "asr/front/event_pump.hpp"
#include "asr/front/routing.hpp"
#include "assets/assets.hpp"
#include "audio/audio_utils.hpp"
#include "config/asr_sections.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr {

namespace msg = asr_error_message;

namespace {

constexpr uint32_t kSendSeconds = 15;

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : std::string("None");
}

// How a stage of the test ended: a text, or a failure that leaves at once
// (setup) or through the result stage ("Test failed: ...").
struct Stage {
  // Set only on success: the caller takes a Stage without text as a failure and reads `error`.
  std::optional<std::string> text;
  std::string error;
  bool setup = false;  // leaves without the "Test failed: " prefix
  // Empty when the road did not time itself; the caller then measures from before the road began.
  std::optional<uint64_t> time_ms;
};
Stage setup_failure(std::string e) { return Stage{std::nullopt, std::move(e), true, std::nullopt}; }
Stage recognition_failure(std::string e, std::optional<uint64_t> ms = std::nullopt) {
  return Stage{std::nullopt, std::move(e), false, ms};
}

// Counts real milliseconds on the context's clock, whatever length `second` is scaled to, and
// drops the fraction.
uint64_t ms_since(const FrontTimings& t, std::chrono::steady_clock::time_point from) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.now() - from).count());
}

// Waits for the completed text until the deadline, partials dropped; the
// session is closed on every outcome.
Task<Stage> await_result(AsyncSession& session, const cloud::SpeedTestLiveTexts& texts, uint32_t wait_seconds,
                         std::chrono::steady_clock::time_point measured_from, const FrontTimings& t) {
  const auto deadline = t.now() + t.seconds(wait_seconds);
  Stage out;
  for (;;) {
    const auto now = t.now();
    if (now >= deadline) {
      out = recognition_failure(dovize::error_to_string(texts.deadline.zh, texts.deadline.en, uint64_t{wait_seconds}));
      break;
    }
    auto ev = co_await session.next_event(std::chrono::duration_cast<nanoseconds>(deadline - now));
    if (!ev) continue;  // the deadline is checked again
    if (!*ev) {
      out = recognition_failure(dovize::error_to_string(texts.failed_wait.zh, texts.failed_wait.en, ev->error()));
      break;
    }
    const auto& event = **ev;
    // A read that ended without an event is no failure either: the loop goes round and the
    // deadline decides.
    if (!event || event->kind == AsrStreamEvent::Kind::Partial) continue;
    if (event->kind == AsrStreamEvent::Kind::Error) {
      out = recognition_failure(dovize::error_to_string(texts.error_event.zh, texts.error_event.en, event->text));
      break;
    }
    out.text = event->text;
    break;
  }
  // Taken before the close, so a slow close does not add to the measured time. Failures carry a
  // time too.
  out.time_ms = ms_since(t, measured_from);
  (void)co_await session.close(t.seconds(t.close_seconds));
  co_return out;
}

// Leaves time_ms empty, so the time reported for this road includes opening the session and
// closing it.
Task<Stage> local_path(const config::AppConfig& settings, const std::vector<int16_t>& mono, uint32_t wait_seconds,
                       const FrontContext& ctx) {
  log::info("[Performance Test] Using local ONNX ASR");
  auto route = local_asr_route(settings.language, local_model_id_for(settings));
  log::debug("[Performance Test] Using model: {}, language: {}", debug_optional(route.model),
             debug_optional(route.language));
  auto opened = co_await box_asr_future(ctx, std::move(route));
  if (!opened) co_return setup_failure(std::string(msg::kLocalStreamStart) + opened.error());
  auto session = std::move(*opened);
  auto sent = co_await session->send_audio(mono, std::nullopt);
  // Without a limit the call is waited for to its end, so the outer optional holds a value and is
  // read unchecked.
  if (!*sent) co_return setup_failure(std::string(msg::kLocalAudioSend) + sent->error());
  // The event is held in `ev`, so the session can be closed before the outcome is looked at, and
  // one close serves all the returns below.
  auto ev = co_await session->next_event(ctx.timings.seconds(wait_seconds));
  (void)co_await session->close(ctx.timings.seconds(ctx.timings.close_seconds));
  // Two cases count as a timeout: no answer within the limit, and a session that returned in time
  // but without an event. Once this and the next check have passed, `**ev` holds an event.
  if (!ev || (*ev && !**ev))
    co_return recognition_failure("Transcription timed out after " + std::to_string(wait_seconds) + "s");
  if (!*ev) co_return recognition_failure("Transcription failed: " + ev->error());
  if ((**ev)->kind == AsrStreamEvent::Kind::Error) co_return recognition_failure("ASR error: " + (**ev)->text);
  Stage out;
  out.text = std::move((**ev)->text);
  co_return out;
}

Task<Result<std::unique_ptr<AsyncSession>>> open_live(const FrontContext& ctx, cloud::LiveConnectRequest request) {
  auto entry = ctx.registry ? ctx.registry->find(request.provider) : nullptr;
  if (!entry) co_return err(cloud::unsupported_provider_text(request.provider));
  auto connected = co_await entry->connect(std::move(request));
  // The "connect:" marker lets callers tell a failed connection from an unsupported provider; they
  // cut it off before building the text shown.
  if (!connected) co_return err("connect:" + connected.error());
  co_return std::make_unique<AsyncSession>(std::move(*connected));
}

// A live session fed at real-time pace (Soniox, ElevenLabs with a realtime
// model, OpenAI realtime), opened as a dictation opens it for the speed test.
Task<Stage> streaming_path(const cloud::CloudAsrInfo& info, const config::AppConfig& settings,
                           const std::vector<int16_t>& mono, uint32_t rate, uint32_t wait_seconds,
                           const FrontContext& ctx) {
  const std::string& provider = settings.asr.provider;
  const auto& texts = *info.speed_test_live;
  cloud::LiveCall call;
  call.for_test = true;
  auto opening = info.live_opening(settings, call);
  if (!opening) co_return setup_failure(std::move(opening).error());
  auto entry = ctx.registry ? ctx.registry->find(provider) : nullptr;
  if (!entry) co_return setup_failure(cloud::unsupported_provider_text(provider));
  auto opened = co_await open_live(ctx, opening->connect);
  if (!opened) {
    std::string e = std::move(opened).error();
    co_return setup_failure(msg::provider_failure_text(texts.connect, e.substr(std::string_view("connect:").size())));
  }
  auto session = std::move(*opened);
  const auto& t = ctx.timings;
  // The replay runs in the session's own task, which can outlast this coroutine if the test is
  // aborted. It therefore shares ownership of a copy instead of referring to `mono`.
  auto samples = std::make_shared<const std::vector<int16_t>>(mono);
  auto replay = [entry, samples, rate](StreamingAsrSession& s) {
    return entry->send_recorded_audio_paced(s, *samples, rate);
  };
  // No limit is set, since a paced replay lasts about as long as the clip itself. `sent` therefore
  // holds a value.
  auto sent = co_await session->run_on_session(std::move(replay), std::nullopt);
  if (!sent->ok()) co_return setup_failure(sent->error());
  log::info("[Performance Test] Sent {} benchmark audio in realtime pace: {} samples at 16kHz", texts.label,
            sent->value());
  // The clock starts once the replay is over, so the time spent feeding audio is left out: a 10 s
  // clip whose text comes 800 ms after this point counts as 800 ms.
  const auto measured_from = t.now();
  auto finished = co_await session->finish(t.seconds(kSendSeconds));
  if (!finished) co_return setup_failure(msg::provider_failure_text(texts.finish, "finish timeout"));
  if (!*finished) co_return setup_failure(msg::provider_failure_text(texts.finish, finished->error()));
  co_return co_await await_result(*session, texts, wait_seconds, measured_from, t);
}

Task<Stage> member_path(const cloud::CloudAsrInfo& info, const config::AppConfig& settings,
                        const std::optional<std::string>& token, const std::vector<int16_t>& mono, uint32_t rate,
                        uint32_t wait_seconds, const FrontContext& ctx) {
  if (!token || token->empty()) {
    if (emit_global_event("auth-expired", nullptr) && ctx.hooks) {
      auto hooks = ctx.hooks;
      auto ex = co_await boost::asio::this_coro::executor;
      // Spawned as a task of its own, so the sign-in failure is returned without waiting for the
      // notification. The captured pointer keeps the hooks alive until then.
      auto notice = [hooks]() -> Task<void> {
        std::string kind = "member-login-required";
        co_await hooks->show_notification(std::move(kind));
      };
      (void)dovize::spawn(ex, std::move(notice));
    }
    co_return setup_failure("Please sign in");
  }
  const auto& texts = *info.speed_test_live;
  cloud::LiveCall call;
  call.session_token = token;
  call.for_test = true;
  auto opening = info.live_opening(settings, call);
  if (!opening) co_return setup_failure(std::move(opening).error());
  auto opened = co_await open_live(ctx, opening->connect);
  if (!opened) {
    std::string e = std::move(opened).error();
    // An unsupported provider comes without the marker and its text is passed on unchanged.
    // Otherwise substr(8) drops the eight characters of "connect:".
    if (!e.starts_with("connect:")) co_return setup_failure(std::move(e));
    co_return setup_failure(msg::provider_failure_text(texts.connect, e.substr(8)));
  }
  auto session = std::move(*opened);
  auto sent = co_await send_recorded_audio_and_finish(*session, mono, rate, ctx.timings);
  if (!sent) co_return setup_failure(std::move(sent).error());
  log::info("[Performance Test] Sent member ASR benchmark audio in realtime pace: {} samples at 16kHz", *sent);
  // Timing starts after the stream has been finished, so the flush is not counted here, whereas
  // streaming_path starts its clock before finishing.
  co_return co_await await_result(*session, texts, wait_seconds, ctx.timings.now(), ctx.timings);
}

// The recognisers called once with the whole clip, with the request a
// finished recording of the same settings gets.
Task<Stage> one_call_path(const cloud::CloudAsrInfo& info, const config::AppConfig& settings,
                          const std::vector<int16_t>& mono, uint32_t rate, const FrontContext& ctx) {
  const auto& t = ctx.timings;
  const std::string& provider = settings.asr.provider;
  cloud::RecordingCall call;
  call.samples = mono;
  call.sample_rate = rate;
  // The call is timed from here: a request that reads the dictionary's terms
  // reads them within it.
  const auto measured_from = t.now();
  auto request = info.recorded_request(settings, call);
  if (!request) co_return setup_failure(std::move(request).error());
  if (!ctx.registry || !ctx.registry->find(provider))
    co_return setup_failure(cloud::unsupported_provider_text(provider));
  auto r = co_await recognise_recorded(*request, ctx);
  const uint64_t ms = ms_since(t, measured_from);
  if (!r) {
    std::string text = msg::provider_failure_text(info.speed_test_failure_text, r.error());
    // The recogniser's entry decides how a failed call is reported: as a setup failure its text
    // stands alone, otherwise it gets the "Test failed" prefix.
    if (info.speed_test_failure == cloud::SpeedTestFailure::setup) co_return setup_failure(std::move(text));
    co_return recognition_failure(std::move(text), ms);
  }
  Stage out;
  out.text = std::move(*r);
  out.time_ms = ms;
  co_return out;
}

}  // namespace

// The ordered document keeps the fields in the order set here. dump() throws on text that is not
// valid UTF-8, which the catch turns into an error.
Result<std::string> serialize_asr_performance_result(const AsrPerformanceResult& r) {
  try {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["success"] = r.success;
    doc["transcription_text"] = r.transcription_text;
    doc["audio_duration_secs"] = r.audio_duration_secs;
    doc["transcription_time_secs"] = r.transcription_time_secs;
    doc["speed_multiplier"] = r.speed_multiplier;
    return doc.dump();
  } catch (const std::exception& e) {
    return err(std::string("Failed to serialize result: ") + e.what());
  }
}

Task<Result<std::string>> test_asr_performance_run(config::AppConfig settings, std::optional<std::string> token,
                                                   FrontContext ctx) {
  log::info("[Performance Test] Starting ASR performance test");
  auto wav = audio::wav_to_samples(assets::test_clip_wav());
  if (!wav) co_return err("Failed to parse benchmark audio: " + wav.error());
  log::info("[Performance Test] Audio spec - Sample rate: {}Hz, Channels: {}, Bits: {}", wav->sample_rate,
            wav->channels, wav->bits);
  const uint32_t rate = wav->sample_rate;
  // The sample count covers all channels, hence the division by rate times channels: 960000
  // samples of 48000 Hz stereo give 10000 ms. This must come before the samples are moved out
  // below.
  const uint64_t audio_ms = wav->samples.size() * 1000ull / (uint64_t{rate} * wav->channels);
  const double audio_secs = static_cast<double>(audio_ms) / 1000.0;
  log::info("[Performance Test] Audio duration: {:.2f}s ({} samples)", audio_secs, wav->samples.size());
  std::vector<int16_t> mono;
  if (wav->channels == 2) {
    mono.reserve((wav->samples.size() + 1) / 2);
    for (size_t i = 0; i < wav->samples.size(); i += 2) {
      const int32_t a = wav->samples[i];
      // An odd last sample is paired with silence, which is why the reserve above rounds up.
      const int32_t b = i + 1 < wav->samples.size() ? wav->samples[i + 1] : 0;
      // The sum is formed in 32 bits and the average fits 16 again: 30000 and 20000 give 25000.
      mono.push_back(static_cast<int16_t>((a + b) / 2));
    }
  } else {
    mono = std::move(wav->samples);
  }
  log::info("[Performance Test] Final audio samples: {} ({}Hz)", mono.size(), rate);

  const std::string provider = settings.asr.provider;
  // Twice the clip's whole seconds, but at least 30: a 12.9 s clip gives 24 and so waits 30 s, a
  // 40 s clip waits 80 s.
  const uint32_t wait_seconds = std::max<uint32_t>(30, 2 * static_cast<uint32_t>(audio_ms / 1000));
  const auto started = ctx.timings.now();
  Stage stage;
  const auto* info = cloud::find_cloud_asr_info(provider);
  // A provider without a cloud entry is tested on the local engine, so an unknown name ends up
  // there as well.
  if (!info) {
    stage = co_await local_path(settings, mono, wait_seconds, ctx);
  } else {
    log::info("[Performance Test] Using cloud ASR ({})", provider);
    switch (info->speed_test) {
      case cloud::SpeedTestRoad::member_session:
        stage = co_await member_path(*info, settings, token, mono, rate, wait_seconds, ctx);
        break;
      case cloud::SpeedTestRoad::paced_live_session:
        if (info->live_model(settings)) {
          stage = co_await streaming_path(*info, settings, mono, rate, wait_seconds, ctx);
          break;
        }
        // The settings name no live model for this provider, so the clip goes through the single
        // call instead.
        [[fallthrough]];
      case cloud::SpeedTestRoad::one_call:
        stage = co_await one_call_path(*info, settings, mono, rate, ctx);
        break;
    }
  }
  // Setup failures leave with their own text, before any time is worked out.
  if (!stage.text && stage.setup) co_return err(std::move(stage.error));

  const uint64_t time_ms = stage.time_ms.value_or(ms_since(ctx.timings, started));
  // Processing time over clip length: 2000 ms for a 10000 ms clip gives 0.2, and so a speed
  // multiplier of 5 below. A clip of zero length gives 0 instead of a division by zero.
  const double rtf = audio_ms > 0 ? static_cast<double>(time_ms) / static_cast<double>(audio_ms) : 0.0;
  if (!stage.text) {
    log::warn("[Performance Test] Failed: {}", stage.error);
    co_return err(dovize::error_to_string("测试失败：{}", "Test failed: {}", stage.error));
  }
  log::info("[Performance Test] Success - Duration: {:.2f}s, Transcription time: {:.2f}s, RTF: {:.3f}", audio_secs,
            static_cast<double>(time_ms) / 1000.0, rtf);
  AsrPerformanceResult result;
  result.transcription_text = std::move(*stage.text);
  result.audio_duration_secs = audio_secs;
  result.transcription_time_secs = static_cast<double>(time_ms) / 1000.0;
  // A time under one millisecond is counted as 0 and makes rtf 0; the multiplier is then reported
  // as 0 rather than infinity.
  result.speed_multiplier = rtf > 0 ? 1.0 / rtf : 0.0;
  co_return serialize_asr_performance_result(result);
}

}  // namespace dovize::asr
