/*
 * Turns PCM samples into stacked log-mel features, one separate pass per stage. The samples become
 * floats at 16 kHz, get dither and pre-emphasis in place, and are cut into overlapping windowed
 * frames whose power spectra are summed through the mel filters; fbank_stack_lfr then makes the
 * final matrix from those rows. The filter table is built once and shared by all calls, while the
 * dither source belongs to the caller and moves on by two draws per resampled sample. Reordering
 * the draws or the float operations can change the low bits of the result.
 */
#include "asr/front_end_reference.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace dovize::asr::reference {

namespace {

constexpr int kFrameLength = 400;
constexpr int kFrameShift = 160;
constexpr float kTwoPi = 6.2831855f;

// Keeps the top 24 bits, which a float holds exactly, so the result stays below 1: the largest
// input gives 16777215 / 16777216.
inline float uniform24(uint32_t r) { return static_cast<float>(r >> 8) * (1.0f / 16777216.0f); }

struct SharedFilterbank {
  std::vector<float> weights;
  std::array<std::pair<int, int>, kMelBins> span{};
};

const SharedFilterbank& shared_filterbank() {
  static const SharedFilterbank bank = [] {
    SharedFilterbank b;
    b.weights = mel_filterbank(kFftSize, kMelBins, 16000).value();
    for (int m = 0; m < kMelBins; ++m) {
      const float* w = b.weights.data() + static_cast<size_t>(m) * kFftBins;
      int first = kFftBins, last = 0;
      for (int c = 0; c < kFftBins; ++c)
        if (w[c] != 0.0f) {
          first = std::min(first, c);
          last = c + 1;
        }
      // The span is half-open and covers the columns from the first to the last nonzero weight. A
      // filter with no weight gets {0, 0}, so the summing loop skips it.
      b.span[m] = first < last ? std::pair{first, last} : std::pair{0, 0};
    }
    return b;
  }();
  return bank;
}

std::vector<float> resample(std::span<const int16_t> samples, uint32_t rate) {
  const size_t n = samples.size();
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  if (rate == 16000 || n == 0) return x;
  if (rate == 0) return {};
  const float ratio = 16000.0f / static_cast<float>(rate);
  // The length is rounded down: 100 samples at 48 kHz give 33. Output i reads position i / ratio,
  // so output 1 lies at input 3 or a rounding error beside it.
  const size_t out_len = static_cast<size_t>(static_cast<float>(n) * ratio);
  std::vector<float> y(out_len);
  for (size_t i = 0; i < out_len; ++i) {
    const float p = static_cast<float>(i) / ratio;
    const size_t k = static_cast<size_t>(p);
    const float f = p - static_cast<float>(k);
    // Interpolates between two neighbours; at the last sample there is no right neighbour, so it
    // is taken as it is, and positions past the end give silence.
    if (k + 1 < n)
      y[i] = x[k] * (1.0f - f) + x[k + 1] * f;
    else if (k < n)
      y[i] = x[k];
    else
      y[i] = 0.0f;
  }
  return y;
}

FeatureMatrix log_mel(std::vector<float> x, DitherSource& dither) {
  FeatureMatrix out;
  out.cols = kMelBins;
  const size_t n = x.size();
  // Has to come before the pre-emphasis loop, where n - 1 would wrap around for an empty input.
  if (n == 0) return out;
  for (size_t i = 0; i < n; ++i) {
    // Two uniform draws make one Gaussian value by the Box-Muller method. u1 can be 0, whose
    // logarithm is infinite, hence the lower bound.
    const float u1 = uniform24(dither.next_u32());
    const float u2 = uniform24(dither.next_u32());
    x[i] = x[i] * 32768.0f + std::cos(kTwoPi * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 1e-10f)));
  }
  // Runs from the end so that x[i - 1] still has its old value: {10, 20, 30} becomes {10, 10.3,
  // 10.6}.
  for (size_t i = n - 1; i >= 1; --i) x[i] = x[i] - 0.97f * x[i - 1];

  const auto& window = hamming_window_400();
  const auto& bank = shared_filterbank();
  const size_t frames = fbank_frame_count(n);
  out.rows = frames;
  out.values.resize(frames * kMelBins);
  std::array<float, kFftSize> frame{};
  for (size_t t = 0; t < frames; ++t) {
    const size_t start = t * kFrameShift;
    frame.fill(0.0f);
    // A frame near the end may have fewer than 400 samples left; the rest of the buffer stays zero
    // from the fill above.
    const size_t avail = std::min<size_t>(kFrameLength, n - start);
    for (size_t j = 0; j < avail; ++j) frame[j] = x[start + j] * window[j];
    const std::vector<float> power = power_spectrum(frame);
    float* row = out.values.data() + t * kMelBins;
    for (int m = 0; m < kMelBins; ++m) {
      const float* w = bank.weights.data() + static_cast<size_t>(m) * kFftBins;
      float e = 0.0f;
      for (int b = bank.span[m].first; b < bank.span[m].second; ++b) e += w[b] * power[b];
      // The floor keeps the logarithm finite for a band without energy, which comes out at about
      // -46.05.
      row[m] = std::log(std::max(e, 1e-20f));
    }
  }
  return out;
}

}  // namespace

FeatureMatrix compute_fbank_lfr(std::span<const int16_t> samples, uint32_t rate, DitherSource& dither) {
  return fbank_stack_lfr(log_mel(resample(samples, rate), dither));
}

}  // namespace dovize::asr::reference
