// A finished recording played into an open live session at real-time pace:
// 200 ms chunks resampled to 16 kHz, the session's events drained (and the
// session kept alive) between the chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "asr/routing.hpp"
#include "asr/streaming_session.hpp"

namespace dovize::asr::cloud {

// Keeps the session alive and drains its events for `budget`: interim
// results are dropped; a final text, an error event, a failed read or a
// failed keep-alive ends it with the kind's text.
Task<Status> pump_live_session(StreamingAsrSession& session, PumpKind kind, std::chrono::nanoseconds budget);

// The number of 16 kHz samples sent. `samples` stays valid until the task
// ends.
Task<Result<uint64_t>> play_recording_paced(StreamingAsrSession& session, std::span<const int16_t> samples,
                                            uint32_t sample_rate, PumpKind kind);

}  // namespace dovize::asr::cloud
