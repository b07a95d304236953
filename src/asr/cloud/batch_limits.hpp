// The time limits of the cloud recognisers that take a whole recording.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace dovize::asr::cloud {

// The reply limit in whole seconds: the larger of 30 and
// ceil(2 x audio seconds) + 15.
inline uint64_t batch_timeout_secs(double audio_secs) {
  const double secs = std::ceil(2.0 * audio_secs) + 15.0;
  return secs > 30.0 ? static_cast<uint64_t>(secs) : 30;
}

struct BatchAsrLimits {
  // The length of one second of the rules; tests shrink it.
  std::chrono::milliseconds second{1000};
  std::chrono::milliseconds reply_limit(double audio_secs) const {
    return second * static_cast<int64_t>(batch_timeout_secs(audio_secs));
  }
  // The time allowed for reading and parsing a reply body (ElevenLabs).
  std::chrono::milliseconds body_read() const { return second * 10; }
};

// The largest base64 form of a MiMo upload: 10 MiB.
inline constexpr uint64_t kMimoMaxBase64Bytes = 10485760;

}  // namespace dovize::asr::cloud
