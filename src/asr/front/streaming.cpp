/*
 * Runs one live recognition from the opening of the session to the final text. Captured 48 kHz
 * samples arrive over a channel, are cut into blocks, resampled to 16 kHz and sent until the stop
 * signal; then the rest is flushed and the final event awaited. cloud_streaming_session opens and
 * closes the session and shapes the result, while live_run does the work in between. The two share
 * a LiveRun, so the audio received so far survives a failure and goes back with it. The session
 * calls keep one order: connect, send, finish, wait for events, take the accessors, close.
 */
#include "asr/front/streaming.hpp"

#include <algorithm>

#include "core/error_text.hpp"
#include "asr/front/error_texts.hpp"
#include "asr/front/event_pump.hpp"
#include "asr/front/routing.hpp"
#include "config/asr_sections.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr {

namespace {

constexpr uint32_t kSendSeconds = 15;
constexpr uint32_t kFinalWaitSeconds = 30;

// Takes what already waits in the channel, without blocking. Failures before the live loop use it
// so that the audio recorded meanwhile is handed back.
std::vector<int16_t> drain(const std::shared_ptr<audio::LiveAudioChannel>& ch) {
  std::vector<int16_t> out;
  if (!ch) return out;
  while (auto c = ch->try_receive()) out.insert(out.end(), c->samples.begin(), c->samples.end());
  return out;
}

// The failure as the record and the notice give it; the recogniser's own
// words go to the log when they differ.
StreamingResult failure(std::string message, std::vector<int16_t> audio) {
  std::string reason = asr_error_message::failure_reason(message, dovize::kAsrFallback);
  if (reason != message) log::warn("[CloudASR-Streaming] Recognition failed: {}", message);
  return StreamingFailure{std::move(reason), std::move(audio)};
}

}  // namespace

StreamingAsrRequest build_streaming_request(const config::AppConfig& s, const std::optional<std::string>& token,
                                            std::optional<nlohmann::ordered_json> correction) {
  StreamingAsrRequest r;
  r.settings = s;
  // An empty token counts as signed out, the same as none.
  if (token && !token->empty()) r.call.session_token = token;
  r.call.correction_context = std::move(correction);
  return r;
}

Task<Status> streaming_send_audio(AsyncSession& session, std::vector<int16_t> samples, const FrontTimings& t) {
  auto r = co_await session.send_audio(std::move(samples), t.seconds(kSendSeconds));
  // The answer has two layers: the outer one is empty when the time limit passed, the inner one
  // carries the session's own error.
  if (!r) co_return err("Sending audio timed out. Check your network connection");
  if (!*r) co_return err(dovize::error_to_string("发送音频失败: {}", "Failed to send audio: {}", r->error()));
  co_return Status{};
}

// The open session's live loop, flush and final wait: the completed text,
// or the failure text (the caller closes the session).
struct LiveRun {
  // At the captured rate, not the sent one, and filled chunk by chunk.
  std::vector<int16_t> received;
  std::string trigger_source;
  std::chrono::steady_clock::time_point flushed_at;
};

// The reference parameters are used across suspensions, so the caller must keep the objects alive
// until the task ends; cloud_streaming_session does so by awaiting it at once.
Task<Result<std::string>> live_run(LiveRun& run, AsyncSession& session, const StreamingAsrRequest& request,
                                   const std::shared_ptr<audio::LiveAudioChannel>& audio,
                                   const std::shared_ptr<StreamingAudioBuffer>& buffer, StreamingStopSignal& stop,
                                   const FrontTimings& t) {
  // ---- Live loop
  log::debug("[CloudASR-Streaming] WebSocket connected, starting audio processing loop");
  const cloud::LivePump* events = streaming_pump(request.settings);
  // Counted in 48 kHz samples, since it is compared with `pending` before resampling.
  const size_t threshold = events ? events->block_samples : cloud::kLiveBlockSamples;
  auto last_send = t.now();
  // True during the first pass, so that audio captured while connecting goes out without spacing.
  // Later blocks are held at least `send_spacing` apart.
  bool backlog = true;
  bool stopped = false;
  std::vector<int16_t> pending;
  size_t pending_at = 0;  // samples of `pending` already sent
  uint64_t samples_sent = 0;

  // Without a pump this returns at once and events stay unread until the final wait. The closure
  // captures by reference, so each call must be awaited in place.
  auto pump = [&](nanoseconds budget) -> Task<Status> {
    if (!events) co_return Status{};
    co_return co_await streaming_result_loop(budget, session, *events, t);
  };

  for (;;) {
    if (!stopped) {
      auto s = stop.try_receive();
      // A closed signal also counts as a stop, with an empty trigger source; otherwise the loop
      // would run on with nobody left to end it.
      if (s.ok() || s.status == ChannelStatus::closed) {
        run.trigger_source = s.ok() ? std::move(*s) : std::string();
        log::info("[CloudASR-Streaming] Stop signal received with trigger_source '{}', processing remaining audio",
                  run.trigger_source);
        // Stopping takes one more pass: a tick of sleep, then the channel is emptied, and only
        // then does the loop break. Leaving here would lose the last captured samples.
        stopped = true;
        continue;
      }
    }
    co_await sleep_for(t.tick);
    bool channel_empty = false;
    while (!channel_empty) {
      auto chunk = audio ? audio->try_receive() : Received<audio::CapturedAudio>::none(ChannelStatus::closed);
      // Empty and closed are treated alike, and a missing channel reads as closed: none of them
      // ends the live loop, which waits for the stop signal.
      if (!chunk) {
        channel_empty = true;
        break;
      }
      const auto& s = chunk->samples;
      run.received.insert(run.received.end(), s.begin(), s.end());
      if (buffer) buffer->append(s);
      pending.insert(pending.end(), s.begin(), s.end());
      // One chunk can complete several blocks or none. With a threshold of 4800, 10000 pending
      // samples give two blocks and leave 400 for the next chunk.
      while (pending.size() - pending_at >= threshold) {
        if (!backlog) {
          const auto since = t.now() - last_send;
          if (since < t.send_spacing) {
            // With a spacing of 100 ms and 30 ms gone, 70 ms remain. A recogniser with a pump
            // spends them reading events, the others sleep.
            const auto rest = std::chrono::duration_cast<nanoseconds>(t.send_spacing - since);
            if (!events) {
              co_await sleep_for(rest);
            } else if (auto p = co_await pump(rest); !p) {
              co_return err(std::move(p).error());
            }
          }
        }
        // Each block is resampled on its own, starting at its first sample: 4800 samples become
        // 1600. A block size divisible by 3 keeps the sample spacing even across block borders.
        auto block = resample_pcm16(std::span<const int16_t>(pending).subspan(pending_at, threshold), 48000, 16000);
        pending_at += threshold;
        // Read before the block is moved into the send.
        const size_t n = block.size();
        if (auto r = co_await streaming_send_audio(session, std::move(block), t); !r)
          co_return err(std::move(r).error());
        samples_sent += n;
        last_send = t.now();
        if (auto p = co_await pump(t.pump_after_send); !p) co_return err(std::move(p).error());
      }
      if (pending_at > 0) {
        // Sent samples are erased once per chunk, not once per block, which saves shifting the
        // rest each time. `pending_at` is an offset into `pending` and must be reset with it.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending_at));
        pending_at = 0;
      }
    }
    backlog = false;
    if (stopped) break;
    if (auto p = co_await pump(t.pump_after_send); !p) co_return err(std::move(p).error());
  }

  // ---- Flush and finish
  if (!pending.empty()) {
    // What is left is shorter than one block and goes out without spacing.
    auto block = resample_pcm16(pending, 48000, 16000);
    pending.clear();
    if (!block.empty()) {
      const size_t n = block.size();
      if (auto r = co_await streaming_send_audio(session, std::move(block), t); !r) co_return err(std::move(r).error());
      samples_sent += n;
    }
  }
  log::debug("[CloudASR-Streaming] Sent total {} samples ({:.2f}s) to cloud ASR", samples_sent,
             static_cast<double>(samples_sent) / 16000.0);
  auto finished = co_await session.finish(t.seconds(kSendSeconds));
  if (!finished) co_return err("Flushing audio timed out. Check your network connection");
  if (!*finished)
    co_return err(dovize::error_to_string("音频刷新失败: {}", "Failed to flush audio: {}", finished->error()));
  log::debug("[CloudASR-Streaming] Audio flush sent, waiting for transcription result...");
  // Also kept in `run`, because the caller measures the final wait from it.
  run.flushed_at = t.now();
  const auto flushed_at = run.flushed_at;

  // ---- Final wait
  for (;;) {
    // Elapsed time is cut to whole seconds: after 12.7 s `whole` is 12 and the next wait may last
    // 18. Values of 30 or more return first, so the unsigned subtraction cannot wrap.
    const auto whole = static_cast<uint32_t>(std::max(0.0, t.elapsed_seconds(flushed_at)));
    if (whole >= kFinalWaitSeconds) co_return err("Cloud transcription timed out");
    auto ev = co_await session.next_event(t.seconds(kFinalWaitSeconds - whole));
    if (!ev) co_return err("Cloud transcription timed out");
    if (!*ev)
      co_return err(dovize::error_to_string("云端转写失败: {}", "Cloud transcription failed: {}",
                                            dovize::localize_error_message(ev->error(), dovize::kAsrFallback)));
    const auto& event = **ev;
    // Partial and empty events do not renew the limit; the next wait gets only the time still
    // left.
    if (!event || event->kind == AsrStreamEvent::Kind::Partial) continue;
    if (event->kind == AsrStreamEvent::Kind::Error)
      co_return err(dovize::error_to_string("云端转写错误: {}", "Cloud transcription error: {}",
                                            dovize::localize_error_message(event->text, dovize::kAsrFallback)));
    co_return event->text;
  }
}

Task<StreamingResult> cloud_streaming_session(std::shared_ptr<audio::LiveAudioChannel> audio,
                                              StreamingAsrRequest request, std::shared_ptr<StreamingAudioBuffer> buffer,
                                              StreamingStopSignal stop, FrontContext ctx) {
  const FrontTimings& t = ctx.timings;
  const std::string& provider = request.settings.asr.provider;
  log::info("[CloudASR-Streaming] Starting real-time streaming ASR (provider: {})...", provider);

  // ---- Opening
  const auto* info = cloud::find_cloud_asr_info(provider);
  if (!info || !info->live_opening) co_return failure(cloud::unsupported_provider_text(provider), drain(audio));
  auto opening = info->live_opening(request.settings, request.call);
  if (!opening) {
    // A recogniser that needs the sign-in found none: the windows hear of
    // it and the sign-in notice is shown.
    if (info->credential == cloud::AsrCredential::sign_in && ctx.hooks) {
      auto hooks = ctx.hooks;
      (void)hooks->emit("auth-expired", nullptr);
      // The notice runs as a task of its own, so the failure returns without waiting for it. It
      // captures its own copy of `hooks`, as `ctx` may be gone by the time it runs.
      auto ex = co_await boost::asio::this_coro::executor;
      auto notice = [hooks]() -> Task<void> {
        std::string kind = "member-login-required";
        co_await hooks->show_notification(std::move(kind));
      };
      (void)dovize::spawn(ex, std::move(notice));
    }
    co_return failure(std::move(opening).error(), drain(audio));
  }
  auto entry = ctx.registry ? ctx.registry->find(provider) : nullptr;
  if (!entry) co_return failure(cloud::unsupported_provider_text(provider), drain(audio));
  auto connected = co_await entry->connect(opening->connect);
  if (!connected) co_return failure(opening->connect_failure(connected.error()), drain(audio));
  AsyncSession session(std::move(*connected));

  LiveRun run;
  auto text = co_await live_run(run, session, request, audio, buffer, stop, t);
  if (!text) {
    (void)co_await session.close(t.seconds(t.close_seconds));
    // From here on the audio comes from `run`, since live_run has already taken it out of the
    // channel.
    co_return failure(std::move(text).error(), std::move(run.received));
  }
  const auto flushed_at = run.flushed_at;
  std::vector<int16_t>& received = run.received;
  const std::string& trigger_source = run.trigger_source;

  // ---- Result
  StreamingOutcome out;
  // Has to come before the close. When the accessors cannot be had in time, these fields keep
  // their defaults and the text is still returned.
  if (auto acc = co_await session.take_accessors(t.seconds(t.close_seconds))) {
    out.model_time_ms = acc->model_time;
    out.text_pair = std::move(acc->text_pair);
    out.trace_id = std::move(acc->trace_id);
  }
  log::info("[CloudASR-Streaming] Transcription completed in {:.2f}s: {} chars, trigger_source: {}",
            std::chrono::duration<double>(t.now() - flushed_at).count(), text->size(), trigger_source);
  (void)co_await session.close(t.seconds(t.close_seconds));
  // Judged on the 48 kHz samples, the rate is_near_silent counts in, and before `received` is
  // moved into the result.
  const bool near_silent = is_near_silent(received);
  out.text = drop_near_silent_result(provider, std::move(*text), near_silent);
  out.trigger_source = trigger_source;
  out.audio = std::move(received);
  // Measured after the close, so it also covers taking the accessors and closing.
  out.final_wait_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.now() - flushed_at).count());
  co_return out;
}

std::string volcengine_asr_error_text(std::string_view error) {
  if (error.find("403") != std::string_view::npos || error.find("Forbidden") != std::string_view::npos)
    return "Volcengine access denied. Check your key, resource permissions, service status, or account status";
  std::string text = dovize::localize_if_cjk(error);
  // A text that already names the vendor is kept as it is, so the name does not appear twice.
  if (text.starts_with("Volcengine")) return text;
  return "Volcengine transcription failed: " + text;
}

}  // namespace dovize::asr
