/*
 * Reduces interleaved blocks to mono, resamples them and computes their level. The two
 * `detect_channel_mode` overloads share one path: the first multi-channel block decides between
 * averaging and a single channel, and the process-wide cache applies that decision to later blocks
 * until it is reset. Resampling and metering hold no state, so their results depend only on the
 * arguments.
 */
#include "audio/mixing.hpp"

#include <cmath>

#include "core/log.hpp"

namespace dovize::audio {

std::string ChannelMode::text() const {
  if (kind == Kind::average) return "Average";
  return "SingleChannel(" + std::to_string(channel) + ")";
}

// A function-local static gives the whole process one cache, constructed on first use.
std::atomic<uint8_t>& channel_mode_cache() {
  static std::atomic<uint8_t> cache{0};
  return cache;
}

// Makes the next block with more than one channel choose the mode again.
void reset_channel_mode_cache() { channel_mode_cache().store(0); }

namespace {

uint8_t encode(ChannelMode m) {
  if (m.kind == ChannelMode::Kind::average) return 1;
  // The offset keeps 0 and 1 free for the other two states, so channel 0 is stored as 2. The cap
  // stops a large channel from wrapping: 2 + 254 would otherwise become 0, "not detected".
  int v = 2 + m.channel;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

bool decode(uint8_t v, ChannelMode& m) {
  if (v == 0) return false;
  m = v == 1 ? ChannelMode::average() : ChannelMode::single(static_cast<uint16_t>(v - 2));
  return true;
}

// The cached mode, detecting it on this block first when none is cached.
template <class ToFloat>
ChannelMode cached_or_detect(std::size_t len, uint16_t channels, uint32_t rate, ToFloat&& floats) {
  ChannelMode mode;
  // Relaxed order is enough because the one byte holds the whole decision and no other data is
  // published with it.
  if (decode(channel_mode_cache().load(std::memory_order_relaxed), mode)) return mode;
  // Called only when nothing is cached, so the 16-bit overload builds its float copy for detection
  // alone.
  mode = floats();
  channel_mode_cache().store(encode(mode), std::memory_order_relaxed);
  log::debug("[Audio] Channel mode detected and cached: {}", mode.text());
  (void)len;
  (void)channels;
  (void)rate;
  return mode;
}

// Steps from sample `k` a whole frame at a time. A trailing frame too short to hold channel `k`
// adds no sample.
template <class T>
void pick_channel(std::span<const T> block, uint16_t n, uint16_t k, std::vector<T>& out) {
  out.clear();
  for (std::size_t i = k; i < block.size(); i += n) out.push_back(block[i]);
}

}  // namespace

// Picks a single channel only when it alone is clearly louder than the rest, as with a microphone
// wired to one side of a stereo input; otherwise all channels are averaged.
ChannelMode choose_channel_mode(std::span<const float> block, uint16_t n, uint32_t rate) {
  if (n == 0) return ChannelMode::average();
  // Looks at no more than the first 25 ms: 1,200 frames at 48 kHz, or 2,400 samples in stereo.
  std::size_t window = static_cast<std::size_t>(std::floor(static_cast<double>(rate) * 0.025));
  std::size_t examined = std::min(block.size(), static_cast<std::size_t>(n) * window);
  // Fewer than ten frames are too few to compare levels, so the answer is averaging.
  if (examined < static_cast<std::size_t>(n) * 10) return ChannelMode::average();
  uint16_t loudest = 0;
  float loudest_rms = -1.0f;
  float rms_of[256];
  // Bounds the loops to the size of `rms_of`.
  uint16_t counted = n > 256 ? 256 : n;
  for (uint16_t c = 0; c < counted; ++c) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = c; i < examined; i += n) {
      sum += static_cast<double>(block[i]) * block[i];
      ++count;
    }
    float rms = count ? static_cast<float>(std::sqrt(sum / static_cast<double>(count))) : 0.0f;
    rms_of[c] = rms;
    if (rms >= loudest_rms) {  // ties go to the higher index
      loudest_rms = rms;
      loudest = c;
    }
  }
  // With levels 0.2 and 0.01 the threshold is 0.02, one channel passes and it is chosen; with 0.2
  // and 0.05 both pass and are averaged. In full silence the threshold is 0, and the strict
  // comparison lets none pass, so silence also means averaging.
  float threshold = 0.1f * loudest_rms;
  int above = 0;
  for (uint16_t c = 0; c < counted; ++c)
    if (rms_of[c] > threshold) ++above;
  if (above == 1) return ChannelMode::single(loudest);
  return ChannelMode::average();
}

void average_channels_i16(std::span<const int16_t> block, uint16_t n, std::vector<int16_t>& out) {
  out.clear();
  if (n == 0) return;
  for (std::size_t i = 0; i < block.size(); i += n) {
    // 32 bits hold the sum for any 16-bit channel count. Division truncates toward zero: samples
    // -3 and 0 give -1.
    int32_t sum = 0;
    for (std::size_t j = i; j < i + n && j < block.size(); ++j) sum += block[j];
    out.push_back(static_cast<int16_t>(sum / static_cast<int32_t>(n)));
  }
}

std::vector<int16_t> average_channels_i16(std::span<const int16_t> block, uint16_t n) {
  std::vector<int16_t> out;
  out.reserve(n ? block.size() / n + 1 : 0);
  average_channels_i16(block, n, out);
  return out;
}

void detect_channel_mode(std::span<const int16_t> block, uint16_t n, uint32_t rate, std::vector<int16_t>& out) {
  // Mono input is copied as it is and neither reads nor sets the cache, so it can't fix a mode for
  // a later multi-channel stream.
  if (n <= 1) {
    out.assign(block.begin(), block.end());
    return;
  }
  ChannelMode mode = cached_or_detect(block.size(), n, rate, [&] {
    std::vector<float> f(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) f[i] = i16_to_float(block[i]);
    return choose_channel_mode(f, n, rate);
  });
  // The cached mode may come from a stream with more channels; a channel this block lacks falls
  // back to averaging.
  if (mode.kind == ChannelMode::Kind::single_channel && mode.channel < n)
    pick_channel(block, n, mode.channel, out);
  else
    average_channels_i16(block, n, out);
}

void detect_channel_mode(std::span<const float> block, uint16_t n, uint32_t rate, std::vector<float>& out) {
  if (n <= 1) {
    out.assign(block.begin(), block.end());
    return;
  }
  ChannelMode mode = cached_or_detect(block.size(), n, rate, [&] { return choose_channel_mode(block, n, rate); });
  if (mode.kind == ChannelMode::Kind::single_channel && mode.channel < n) {
    pick_channel(block, n, mode.channel, out);
    return;
  }
  out.clear();
  for (std::size_t i = 0; i < block.size(); i += n) {
    float sum = 0;
    for (std::size_t j = i; j < i + n && j < block.size(); ++j) sum += block[j];
    out.push_back(sum / static_cast<float>(n));
  }
}

// Output `j` is read at input position `j * r`, between the two nearest samples. With `r` = 0.5,
// output 3 lies at 1.5, halfway between `s[1]` and `s[2]`.
void resample_linear(std::span<const float> s, float r, std::vector<float>& out) {
  out.clear();
  if (r == 1.0f) {
    out.assign(s.begin(), s.end());
    return;
  }
  // Written as a negation so that NaN is refused along with zero and negative ratios.
  if (!(r > 0.0f)) return;
  const std::size_t L = s.size();
  const std::size_t n = static_cast<std::size_t>(std::floor(static_cast<float>(L) / r));
  for (std::size_t j = 0; j < n; ++j) {
    float p = static_cast<float>(j) * r;
    std::size_t i = static_cast<std::size_t>(std::floor(p));
    if (i + 1 < L) {
      float f = p - static_cast<float>(i);
      out.push_back(s[i] * (1.0f - f) + s[i + 1] * f);
    } else if (i < L) {
      out.push_back(s[i]);
    }
  }
}

std::vector<float> resample_linear(std::span<const float> s, float r) {
  std::vector<float> out;
  resample_linear(s, r, out);
  return out;
}

// Channels are averaged before squaring, so the level is that of the averaged mono signal: a frame
// of 0.5 and -0.5 counts as silence.
float block_level(std::span<const float> block, uint16_t n) {
  if (block.empty() || n == 0) return 0.0f;
  double sum = 0;
  std::size_t count = 0;
  if (n == 1) {
    for (float x : block) sum += static_cast<double>(x) * x;
    count = block.size();
  } else {
    for (std::size_t i = 0; i < block.size(); i += n) {
      float frame = 0;
      for (std::size_t j = i; j < i + n && j < block.size(); ++j) frame += block[j];
      frame /= static_cast<float>(n);
      sum += static_cast<double>(frame) * frame;
      ++count;
    }
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(count)));
}

}  // namespace dovize::audio
