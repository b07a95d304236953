/*
 * Drives a live session through its time-limited calls: one function keeps it alive and takes
 * events off for a set budget, the other pushes a whole recording through and ends the stream.
 * Answers have two layers, tested in order: an empty optional means the limit passed, a filled one
 * holds the call's own success or failure. Neither function closes the session.
 */
#include "asr/front/event_pump.hpp"

#include <algorithm>

#include "core/error_text.hpp"

namespace dovize::asr {

namespace {

// The limit a front call gets for `n` seconds.
nanoseconds limit_of(const FrontTimings& t, double n) { return t.seconds(n); }

}  // namespace

Task<Status> streaming_result_loop(nanoseconds budget, AsyncSession& session, const cloud::LivePump& pump,
                                   const FrontTimings& timings) {
  const auto deadline = timings.now() + budget;
  for (;;) {
    // A keep-alive that hangs is given the send allowance and then counts
    // as a failed keep-alive.
    auto kept = co_await session.keepalive(std::chrono::seconds(10), limit_of(timings, 15));
    // The 15 s also cover time spent queued behind an event read left running by an earlier pass,
    // as the session runs one call at a time.
    if (!kept)
      co_return err(
          dovize::error_to_string(pump.keepalive.zh, pump.keepalive.en, dovize::localize_if_cjk("keepalive timeout")));
    if (!*kept)
      co_return err(
          dovize::error_to_string(pump.keepalive.zh, pump.keepalive.en, dovize::localize_if_cjk(kept->error())));
    const auto now = timings.now();
    if (now >= deadline) co_return Status{};
    // Positive here, as the deadline was checked just above. With 60 ms of budget and a 25 ms
    // slice, silent reads get 25, 25 and 10 ms if the keep-alives take no time.
    const nanoseconds allowance = std::min<nanoseconds>(deadline - now, timings.pump_slice);
    auto ev = co_await session.next_event(allowance);
    if (!ev) continue;  // the allowance ran out
    if (!*ev) co_return err(dovize::error_to_string(pump.read.zh, pump.read.en, dovize::localize_if_cjk(ev->error())));
    const auto& event = **ev;
    if (!event) continue;  // the session gave up within the allowance
    switch (event->kind) {
      case AsrStreamEvent::Kind::Partial:
        continue;
      case AsrStreamEvent::Kind::Completed:
        co_return err(std::string(pump.early_end.en));
      case AsrStreamEvent::Kind::Error:
        co_return err(dovize::error_to_string(pump.provider.zh, pump.provider.en, event->text));
    }
  }
}

Task<Result<uint64_t>> send_recorded_audio_and_finish(AsyncSession& session, std::span<const int16_t> samples,
                                                      uint32_t sample_rate, const FrontTimings& timings) {
  // 48000 Hz gives 9600 samples a chunk; below 5 Hz the division gives 0, and without the floor of
  // 1 the loop would never advance.
  const size_t chunk = std::max<size_t>(1, sample_rate / 5);
  uint64_t sent = 0;
  for (size_t at = 0; at < samples.size(); at += chunk) {
    const auto part = samples.subspan(at, std::min(chunk, samples.size() - at));
    std::vector<int16_t> block = resample_pcm16(part, sample_rate, 16000);
    if (block.empty()) continue;
    const size_t n = block.size();
    auto r = co_await session.send_audio(std::move(block), limit_of(timings, 15));
    if (!r) co_return err("Sending audio timed out. Check your network connection");
    if (!*r) co_return err(dovize::error_to_string("发送音频失败: {}", "Failed to send audio: {}", r->error()));
    sent += n;
  }
  // Reached for an empty recording too, which then returns 0.
  auto f = co_await session.finish(limit_of(timings, 15));
  if (!f) co_return err("Flushing audio timed out. Check your network connection");
  if (!*f)
    co_return err(dovize::error_to_string("结束音频流失败: {}", "Failed to finish audio stream: {}", f->error()));
  co_return sent;
}

}  // namespace dovize::asr
