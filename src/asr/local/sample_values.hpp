// Two small sequence operations: the wire form of 16-bit audio samples and a
// run of evenly spaced values (the mel points of the feature front end).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace dovize::asr {

// Each sample as two bytes, low byte first; nothing between samples.
std::vector<uint8_t> pcm16_le_bytes(std::span<const int16_t> samples);

// For each index i from `first` to `last` (inclusive), in single precision:
// ((high - low) * i) / (n + 1) + low. Empty when first > last.
std::vector<float> evenly_spaced_points(float low, float high, int n, int first, int last);

}  // namespace dovize::asr
