// Reading a live session while audio is still being sent (keep-alives,
// interim results taken off, an early end or a provider error stopping the
// sender), and pushing a finished recording through any live session.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "asr/front/front_context.hpp"
#include "asr/front/routing.hpp"

namespace dovize::asr {

// Pumps the session for `budget`: a keep-alive (10 s idle interval), then
// event reads of at most one pump slice each until the budget is used up.
// Fails with the pump's texts on a keep-alive or read failure, a Completed
// event (early end) or an Error event. A zero budget makes one keep-alive
// and reads nothing.
Task<Status> streaming_result_loop(nanoseconds budget, AsyncSession& session, const cloud::LivePump& pump,
                                   const FrontTimings& timings);

// Sends the recording in 200 ms chunks (at least one sample) resampled to
// 16 kHz, back to back, then finishes the stream; the number of 16 kHz
// samples sent. The session is left open. `samples` must outlive the await.
Task<Result<uint64_t>> send_recorded_audio_and_finish(AsyncSession& session, std::span<const int16_t> samples,
                                                      uint32_t sample_rate, const FrontTimings& timings);

}  // namespace dovize::asr
