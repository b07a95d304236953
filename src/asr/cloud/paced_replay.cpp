/*
 * Feeds a finished recording to an open live session at the speed it was spoken and turns the
 * answer into one result. transcribe_through_session runs the steps in order: paced sending,
 * finish, the wait for the final text, then close. The pauses between chunks are spent in
 * pump_live_session, so a provider's error surfaces while audio is still being sent. The session
 * is borrowed throughout, and its calls are awaited one after another.
 */
#include "asr/cloud/paced_replay.hpp"

#include <algorithm>

#include "core/error_text.hpp"
#include "core/log.hpp"

namespace dovize::asr::cloud {

// 48000 samples at 16000 Hz are 3000 ms of audio and give a limit of 126 seconds. A rate of zero
// counts as 1, which avoids a division by zero.
std::chrono::steady_clock::duration recorded_run_limit(std::size_t samples, uint32_t sample_rate) {
  const auto audio =
      std::chrono::milliseconds(static_cast<std::int64_t>(samples) * 1000 / std::max<uint32_t>(sample_rate, 1));
  return 2 * audio + std::chrono::minutes(2);
}

Task<Status> pump_live_session(StreamingAsrSession& session, const LivePump& pump, std::chrono::nanoseconds budget) {
  using steady = std::chrono::steady_clock;
  // No single wait for an event lasts longer than this, so the keep-alive and the deadline get
  // their turn again even when the provider is silent.
  constexpr std::chrono::milliseconds kSlice{25};
  const auto deadline = steady::now() + budget;
  for (;;) {
    if (auto kept = co_await session.keepalive(std::chrono::seconds(10)); !kept)
      co_return err(
          dovize::error_to_string(pump.keepalive.zh, pump.keepalive.en, dovize::localize_if_cjk(kept.error())));
    const auto now = steady::now();
    if (now >= deadline) co_return Status{};
    // Rounded up because a remainder under one millisecond would otherwise become a zero allowance
    // and the loop would spin until the deadline.
    const auto allowance =
        std::chrono::ceil<std::chrono::milliseconds>(std::min<steady::duration>(deadline - now, kSlice));
    auto ev = co_await session.next_event(allowance);
    if (!ev) co_return err(dovize::error_to_string(pump.read.zh, pump.read.en, dovize::localize_if_cjk(ev.error())));
    if (!*ev) continue;
    switch ((*ev)->kind) {
      case AsrStreamEvent::Kind::Partial:
        continue;
      // A final text is a failure at this point: the pump runs before `finish`, with the recording
      // not yet declared complete.
      case AsrStreamEvent::Kind::Completed:
        co_return err(std::string(pump.early_end.en));
      case AsrStreamEvent::Kind::Error:
        co_return err(dovize::error_to_string(pump.provider.zh, pump.provider.en, (*ev)->text));
    }
  }
}

Task<Result<uint64_t>> play_recording_paced(StreamingAsrSession& session, std::span<const int16_t> samples,
                                            uint32_t rate, const LivePump& pump) {
  using steady = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kChunkTime{200};
  // A fifth of a second of input: 8820 samples at 44100 Hz. Rates below 5 would give zero and the
  // loop would never advance, hence the minimum of 1.
  const size_t chunk = std::max<size_t>(1, rate / 5);
  uint64_t sent = 0;
  for (size_t at = 0; at < samples.size(); at += chunk) {
    const auto started = steady::now();
    const auto part = samples.subspan(at, std::min(chunk, samples.size() - at));
    std::vector<int16_t> block = resample_pcm16(part, rate, 16000);
    if (!block.empty()) {
      if (auto st = co_await session.send_audio(block); !st)
        co_return err(dovize::error_to_string("发送音频失败: {}", "Failed to send audio: {}", st.error()));
      sent += block.size();
    }
    if (at + chunk < samples.size()) {
      // The time spent resampling and sending counts towards the chunk's 200 ms: after 30 ms of
      // work, 170 ms are left for pumping. A send slower than 200 ms gets no pause.
      const auto rest = kChunkTime - (steady::now() - started);
      if (rest > steady::duration::zero())
        if (auto p = co_await pump_live_session(session, pump, rest); !p) co_return std::move(p).take_error();
    }
  }
  // The last chunk has no pause after it, so this short drain picks up an error that is already
  // waiting before the caller goes on to `finish`.
  if (auto p = co_await pump_live_session(session, pump, std::chrono::milliseconds(10)); !p)
    co_return std::move(p).take_error();
  co_return sent;
}

Task<FinalWait> wait_for_final_text(StreamingAsrSession& session, uint64_t limit_secs, std::chrono::nanoseconds second,
                                    std::function<void(const std::string&)> on_partial) {
  using steady = std::chrono::steady_clock;
  // `second` is a divisor below, so zero or a negative value is raised to one nanosecond.
  if (second <= std::chrono::nanoseconds::zero()) second = std::chrono::nanoseconds(1);
  const auto start = steady::now();
  for (;;) {
    const auto whole = static_cast<uint64_t>((steady::now() - start) / second);
    if (whole >= limit_secs) co_return FinalWait{};
    // With a limit of 30 and a `second` of 1 s, 12.4 s after the start `whole` is 12 and the next
    // wait is given 18 s.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(second * static_cast<int64_t>(limit_secs - whole));
    auto ev = co_await session.next_event(left);
    if (!ev) co_return FinalWait{FinalWait::Kind::Failed, ev.error()};
    if (!*ev) co_return FinalWait{};
    AsrStreamEvent& e = **ev;
    switch (e.kind) {
      case AsrStreamEvent::Kind::Partial:
        if (on_partial) on_partial(e.text);
        continue;
      case AsrStreamEvent::Kind::Completed:
        co_return FinalWait{FinalWait::Kind::Completed, std::move(e.text)};
      case AsrStreamEvent::Kind::Error:
        co_return FinalWait{FinalWait::Kind::Error, std::move(e.text)};
    }
  }
}

Task<Result<std::string>> close_after_final_wait(StreamingAsrSession& session, FinalWait outcome,
                                                 const std::function<std::string(FinalWait)>& failure) {
  using Out = Result<std::string>;
  const bool answered = outcome.kind == FinalWait::Kind::Completed || outcome.kind == FinalWait::Kind::Error;
  auto closed = co_await session.close();
  if (answered && !closed) co_return Out(std::move(closed).take_error());
  if (outcome.kind == FinalWait::Kind::Completed) co_return Out(std::move(outcome.text));
  co_return Out(err(failure(std::move(outcome))));
}

namespace {

// Replaces the first "{}" only; a text without one comes back unchanged.
std::string filled(const std::string& text, const std::string& value) {
  std::string out = text;
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

Task<Result<std::string>> transcribe_through_session(StreamingAsrSession& session, std::span<const int16_t> samples,
                                                     uint32_t sample_rate, const LivePump& pump,
                                                     const PacedRecordingTexts& texts,
                                                     std::chrono::nanoseconds second) {
  using Out = Result<std::string>;
  auto sent = co_await play_recording_paced(session, samples, sample_rate, pump);
  if (!sent) co_return Out(std::move(sent).take_error());
  log::debug("{} Sent recorded audio in realtime pace: {} samples at 16kHz", texts.label, *sent);
  if (auto st = co_await session.finish(); !st) co_return Out(std::move(st).take_error());
  auto outcome = co_await wait_for_final_text(session, 30, second);
  co_return co_await close_after_final_wait(session, std::move(outcome), [&texts](FinalWait w) {
    switch (w.kind) {
      case FinalWait::Kind::Error:
        return filled(texts.provider_error, w.text);
      case FinalWait::Kind::Failed:
        return texts.read_failed.empty() ? std::move(w.text) : filled(texts.read_failed, w.text);
      default:
        return texts.timed_out;
    }
  });
}

}  // namespace dovize::asr::cloud
