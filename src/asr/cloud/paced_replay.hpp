// A finished recording played into an open live session at real-time pace:
// 200 ms chunks resampled to 16 kHz, the session's events drained (and the
// session kept alive) between the chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// How the wait for a finished recording's final text ended.
class RecordedOutcome {
 public:
  enum class Kind { Final, Error, Failed, TimedOut };
  RecordedOutcome() = default;
  RecordedOutcome(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  Kind kind = Kind::TimedOut;
  std::string text;  // the final text, the provider's message or the failed read
};

// After `finish`: reads events (interim ones skipped) while fewer whole
// thirtieths of `budget` than 30 have passed, each wait bounded by what is
// left; the first final text, error event or failed read ends it. The
// session is closed in every case.
Task<RecordedOutcome> await_recorded_outcome(StreamingAsrSession& session, std::chrono::milliseconds budget);

// A finished recording through an open live session: played at real-time
// pace, finished, its final text awaited for `budget`. Failures read
// "{vendor} error: {message}" for an error event and "{vendor} timed out";
// `log_tag` names the vendor's log lines ("[ElevenLabsASR]").
Task<Result<std::string>> transcribe_through_session(StreamingAsrSession& session, std::span<const int16_t> samples,
                                                     uint32_t sample_rate, PumpKind kind,
                                                     std::chrono::milliseconds budget, std::string_view vendor,
                                                     std::string_view log_tag);

}  // namespace dovize::asr::cloud
