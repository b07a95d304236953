// Feature front end of the SenseVoice CTC model: 16-bit samples at any rate
// become log mel filter-bank frames (80 values, 25 ms every 10 ms at 16 kHz)
// stacked seven at a time every six frames into rows of 560 values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace dovize::asr {

inline constexpr int kMelBins = 80;
inline constexpr int kLfrWidth = 7 * kMelBins;  // 560
inline constexpr int kFftSize = 512;
inline constexpr int kFftBins = kFftSize / 2 + 1;  // 257

// Source of uniform 32-bit random values for the dither.
class DitherSource {
 public:
  virtual ~DitherSource() = default;
  virtual uint32_t next_u32() = 0;
  // The next out.size() values, in the order next_u32 would give them. The
  // front end draws its values in blocks through this call; a source that can
  // fill a block faster than one virtual call per value overrides it.
  virtual void fill(std::span<uint32_t> out) {
    for (uint32_t& v : out) v = next_u32();
  }
};

// Row-major matrix of floats.
struct FeatureMatrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<float> values;
  const float* row(size_t r) const { return values.data() + r * cols; }
};

// The whole front end with the per-thread generator seeded from the OS.
Result<FeatureMatrix> compute_fbank_lfr(std::span<const int16_t> samples, uint32_t sample_rate);
// The same with the dither's random values taken from `dither`.
Result<FeatureMatrix> compute_fbank_lfr(std::span<const int16_t> samples, uint32_t sample_rate, DitherSource& dither);

// The steps of the front end, for tests and benchmarks.
std::vector<float> fbank_resample(std::span<const int16_t> samples, uint32_t sample_rate);
// Log-mel frames (T x 80) of 16 kHz samples already scaled to 16-bit units.
FeatureMatrix fbank_log_mel(std::vector<float> samples, DitherSource& dither);
FeatureMatrix fbank_stack_lfr(const FeatureMatrix& log_mel);
size_t fbank_frame_count(size_t samples);

// Power spectrum of one windowed frame: the samples zero-padded to kFftSize
// go through the unnormalised forward FFT (no window, no scaling), and value k
// is Re(X[k])² + Im(X[k])² for k = 0 to L / 2 (rounded down), L being the
// number of samples: kFftBins values for a full frame, a single 0 for none.
// Samples past kFftSize are not read (L counts as kFftSize then). Each
// thread plans the transform once and keeps its buffer; the result is the
// only allocation of a call. Safe to call from several threads at once.
std::vector<float> power_spectrum(std::span<const float> samples);

// Filter matrix of `filters` x (fft_size / 2 + 1) values, row-major.
Result<std::vector<float>> mel_filterbank(int fft_size, int filters, int sample_rate);
// The m + 2 filter edges (FFT bins, strictly increasing).
std::vector<uint32_t> mel_filter_edges(int fft_size, int filters, int sample_rate);
const std::array<float, 400>& hamming_window_400();

}  // namespace dovize::asr
