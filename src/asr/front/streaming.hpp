// Live recognition while the user speaks: `cloud_streaming_session` opens a
// live session with the provider, forwards the captured audio in 200 ms
// blocks (100 ms for Fun-ASR realtime) resampled to 16 kHz, and after the
// stop signal flushes the rest, finishes the stream and waits for the
// completed text. The dictation session's streaming task runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/cloud/credentials.hpp"
#include "asr/cloud/registry.hpp"
#include "asr/front/front_context.hpp"
#include "audio/capture.hpp"
#include "config/app_config.hpp"
#include "core/channel.hpp"

namespace dovize::asr {

// The parameters of one live session: the settings the recording started
// with (`asr.provider` names the recogniser, whose opening reads what it
// needs from them) and what the start brings besides.
struct StreamingAsrRequest {
  config::AppConfig settings;
  cloud::LiveCall call;
};

// The request for the settings' recogniser: the sign-in (when not empty) and
// the member correction context.
StreamingAsrRequest build_streaming_request(const config::AppConfig& settings,
                                            const std::optional<std::string>& session_token,
                                            std::optional<nlohmann::ordered_json> member_correction_context);

// The recording as the dictation session keeps it while streaming; every
// received chunk is appended (the lock held only for the append).
struct StreamingAudioBuffer {
  std::mutex mu;
  std::vector<int16_t> samples;
  // Given each appended block, in order, under the buffer's lock: the
  // dictation session's audio tap follows the stream through it.
  std::function<void(std::span<const int16_t>)> on_append;
  void append(std::span<const int16_t> s) {
    std::lock_guard lock(mu);
    samples.insert(samples.end(), s.begin(), s.end());
    if (on_append) on_append(s);
  }
  std::vector<int16_t> copy() {
    std::lock_guard lock(mu);
    return samples;
  }
};

// The one-shot stop: the dictation session keeps the sender and sends the
// trigger source text; a sender dropped without sending is a stop with an
// empty trigger source.
using StreamingStopSender = ReplySlot<std::string>;
using StreamingStopSignal = ReplyReceiver<std::string>;
inline std::pair<StreamingStopSender, StreamingStopSignal> make_streaming_stop_signal() {
  return make_reply_slot<std::string>();
}

struct StreamingOutcome {
  std::optional<uint64_t> model_time_ms;
  std::string text;
  std::string trigger_source;
  std::vector<int16_t> audio;                                    // everything received, 48 kHz
  std::optional<std::pair<std::string, std::string>> text_pair;  // original, corrected
  std::optional<std::string> trace_id;
  uint64_t final_wait_ms = 0;
};

struct StreamingFailure {
  std::string message;
  std::vector<int16_t> audio;  // what was collected (48 kHz)
};

using StreamingResult = std::variant<StreamingOutcome, StreamingFailure>;

// One live session from opening to the completed text. `audio` is the
// capture thread's live-chunk channel (48 kHz blocks). The hooks of `ctx`
// (may be null) receive only "auth-expired" and the sign-in notice.
Task<StreamingResult> cloud_streaming_session(std::shared_ptr<audio::LiveAudioChannel> audio,
                                              StreamingAsrRequest request, std::shared_ptr<StreamingAudioBuffer> buffer,
                                              StreamingStopSignal stop, FrontContext ctx);

// One send of 16 kHz samples with the 15 s allowance.
Task<Status> streaming_send_audio(AsyncSession& session, std::vector<int16_t> samples, const FrontTimings& timings);

// The user text for a failed Volcengine session opening.
std::string volcengine_asr_error_text(std::string_view error);

}  // namespace dovize::asr
