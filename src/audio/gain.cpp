/*
 * Measures the peak of a finished recording, warns about silence or near-clipping, and scales
 * quieter recordings up to the target peak in place.
 */
#include "audio/gain.hpp"

#include <cmath>
#include <cstdlib>

#include "core/log.hpp"

namespace dovize::audio {

int32_t peak_level(const std::vector<int16_t>& samples) {
  int32_t peak = 0;
  for (int16_t s : samples) {
    // Widened before `abs`, because 32768, the magnitude of -32768, doesn't fit in 16 bits.
    int32_t a = std::abs(static_cast<int32_t>(s));
    if (a > peak) peak = a;
  }
  return peak;
}

int32_t analyse_and_normalise(std::vector<int16_t>& samples, float duration, const AppHooksPtr& app,
                              const std::string& device_key) {
  const int32_t peak = peak_level(samples);
  if (peak < 10) {
    log::warn("⚠️ [Audio] No audio detected - check microphone (peak: {}, duration: {:.1f}s)", peak, duration);
    // Recordings under one second are only logged, as is silence when there are no application
    // hooks.
    if (duration >= 1.0f && app) {
      auto st = app->emit("microphone-low-volume", device_key);
      if (st.ok())
        log::info("[Audio] Sent microphone-low-volume event (duration: {:.1f}s)", duration);
      else
        log::error("[Audio] Failed to send microphone-low-volume: {}", st.error());
    }
  }
  if (peak >= 10 && peak < 2000) log::info("[Audio] Low input volume detected (peak: {}), will apply gain", peak);
  if (peak > 30000) log::warn("⚠️ [Audio] Near-clipping detected - reduce volume");
  // A peak of 0 is left out because the gain divides by it. A peak of 2383 gives a gain of 11, so
  // a sample of -100 becomes -1100.
  if (peak >= 1 && peak <= kTargetPeak - 1) {
    const float gain = static_cast<float>(kTargetPeak) / static_cast<float>(peak);
    for (int16_t& s : samples) {
      float v = std::round(static_cast<float>(s) * gain);  // halves away from zero
      if (v > 32767.0f) v = 32767.0f;
      if (v < -32768.0f) v = -32768.0f;
      s = static_cast<int16_t>(v);
    }
    const float db = 20.0f * std::log10(gain);
    log::info("[Audio] Gain applied: {:.2f}x ({:+.1f}dB) | Peak: {} → {} | Duration: {:.1f}s", gain, db, peak,
              kTargetPeak, duration);
  } else if (peak > kTargetPeak - 1) {
    log::info("[Audio] No gain needed | Peak: {} | Duration: {:.1f}s", peak, duration);
  }
  // Still the value from before the scaling, which the samples themselves no longer show.
  return peak;
}

}  // namespace dovize::audio
