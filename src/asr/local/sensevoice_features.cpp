#include "asr/local/sensevoice_features.hpp"

#include "asr/local/sample_values.hpp"

#include <kiss_fftr.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <ext/random>
#include <random>

namespace dovize::asr {

namespace {

constexpr int kFrameLength = 400;
constexpr int kFrameShift = 160;
constexpr float kTwoPi = 6.2831855f;

// The per-thread dither generator: the 64-bit SIMD-oriented Mersenne Twister
// of the standard library's extensions, seeded from the OS, each of its
// values two of the front end's (its low half first), which halves the calls
// per sample; it fills a block several times faster than the classic one.
class ThreadRandom final : public DitherSource {
 public:
  ThreadRandom() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    gen_.seed(seq);
  }
  uint32_t next_u32() override {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const uint64_t r = gen_();
    spare_ = static_cast<uint32_t>(r >> 32);
    has_spare_ = true;
    return static_cast<uint32_t>(r);
  }
  void fill(std::span<uint32_t> out) override {
    size_t i = 0;
    if (has_spare_ && !out.empty()) out[i++] = next_u32();
    for (; i + 2 <= out.size(); i += 2) {
      const uint64_t r = gen_();
      out[i] = static_cast<uint32_t>(r);
      out[i + 1] = static_cast<uint32_t>(r >> 32);
    }
    if (i < out.size()) out[i] = next_u32();
  }

 private:
  __gnu_cxx::sfmt19937_64 gen_;
  uint32_t spare_ = 0;
  bool has_spare_ = false;
};

inline float uniform24(uint32_t r) { return static_cast<float>(r >> 8) * (1.0f / 16777216.0f); }

constexpr size_t kDitherBlock = 1024;

// Four frames' values side by side, one frame per lane.
constexpr size_t kFrameLanes = 4;
typedef float FrameLanes __attribute__((vector_size(kFrameLanes * sizeof(float))));

// cos(2π u) for the uniforms of every other value of `draws` (the angles of
// `count` samples), each value the one std::cos gives for its angle. The
// library's cosine takes one of three roads by its argument (below 0.75;
// else by the parity of the nearest multiple of π/2), and over random angles
// taken in turn it mispredicts about every other one, which costs more than
// the cosine itself: the calls go road by road, in three lists of sample
// positions written without a branch. The roads only order the calls: an
// angle put on the wrong one costs a misprediction, never a value.
constexpr uint32_t kSmallAngle = 2002633;  // the first 24-bit u whose angle 2π u is 0.75 or more
void dither_cosines(const uint32_t* draws, size_t count, float* out) {
  // The angles and each one's road (bit 0 the first, bit 1 an odd multiple,
  // bit 2 an even one) in integer arithmetic, over the whole block: a
  // comparison would itself become a branch.
  std::array<float, kDitherBlock> angle;
  std::array<uint8_t, kDitherBlock> road;
  for (size_t j = 0; j < count; ++j) {
    const uint32_t r = draws[2 * j + 1];
    angle[j] = kTwoPi * uniform24(r);
    const uint32_t u = r >> 8;                          // 24 bits: u / 2^24 of a turn
    const uint32_t is_small = (u - kSmallAngle) >> 31;  // u below kSmallAngle
    const uint32_t is_odd = ((u + (1u << 21)) >> 22) & ~is_small & 1u;
    road[j] = static_cast<uint8_t>(is_small | is_odd << 1 | ((is_small | is_odd) ^ 1u) << 2);
  }
  std::array<uint16_t, kDitherBlock> small, odd, even;
  size_t smalls = 0, odds = 0, evens = 0;
  for (size_t j = 0; j < count; ++j) {
    const uint32_t k = road[j];
    small[smalls] = odd[odds] = even[evens] = static_cast<uint16_t>(j);
    smalls += k & 1u;
    odds += (k >> 1) & 1u;
    evens += k >> 2;
  }
  const auto cosines = [&](const std::array<uint16_t, kDitherBlock>& list, size_t n) {
    for (size_t i = 0; i < n; ++i) out[list[i]] = std::cos(angle[list[i]]);
  };
  cosines(small, smalls);
  cosines(odd, odds);
  cosines(even, evens);
}

// The filterbank with, per filter, the columns that hold its non-zero
// weights; the projection skips the zeros, which leaves every sum unchanged.
struct SharedFilterbank {
  std::vector<float> weights;
  std::array<std::pair<int, int>, kMelBins> span{};
};

const SharedFilterbank& shared_filterbank() {
  // Built once; the fixed parameters have no failing path.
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
      b.span[m] = first < last ? std::pair{first, last} : std::pair{0, 0};
    }
    return b;
  }();
  return bank;
}

// KissFFT's real-input transform gives bins 0 to 256 of the complex transform
// of a real frame. It stays the real-input one: a complex transform of length
// 512 rounds differently, and the features would change in their last bits.
// Its plan keeps scratch space of its own, so a plan cannot be shared between
// threads without a lock: each thread plans it once, on its first spectrum,
// beside its frame buffer, and reuses both afterwards.
struct SpectrumBuffer {
  kiss_fftr_cfg plan = nullptr;
  std::array<float, kFftSize> frame{};
  std::array<kiss_fft_cpx, kFftBins> bins{};
  SpectrumBuffer() : plan(kiss_fftr_alloc(kFftSize, 0, nullptr, nullptr)) {}
  ~SpectrumBuffer() { kiss_fftr_free(plan); }
  SpectrumBuffer(const SpectrumBuffer&) = delete;
  SpectrumBuffer& operator=(const SpectrumBuffer&) = delete;
};

SpectrumBuffer& thread_spectrum_buffer() {
  thread_local SpectrumBuffer buffer;
  return buffer;
}

}  // namespace

std::vector<float> power_spectrum(std::span<const float> samples) {
  SpectrumBuffer& buffer = thread_spectrum_buffer();
  const size_t used = std::min<size_t>(samples.size(), kFftSize);
  buffer.frame.fill(0.0f);
  std::copy_n(samples.begin(), used, buffer.frame.begin());
  kiss_fftr(buffer.plan, buffer.frame.data(), buffer.bins.data());
  std::vector<float> power(used / 2 + 1);
  for (size_t k = 0; k < power.size(); ++k)
    power[k] = buffer.bins[k].r * buffer.bins[k].r + buffer.bins[k].i * buffer.bins[k].i;
  return power;
}

const std::array<float, 400>& hamming_window_400() {
  static const std::array<float, 400> window = [] {
    std::array<float, 400> w{};
    for (int n = 0; n < 400; ++n) w[n] = 0.54f - 0.46f * std::cos(static_cast<float>(n) * kTwoPi / 399.0f);
    return w;
  }();
  return window;
}

std::vector<uint32_t> mel_filter_edges(int n, int m, int r) {
  const float mel_low = 31.748478f;
  const float high_hz = std::min(0.5f * static_cast<float>(r), 8000.0f);
  const float mel_high = 2595.0f * std::log10(high_hz / 700.0f + 1.0f);
  std::vector<uint32_t> bins(static_cast<size_t>(m) + 2);
  const auto points = evenly_spaced_points(mel_low, mel_high, m, 0, m + 1);
  for (int i = 0; i < m + 2; ++i) {
    float point = points[static_cast<size_t>(i)];
    float hz = 700.0f * (std::pow(10.0f, point / 2595.0f) - 1.0f);
    float bin = std::floor(hz * static_cast<float>(n) / static_cast<float>(r));
    bins[i] = bin <= 0.0f ? 0u : static_cast<uint32_t>(bin);
  }
  for (size_t i = 1; i < bins.size(); ++i)
    if (bins[i] <= bins[i - 1]) bins[i] = bins[i - 1] + 1;
  return bins;
}

Result<std::vector<float>> mel_filterbank(int n, int m, int r) {
  if (n <= 0 || m <= 0 || r <= 0) return err("Failed to create mel filterbank");
  const size_t cols = static_cast<size_t>(n) / 2 + 1;
  std::vector<float> bank(static_cast<size_t>(m) * cols, 0.0f);
  auto bins = mel_filter_edges(n, m, r);
  for (int i = 0; i < m; ++i) {
    const uint32_t left = bins[i], centre = bins[i + 1], right = bins[i + 2];
    float* row = bank.data() + static_cast<size_t>(i) * cols;
    for (uint32_t c = left; c < centre; ++c)
      if (c < cols) row[c] = static_cast<float>(c - left) / static_cast<float>(centre - left);
    for (uint32_t c = centre; c < right; ++c)
      if (c < cols) row[c] = static_cast<float>(right - c) / static_cast<float>(right - centre);
  }
  return bank;
}

std::vector<float> fbank_resample(std::span<const int16_t> samples, uint32_t rate) {
  const size_t n = samples.size();
  constexpr float kScale = 1.0f / 32768.0f;
  if (rate == 16000 || n == 0) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(samples[i]) * kScale;
    return x;
  }
  if (rate == 0) return {};
  // Linear interpolation between the scaled input samples, each read from the
  // 16-bit source where it is needed rather than from a scaled copy of the
  // whole input (three times the output at 48 kHz).
  const float ratio = 16000.0f / static_cast<float>(rate);
  const size_t out_len = static_cast<size_t>(static_cast<float>(n) * ratio);
  std::vector<float> y(out_len);
  const int16_t* in = samples.data();
  size_t i = 0;
#ifdef __SSE2__
  // Four outputs at a time while both neighbours lie inside the input: the
  // same divisions, truncations and products lane by lane, so each value is
  // the one the loop below gives.
  if (n < (size_t{1} << 31) && out_len < (size_t{1} << 31)) {
    const __m128 divisor = _mm_set1_ps(ratio);
    const __m128 scale = _mm_set1_ps(kScale);
    const __m128 one = _mm_set1_ps(1.0f);
    alignas(16) int32_t k[4];
    for (; i + 4 <= out_len; i += 4) {
      const __m128i index = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(i)), _mm_set_epi32(3, 2, 1, 0));
      const __m128 p = _mm_div_ps(_mm_cvtepi32_ps(index), divisor);
      const __m128i whole = _mm_cvttps_epi32(p);
      _mm_store_si128(reinterpret_cast<__m128i*>(k), whole);
      if (static_cast<size_t>(k[3]) + 1 >= n) break;  // the last lane is the furthest
      // Both neighbours gathered as integers and converted in one go (exact:
      // every 16-bit value is a float), not through a store and reload.
      const __m128 left = _mm_cvtepi32_ps(_mm_setr_epi32(in[k[0]], in[k[1]], in[k[2]], in[k[3]]));
      const __m128 right = _mm_cvtepi32_ps(_mm_setr_epi32(in[k[0] + 1], in[k[1] + 1], in[k[2] + 1], in[k[3] + 1]));
      const __m128 f = _mm_sub_ps(p, _mm_cvtepi32_ps(whole));
      const __m128 a = _mm_mul_ps(_mm_mul_ps(left, scale), _mm_sub_ps(one, f));
      const __m128 b = _mm_mul_ps(_mm_mul_ps(right, scale), f);
      _mm_storeu_ps(y.data() + i, _mm_add_ps(a, b));
    }
  }
#endif
  for (; i < out_len; ++i) {
    const float p = static_cast<float>(i) / ratio;
    const size_t k = static_cast<size_t>(p);
    const float f = p - static_cast<float>(k);
    if (k + 1 < n)
      y[i] = (static_cast<float>(in[k]) * kScale) * (1.0f - f) + (static_cast<float>(in[k + 1]) * kScale) * f;
    else if (k < n)
      y[i] = static_cast<float>(in[k]) * kScale;
    else
      y[i] = 0.0f;
  }
  return y;
}

size_t fbank_frame_count(size_t n) {
  if (n <= static_cast<size_t>(kFrameLength)) return 1;
  return (n - kFrameLength) / kFrameShift + 1;
}

FeatureMatrix fbank_log_mel(std::vector<float> x, DitherSource& dither) {
  FeatureMatrix out;
  out.cols = kMelBins;
  const size_t n = x.size();
  if (n == 0) return out;
  const auto& window = hamming_window_400();
  const auto& bank = shared_filterbank();
  const size_t frames = fbank_frame_count(n);
  out.rows = frames;
  out.values.resize(frames * kMelBins);
  // Frames go through the transform one by one, up to 400 windowed samples
  // then zeros, and their power spectra side by side, one frame per lane:
  // the filters then sum four frames at once, each lane its own frame's
  // terms in the same order, so every sum is the one frame by frame. Four
  // frames go as soon as their samples are final, while those are still in
  // the cache; the last ones once every sample is.
  SpectrumBuffer& buffer = thread_spectrum_buffer();
  std::array<std::array<float, kFftSize>, kFrameLanes> frame{};
  std::array<std::array<kiss_fft_cpx, kFftBins>, kFrameLanes> bins{};
  std::array<std::array<float, kFrameLanes>, kFftBins> power;
  size_t first = 0;  // the first frame not yet taken
  const auto take_frames = [&](size_t final_samples) {
    while (first < frames) {
      const size_t lanes = std::min(kFrameLanes, frames - first);
      const size_t end = (first + lanes - 1) * kFrameShift + kFrameLength;
      if (final_samples < n && (lanes < kFrameLanes || end > final_samples)) return;
      for (size_t l = 0; l < lanes; ++l) {
        const size_t start = (first + l) * kFrameShift;
        const size_t avail = std::min<size_t>(kFrameLength, n - start);
        const float* __restrict samples = x.data() + start;
        const float* __restrict weights = window.data();
        float* __restrict f = frame[l].data();
        for (size_t j = 0; j < avail; ++j) f[j] = samples[j] * weights[j];
        for (size_t j = avail; j < static_cast<size_t>(kFrameLength); ++j) f[j] = 0.0f;
        kiss_fftr(buffer.plan, f, bins[l].data());
      }
      for (int k = 0; k < kFftBins; ++k)
        for (size_t l = 0; l < kFrameLanes; ++l)
          power[k][l] = bins[l][k].r * bins[l][k].r + bins[l][k].i * bins[l][k].i;
      for (int m = 0; m < kMelBins; ++m) {
        const float* w = bank.weights.data() + static_cast<size_t>(m) * kFftBins;
        FrameLanes e{};
        for (int b = bank.span[m].first; b < bank.span[m].second; ++b) {
          FrameLanes p;
          std::memcpy(&p, power[b].data(), sizeof p);
          e += p * w[b];
        }
        for (size_t l = 0; l < lanes; ++l) out.values[(first + l) * kMelBins + m] = std::log(std::max(e[l], 1e-20f));
      }
      first += lanes;
    }
  };

  // Scaling to 16-bit units, dither and pre-emphasis in one forward pass,
  // block by block: each sample becomes its dithered value minus 0.97 times
  // the previous sample's dithered value. Two random values per sample (the
  // uniform of the radius first, then that of the angle). The logarithms and
  // the cosines of a block are taken in loops of their own, whose calls do
  // not wait on one another, and the rest of the arithmetic runs over whole
  // arrays; every value is the one the sample-by-sample formula gives.
  constexpr size_t kBlock = kDitherBlock;
  std::array<uint32_t, 2 * kBlock> draws;
  std::array<float, kBlock> radius;
  std::array<float, kBlock> angle;
  std::array<float, kBlock + 1> dithered;
  dithered[0] = 0.0f;  // the sample before the first: pre-emphasis leaves sample 0 as it is
  for (size_t base = 0; base < n; base += kBlock) {
    const size_t count = std::min(kBlock, n - base);
    dither.fill(std::span(draws.data(), 2 * count));
    for (size_t j = 0; j < count; ++j) radius[j] = std::log(std::max(uniform24(draws[2 * j]), 1e-10f));
    dither_cosines(draws.data(), count, angle.data());
    float* __restrict block = x.data() + base;
    float* __restrict d = dithered.data() + 1;
    for (size_t j = 0; j < count; ++j) d[j] = block[j] * 32768.0f + angle[j] * std::sqrt(-2.0f * radius[j]);
    for (size_t j = 0; j < count; ++j) block[j] = d[j] - 0.97f * d[j - 1];
    if (base == 0) block[0] = d[0];
    dithered[0] = d[count - 1];
    take_frames(base + count);
  }
  return out;
}

FeatureMatrix fbank_stack_lfr(const FeatureMatrix& mel) {
  FeatureMatrix out;
  out.cols = kLfrWidth;
  const size_t t = mel.rows;
  if (t == 0) return out;
  out.rows = static_cast<size_t>(std::ceil(static_cast<float>(t) / 6.0f));
  out.values.resize(out.rows * kLfrWidth);
  for (size_t i = 0; i < out.rows; ++i) {
    for (size_t k = 0; k < 7; ++k) {
      long long src = static_cast<long long>(6 * i + k) - 3;
      src = std::clamp<long long>(src, 0, static_cast<long long>(t) - 1);
      std::copy_n(mel.row(static_cast<size_t>(src)), kMelBins, out.values.data() + i * kLfrWidth + k * kMelBins);
    }
  }
  return out;
}

Result<FeatureMatrix> compute_fbank_lfr(std::span<const int16_t> samples, uint32_t rate, DitherSource& dither) {
  auto resampled = fbank_resample(samples, rate);
  // Nothing is left after resampling (one or two samples at 48 kHz).
  if (resampled.empty()) return err("Empty audio samples");
  auto mel = fbank_log_mel(std::move(resampled), dither);
  return fbank_stack_lfr(mel);
}

Result<FeatureMatrix> compute_fbank_lfr(std::span<const int16_t> samples, uint32_t rate) {
  thread_local ThreadRandom random;
  return compute_fbank_lfr(samples, rate, random);
}

}  // namespace dovize::asr
