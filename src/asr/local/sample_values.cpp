/*
 * Builds two small sequences in one forward pass each, reserving the exact output size first so
 * that the vector never regrows.
 */
#include "asr/local/sample_values.hpp"

namespace dovize::asr {

std::vector<uint8_t> pcm16_le_bytes(std::span<const int16_t> samples) {
  std::vector<uint8_t> out;
  out.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    // Going through the unsigned type keeps the bit pattern: -2 becomes 0xFFFE and leaves as FE,
    // FF.
    auto u = static_cast<uint16_t>(s);
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

std::vector<float> evenly_spaced_points(float low, float high, int n, int first, int last) {
  std::vector<float> out;
  if (first > last) return out;
  out.reserve(static_cast<size_t>(last - first) + 1);
  const float span = high - low;
  const float steps = static_cast<float>(n + 1);
  for (int i = first; i <= last; ++i) out.push_back(span * static_cast<float>(i) / steps + low);
  return out;
}

}  // namespace dovize::asr
