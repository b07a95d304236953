// Sample conversions, mono mixing, resampling and level metering of captured
// blocks. Everything here is allocation-free apart from the output vectors,
// which callers may reuse across blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dovize::audio {

inline constexpr uint32_t kTargetRate = 48000;

struct ChannelMode {
  enum class Kind { average, single_channel } kind = Kind::average;
  uint16_t channel = 0;

  static ChannelMode average() { return {}; }
  static ChannelMode single(uint16_t c) { return {Kind::single_channel, c}; }
  bool operator==(const ChannelMode&) const = default;
  // "Average" or "SingleChannel(k)".
  std::string text() const;
};

// The process-wide channel-mode cache: 0 = not detected, 1 = average,
// 2 + k = single channel k.
std::atomic<uint8_t>& channel_mode_cache();
void reset_channel_mode_cache();

inline float i16_to_float(int16_t s) { return static_cast<float>(s) / 32768.0f; }
inline float u16_to_float(uint16_t s) { return static_cast<float>(s) / 32767.5f - 1.0f; }
// Clamp to -1..1, scale by 32767, truncate toward zero.
inline int16_t float_to_i16(float x) {
  if (!(x >= -1.0f)) x = -1.0f;  // also catches NaN
  if (x > 1.0f) x = 1.0f;
  return static_cast<int16_t>(x * 32767.0f);
}

ChannelMode choose_channel_mode(std::span<const float> block, uint16_t channels, uint32_t rate);

// Per-frame integer average (sum in 32 bits, truncating division); a trailing
// incomplete frame is divided by the full channel count too.
void average_channels_i16(std::span<const int16_t> block, uint16_t channels, std::vector<int16_t>& out);
std::vector<int16_t> average_channels_i16(std::span<const int16_t> block, uint16_t channels);

// Mono block by the cached channel mode (detecting and caching it first when
// needed).
void detect_channel_mode(std::span<const int16_t> block, uint16_t channels, uint32_t rate, std::vector<int16_t>& out);
void detect_channel_mode(std::span<const float> block, uint16_t channels, uint32_t rate, std::vector<float>& out);

// Linear interpolation with ratio = device rate / 48000; each block on its own.
void resample_linear(std::span<const float> s, float ratio, std::vector<float>& out);
std::vector<float> resample_linear(std::span<const float> s, float ratio);

// RMS of the per-frame channel average, full scale 1.0; 0 for an empty block.
float block_level(std::span<const float> block, uint16_t channels);

}  // namespace dovize::audio
