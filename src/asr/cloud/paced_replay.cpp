#include "asr/cloud/paced_replay.hpp"

#include <algorithm>

#include "app/error_text.hpp"
#include "asr/event_pump.hpp"
#include "core/log.hpp"

namespace dovize::asr::cloud {

Task<Status> pump_live_session(StreamingAsrSession& session, PumpKind kind, std::chrono::nanoseconds budget) {
  using steady = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kSlice{25};
  const StreamErrorTexts& texts = stream_error_texts(kind);
  const auto deadline = steady::now() + budget;
  for (;;) {
    if (auto kept = co_await session.keepalive(std::chrono::seconds(10)); !kept)
      co_return err(app::error_to_string(texts.keepalive_zh, texts.keepalive_en, app::localize_if_cjk(kept.error())));
    const auto now = steady::now();
    if (now >= deadline) co_return Status{};
    const auto allowance = std::chrono::ceil<std::chrono::milliseconds>(std::min<steady::duration>(deadline - now, kSlice));
    auto ev = co_await session.next_event(allowance);
    if (!ev) co_return err(app::error_to_string(texts.read_zh, texts.read_en, app::localize_if_cjk(ev.error())));
    if (!*ev) continue;
    switch ((*ev)->kind) {
      case AsrStreamEvent::Kind::Partial: continue;
      case AsrStreamEvent::Kind::Completed: co_return err(std::string(texts.early_end_en));
      case AsrStreamEvent::Kind::Error:
        co_return err(app::error_to_string(texts.provider_zh, texts.provider_en, (*ev)->text));
    }
  }
}

Task<Result<uint64_t>> play_recording_paced(StreamingAsrSession& session, std::span<const int16_t> samples,
                                            uint32_t rate, PumpKind kind) {
  using steady = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kChunkTime{200};
  const size_t chunk = std::max<size_t>(1, rate / 5);
  uint64_t sent = 0;
  for (size_t at = 0; at < samples.size(); at += chunk) {
    const auto started = steady::now();
    const auto part = samples.subspan(at, std::min(chunk, samples.size() - at));
    std::vector<int16_t> block = resample_pcm16(part, rate, 16000);
    if (!block.empty()) {
      if (auto st = co_await session.send_audio(block); !st)
        co_return err(app::error_to_string("发送音频失败: {}", "Failed to send audio: {}", st.error()));
      sent += block.size();
    }
    if (at + chunk < samples.size()) {
      const auto rest = kChunkTime - (steady::now() - started);
      if (rest > steady::duration::zero())
        if (auto p = co_await pump_live_session(session, kind, rest); !p) co_return std::move(p).take_error();
    }
  }
  if (auto p = co_await pump_live_session(session, kind, std::chrono::milliseconds(10)); !p)
    co_return std::move(p).take_error();
  co_return sent;
}

Task<RecordedOutcome> await_recorded_outcome(StreamingAsrSession& session, std::chrono::milliseconds budget) {
  using steady = std::chrono::steady_clock;
  using Kind = RecordedOutcome::Kind;
  constexpr int64_t kSeconds = 30;
  const auto started = steady::now();
  const auto second = std::max<steady::duration>(std::chrono::duration_cast<steady::duration>(budget) / kSeconds,
                                                 steady::duration{1});
  RecordedOutcome out(Kind::TimedOut, {});
  for (;;) {
    const auto whole = (steady::now() - started) / second;  // whole "seconds" of the budget used
    const auto left = kSeconds - std::min<int64_t>(kSeconds, whole);
    if (left <= 0) break;
    auto ev = co_await with_timeout(session.next_event(std::nullopt), second * left);
    if (!ev) break;
    if (!*ev) {
      out = RecordedOutcome(Kind::Failed, std::move(*ev).error());
      break;
    }
    if (!**ev || (**ev)->kind == AsrStreamEvent::Kind::Partial) continue;
    const bool final = (**ev)->kind == AsrStreamEvent::Kind::Completed;
    out = RecordedOutcome(final ? Kind::Final : Kind::Error, std::move((**ev)->text));
    break;
  }
  co_await session.close();
  co_return out;
}

Task<Result<std::string>> transcribe_through_session(StreamingAsrSession& session, std::span<const int16_t> samples,
                                                     uint32_t sample_rate, PumpKind kind,
                                                     std::chrono::milliseconds budget, std::string_view vendor,
                                                     std::string_view log_tag) {
  using Out = Result<std::string>;
  auto sent = co_await play_recording_paced(session, samples, sample_rate, kind);
  if (!sent) co_return Out(std::move(sent).take_error());
  log::debug("{} Sent recorded audio in realtime pace: {} samples at 16kHz", log_tag, *sent);
  if (auto st = co_await session.finish(); !st) co_return Out(std::move(st).take_error());
  auto outcome = co_await await_recorded_outcome(session, budget);
  switch (outcome.kind) {
    case RecordedOutcome::Kind::Final: co_return Out(std::move(outcome.text));
    case RecordedOutcome::Kind::Error: co_return Out(err(std::string(vendor) + " error: " + outcome.text));
    case RecordedOutcome::Kind::Failed: co_return Out(err(std::move(outcome.text)));
    case RecordedOutcome::Kind::TimedOut: break;
  }
  co_return Out(err(std::string(vendor) + " timed out"));
}

}  // namespace dovize::asr::cloud
