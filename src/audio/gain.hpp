// Stop-time analysis of a batch recording: silence and clipping warnings and
// gain normalisation to a peak of 26213.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/app_hooks.hpp"

namespace dovize::audio {

inline constexpr int32_t kTargetPeak = 26213;

// Largest absolute sample value (-32768 counts as 32768).
int32_t peak_level(const std::vector<int16_t>& samples);

// Logs the analysis lines, emits "microphone-low-volume" for a silent
// recording of at least one second, and scales the samples in place.
// Returns the peak measured before any gain.
int32_t analyse_and_normalise(std::vector<int16_t>& samples, float duration_s, const AppHooksPtr& app,
                              const std::string& device_key);

}  // namespace dovize::audio
