// A finished recording played into an open live session at real-time pace:
// 200 ms chunks resampled to 16 kHz, the session's events drained (and the
// session kept alive) between the chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "asr/front/routing.hpp"
#include "asr/front/streaming_session.hpp"
#include "core/runtime.hpp"

namespace dovize::asr::cloud {

// Every step of a recorded run keeps a limit of its own (the connect, the
// audio at real-time pace, the wait for the final text, the close), so a run
// ends by itself well within twice the audio's length and two minutes. This
// bound only keeps a blocking caller from waiting on a run that did not.
std::chrono::steady_clock::duration recorded_run_limit(std::size_t samples, uint32_t sample_rate);

// Waits up to `limit` for a recorded run started on a runtime; a run past it
// is stopped and fails with `timed_out`.
template <class T>
Result<T> join_recorded(TaskHandle<Result<T>> task, std::chrono::steady_clock::duration limit, const char* timed_out) {
  auto outcome = task.join(limit);
  if (!outcome) {
    task.abort();
    return err(timed_out);
  }
  if (!outcome->ok()) return err(outcome->error());
  return std::move(**outcome);
}

// Keeps the session alive and drains its events for `budget`: interim
// results are dropped; a final text, an error event, a failed read or a
// failed keep-alive ends it with the pump's text.
Task<Status> pump_live_session(StreamingAsrSession& session, const LivePump& pump, std::chrono::nanoseconds budget);

// The number of 16 kHz samples sent. `samples` stays valid until the task
// ends.
Task<Result<uint64_t>> play_recording_paced(StreamingAsrSession& session, std::span<const int16_t> samples,
                                            uint32_t sample_rate, const LivePump& pump);

// How the wait for a session's final text after `finish` ended.
struct FinalWait {
  enum class Kind { Completed, Error, Failed, TimedOut };
  Kind kind = Kind::TimedOut;
  std::string text;  // the final text, the provider's message or the read failure
};

// Waits at most `limit_secs` seconds (whole seconds of `second`, counted
// from the call): while fewer whole seconds than the limit have passed,
// `next_event` is given what is left. Partial texts go to `on_partial` and
// the wait goes on; the first final text, error event or failed read ends
// it, and so does a `next_event` that yields nothing (its allowance passed).
// The session is left open.
Task<FinalWait> wait_for_final_text(StreamingAsrSession& session, uint64_t limit_secs, std::chrono::nanoseconds second,
                                    std::function<void(const std::string&)> on_partial = {});

// What a finished recording's session is closed with after the wait: after
// a final text or an error event a failed `close` is the result; after a
// failed read or a time-out its failure is ignored. `failure` gives the
// error text of the Error, Failed and TimedOut outcomes.
Task<Result<std::string>> close_after_final_wait(StreamingAsrSession& session, FinalWait outcome,
                                                 const std::function<std::string(FinalWait)>& failure);

// The texts of one provider's finished recording through a live session.
// `provider_error` and `read_failed` hold "{}" for the message or the read
// failure; an empty `read_failed` passes the failure on unchanged.
struct PacedRecordingTexts {
  std::string label;  // "[SonioxASR]"
  std::string provider_error;
  std::string read_failed;
  std::string timed_out;
};

// A finished recording through an open live session: played at real-time
// pace, finished, its final text awaited for 30 seconds of `second`, the
// session closed. A failure to play or to finish leaves the session open
// (the caller drops it).
Task<Result<std::string>> transcribe_through_session(StreamingAsrSession& session, std::span<const int16_t> samples,
                                                     uint32_t sample_rate, const LivePump& pump,
                                                     const PacedRecordingTexts& texts,
                                                     std::chrono::nanoseconds second = std::chrono::seconds(1));

}  // namespace dovize::asr::cloud
