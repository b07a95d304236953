/*
 * Checks the speech front end stage by stage: 16-bit samples are resampled to 16 kHz floats,
 * dithered, cut into windowed frames, turned into power spectra and log-mel values, then stacked
 * seven frames to a row. Some tests compare against stored reference files, others against plain
 * formulas written out here, and the latter demand identical bits rather than a tolerance. Dither
 * is random, so a test that needs repeatable output passes in its own DitherSource. Two runs that
 * are to match need separate sources starting at the same point, because drawing values advances a
 * source.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>

#include "asr/local/sensevoice_features.hpp"
#include "fixtures.hpp"

namespace dovize::asr {
namespace {

using testing::fixtures;
using testing::read_raw;

// Hands back a recorded random stream in order. Reading past the end fails the test but still
// returns 0, so the run goes on without an out-of-range access.
class ReplayDither final : public DitherSource {
 public:
  explicit ReplayDither(std::vector<uint32_t> v) : values_(std::move(v)) {}
  uint32_t next_u32() override {
    EXPECT_LT(pos_, values_.size());
    return pos_ < values_.size() ? values_[pos_++] : 0;
  }
  // Lets a test check that exactly the needed number of values was drawn, which a matching output
  // alone would not show.
  size_t used() const { return pos_; }

 private:
  std::vector<uint32_t> values_;
  size_t pos_ = 0;
};

// Has no state, so the output does not depend on how many values are drawn or in what order. By
// the formula in plain_log_mel the value becomes 0.5 for both uniforms, which adds about -1.177 to
// every sample.
class ConstantDither final : public DitherSource {
 public:
  uint32_t next_u32() override { return 0x80000000u; }
};

TEST(Features, MatchTheNumpyReferenceFedTheSameRandomStream) {
  auto cases = testing::read_json(fixtures() / "frontend" / "cases.json");
  ASSERT_EQ(cases["cases"].size(), 3u);
  for (const auto& c : cases["cases"]) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    auto samples = read_raw<int16_t>(fixtures() / "frontend" / (name + ".i16"));
    auto mel_ref = read_raw<float>(fixtures() / "frontend" / (name + ".mel.f32"));
    auto lfr_ref = read_raw<float>(fixtures() / "frontend" / (name + ".lfr.f32"));
    const uint32_t rate = c["rate"];

    // The stream is loaded afresh for each of the two runs below, since both must begin at its
    // first value.
    ReplayDither mel_dither(read_raw<uint32_t>(fixtures() / "frontend" / (name + ".u32")));
    auto mel = fbank_log_mel(fbank_resample(samples, rate), mel_dither);
    // Sizes are asserted before the loop so that indexing by the reference's length stays inside
    // the computed values.
    ASSERT_EQ(mel.rows, c["frames"].get<size_t>());
    ASSERT_EQ(mel.values.size(), mel_ref.size());
    float worst = 0;
    for (size_t i = 0; i < mel_ref.size(); ++i) worst = std::max(worst, std::fabs(mel.values[i] - mel_ref[i]));
    EXPECT_LE(worst, 1e-3f);

    ReplayDither dither(read_raw<uint32_t>(fixtures() / "frontend" / (name + ".u32")));
    auto lfr = compute_fbank_lfr(samples, rate, dither);
    ASSERT_TRUE(lfr.ok());
    // Each resampled sample takes two random values, so the count follows the length after
    // resampling, not the input length.
    EXPECT_EQ(dither.used(), 2 * fbank_resample(samples, rate).size());
    ASSERT_EQ(lfr->rows, c["rows"].get<size_t>());
    ASSERT_EQ(lfr->cols, 560u);
    ASSERT_EQ(lfr->values.size(), lfr_ref.size());
    worst = 0;
    for (size_t i = 0; i < lfr_ref.size(); ++i) worst = std::max(worst, std::fabs(lfr->values[i] - lfr_ref[i]));
    EXPECT_LE(worst, 1e-3f);
  }
}

TEST(Features, FilterEdgesAndWeightsAreTheFixedOnes) {
  auto edges = mel_filter_edges(512, 80, 16000);
  // Filter f spans edges f, f + 1 and f + 2, so 80 filters need 82 edges. Bins are 16000 / 512 =
  // 31.25 Hz apart, and the last edge, 256, is 8000 Hz.
  ASSERT_EQ(edges.size(), 82u);
  for (uint32_t i = 0; i <= 22; ++i) EXPECT_EQ(edges[i], i);
  EXPECT_EQ(std::vector<uint32_t>(edges.begin() + 23, edges.begin() + 28), (std::vector<uint32_t>{24, 25, 27, 28, 30}));
  EXPECT_EQ(std::vector<uint32_t>(edges.end() - 5, edges.end()), (std::vector<uint32_t>{223, 231, 239, 247, 256}));
  auto json = testing::read_json(fixtures() / "frontend" / "cases.json");
  EXPECT_EQ(edges, json["edges"].get<std::vector<uint32_t>>());

  auto bank = mel_filterbank(512, 80, 16000);
  ASSERT_TRUE(bank.ok());
  auto ref = read_raw<float>(fixtures() / "frontend" / "filterbank.f32");
  ASSERT_EQ(bank->size(), 80u * 257u);
  EXPECT_EQ(*bank, ref);
  // A filter is 0 at its left edge, 1 at its centre, and nothing at its right edge.
  for (int f = 0; f < 80; ++f) {
    // The bank is stored row by row, one row of 257 bins (0 to 256) per filter.
    const float* row = bank->data() + f * 257;
    EXPECT_EQ(row[edges[f]], 0.0f);
    EXPECT_EQ(row[edges[f + 1]], 1.0f);
    if (edges[f + 2] < 257) {
      EXPECT_EQ(row[edges[f + 2]], 0.0f);
    }
  }
  EXPECT_FALSE(mel_filterbank(0, 80, 16000).ok());
  EXPECT_EQ(mel_filterbank(0, 80, 16000).error(), "Failed to create mel filterbank");

  const auto& w = hamming_window_400();
  // The ends are 0.54 - 0.46 = 0.08, and having it at index 399 too means the window is symmetric.
  // Its middle then falls at 199.5, between two entries, so w[200] is just under 1 and gets a
  // wider tolerance.
  EXPECT_NEAR(w[0], 0.08f, 1e-6f);
  EXPECT_NEAR(w[399], 0.08f, 1e-6f);
  EXPECT_NEAR(w[200], 1.0f, 1e-4f);
}

TEST(Features, ResamplingAndFramingCounts) {
  std::vector<int16_t> three_thousand(3000, 100);
  EXPECT_EQ(fbank_resample(three_thousand, 48000).size(), 1000u);
  // At 16000 Hz samples pass through one for one and are only scaled by 1/32768, so 16384 gives
  // 0.5.
  std::vector<int16_t> ramp{0, 16384, -16384, 32767};
  auto same = fbank_resample(ramp, 16000);
  EXPECT_EQ(same, (std::vector<float>{0.0f, 0.5f, -0.5f, 32767.0f / 32768.0f}));
  // Two samples at a third of the rate make 0.67 of an output, which is cut to none.
  EXPECT_TRUE(fbank_resample(std::vector<int16_t>(2, 1), 48000).empty());

  struct Case {
    size_t samples, frames;
  };
  // The first frame covers 400 samples and each further one needs 160 more: 559 still gives 1, 560
  // gives 2. Input shorter than a frame counts as one. Stacked rows are a sixth of the frames,
  // rounded up, so 7 frames give 2 rows.
  for (auto c : std::vector<Case>{{1, 1}, {399, 1}, {400, 1}, {559, 1}, {560, 2}, {400 + 160 * 6, 7}}) {
    EXPECT_EQ(fbank_frame_count(c.samples), c.frames) << c.samples;
    ConstantDither d;
    auto out = compute_fbank_lfr(std::vector<int16_t>(c.samples, 0), 16000, d);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->rows, static_cast<size_t>(std::ceil(c.frames / 6.0))) << c.samples;
    EXPECT_EQ(out->cols, 560u);
  }
}

// The resampler's fast path must give, value for value, what the plain
// interpolation formula gives, up to the last output whose right neighbour
// lies past the input.
TEST(Features, ResamplingGivesThePlainFormulasBits) {
  std::mt19937 gen(9);
  // 48000 is a whole multiple of the target, 44100 and 22050 are not, and 8000 makes the output
  // longer than the input.
  for (uint32_t rate : {48000u, 44100u, 22050u, 8000u}) {
    for (size_t n : {3u, 7u, 1001u, 48000u + 5u}) {
      std::vector<int16_t> in(n);
      for (auto& s : in) s = static_cast<int16_t>(static_cast<int>(gen() % 65536) - 32768);
      const float ratio = 16000.0f / static_cast<float>(rate);
      const size_t out_len = static_cast<size_t>(static_cast<float>(n) * ratio);
      std::vector<float> expected(out_len);
      for (size_t i = 0; i < out_len; ++i) {
        // The position is computed in float by dividing by the ratio. Multiplying by the inverse,
        // or using double, can round differently and so change the last bits.
        const float p = static_cast<float>(i) / ratio;
        const size_t k = static_cast<size_t>(p);
        const float f = p - static_cast<float>(k);
        const auto x = [&](size_t j) { return static_cast<float>(in[j]) * (1.0f / 32768.0f); };
        // Past the last pair there is no right neighbour and the last sample is held. With 3
        // samples at 8000 Hz, output 5 lies at 2.5, so k is 2 and the result is x(2).
        expected[i] = k + 1 < n ? x(k) * (1.0f - f) + x(k + 1) * f : k < n ? x(k) : 0.0f;
      }
      auto got = fbank_resample(in, rate);
      ASSERT_EQ(got.size(), expected.size()) << rate << " " << n;
      // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would count as different.
      EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * sizeof(float))) << rate << " " << n;
    }
  }
}

// The front end draws its random values a block at a time; a source that
// fills blocks must give the same bits as one handing out one value per call,
// whatever the length against the block size (pre-emphasis reaches across the
// blocks' edges).
TEST(Features, RandomValuesDrawnInBlocksGiveTheSameBits) {
  class OneAtATime final : public DitherSource {
   public:
    explicit OneAtATime(uint32_t seed) : gen_(seed) {}
    uint32_t next_u32() override { return static_cast<uint32_t>(gen_()); }

   private:
    std::mt19937 gen_;
  };
  // Replaces fill and fails on any single draw, so the test also proves that the front end asks
  // for blocks.
  class InBlocks final : public DitherSource {
   public:
    explicit InBlocks(uint32_t seed) : gen_(seed) {}
    uint32_t next_u32() override {
      ADD_FAILURE() << "values are drawn in blocks";
      return 0;
    }
    // Values must go in from front to back, as that is the order in which OneAtATime hands them
    // out from the same seed.
    void fill(std::span<uint32_t> out) override {
      for (auto& v : out) v = static_cast<uint32_t>(gen_());
      drawn += out.size();
    }
    size_t drawn = 0;

   private:
    std::mt19937 gen_;
  };
  std::mt19937 gen(4);
  for (size_t n : {1u, 401u, 1023u, 1024u, 1025u, 2048u, 5000u}) {
    std::vector<int16_t> in(n);
    for (auto& s : in) s = static_cast<int16_t>(static_cast<int>(gen() % 8000) - 4000);
    OneAtATime a(n);
    InBlocks b(n);
    auto one = compute_fbank_lfr(in, 16000, a);
    auto blocks = compute_fbank_lfr(in, 16000, b);
    ASSERT_TRUE(one.ok() && blocks.ok());
    // At 16000 Hz the sample count is unchanged, so the total is two per input sample; a last
    // block filled beyond the need would show here.
    EXPECT_EQ(b.drawn, 2 * n);
    ASSERT_EQ(one->values.size(), blocks->values.size());
    EXPECT_EQ(0, std::memcmp(one->values.data(), blocks->values.data(), one->values.size() * sizeof(float))) << n;
  }
}

// The log-mel frames by the plain formulas, sample by sample and frame by
// frame: dither from two uniforms per sample, pre-emphasis, the window, the
// power spectrum, every weight of the filter bank, the logarithm. The front
// end takes its cosines out of order, sums four frames at a time and skips
// the filters' zero weights; none of that may change a bit, whatever the
// number of frames against the four lanes and the block of random values.
FeatureMatrix plain_log_mel(std::vector<float> x, DitherSource& dither) {
  // The top 24 bits fit a float exactly, so the result lies in [0, 1); the largest is 16777215 /
  // 16777216.
  const auto uniform = [&] { return static_cast<float>(dither.next_u32() >> 8) * (1.0f / 16777216.0f); };
  for (float& v : x) {
    // Two statements fix which draw is u1 and which is u2; two calls inside one expression would
    // have no fixed order.
    const float u1 = uniform();
    const float u2 = uniform();
    // Box-Muller turns the two uniforms into a normal value with a spread of one 16-bit step, as
    // the samples are scaled back up first. u1 can be 0, and the floor keeps the logarithm finite.
    v = v * 32768.0f + std::cos(6.2831855f * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 1e-10f)));
  }
  // Runs from the end so that x[i - 1] is still the unfiltered sample; going forwards would feed
  // filtered values back in. The first sample stays as it is.
  for (size_t i = x.size() - 1; i >= 1; --i) x[i] = x[i] - 0.97f * x[i - 1];
  const auto bank = mel_filterbank(512, 80, 16000).value();
  FeatureMatrix out;
  out.rows = fbank_frame_count(x.size());
  out.cols = 80;
  for (size_t t = 0; t < out.rows; ++t) {
    std::vector<float> frame(512, 0.0f);
    // Entries past 400, or past the end of the input, keep their zeros, so a last short frame
    // needs no special case.
    for (size_t j = 0; j < 400 && t * 160 + j < x.size(); ++j) frame[j] = x[t * 160 + j] * hamming_window_400()[j];
    const auto power = power_spectrum(frame);
    for (size_t m = 0; m < 80; ++m) {
      float e = 0.0f;
      // Bins are added in ascending order, because float sums depend on order and the result is
      // compared bit for bit.
      for (size_t b = 0; b < 257; ++b) e += bank[m * 257 + b] * power[b];
      // The floor keeps a filter with no energy finite, at about -46.05.
      out.values.push_back(std::log(std::max(e, 1e-20f)));
    }
  }
  return out;
}

TEST(Features, LogMelFramesAreThePlainFormulasBits) {
  class Seeded final : public DitherSource {
   public:
    explicit Seeded(uint32_t seed) : gen_(seed) {}
    uint32_t next_u32() override { return static_cast<uint32_t>(gen_()); }

   private:
    std::mt19937 gen_;
  };
  std::mt19937 gen(21);
  // 1 to 9 frames (every count of frames against four lanes), a short
  // frame, blocks of random values cut mid-frame, loud and silent input.
  for (size_t n : {1u, 399u, 400u, 560u, 720u, 880u, 1040u, 1200u, 1023u, 1025u, 1680u, 3000u, 4801u}) {
    for (int amplitude : {0, 300, 32767}) {
      std::vector<int16_t> in(n);
      // Silence is a case of its own because gen() % 0 is undefined. Amplitude 300 gives -300 to
      // 299.
      for (auto& s : in)
        s = static_cast<int16_t>(amplitude == 0 ? 0 : static_cast<int>(gen() % (2 * amplitude)) - amplitude);
      Seeded a(static_cast<uint32_t>(n)), b(static_cast<uint32_t>(n));
      const auto got = fbank_log_mel(fbank_resample(in, 16000), a);
      const auto expected = plain_log_mel(fbank_resample(in, 16000), b);
      ASSERT_EQ(got.rows, expected.rows) << n;
      ASSERT_EQ(got.values.size(), expected.values.size()) << n;
      EXPECT_EQ(0, std::memcmp(got.values.data(), expected.values.data(), got.values.size() * sizeof(float)))
          << n << " samples, amplitude " << amplitude;
    }
  }
}

TEST(Features, StackingPadsWithTheFirstAndLastFrames) {
  for (size_t t : {1u, 6u, 7u}) {
    FeatureMatrix mel;
    mel.rows = t;
    mel.cols = 80;
    // Every value of frame r is r, so a stacked value tells which frame it came from.
    for (size_t r = 0; r < t; ++r) mel.values.insert(mel.values.end(), 80, static_cast<float>(r));
    auto lfr = fbank_stack_lfr(mel);
    ASSERT_EQ(lfr.rows, t == 7 ? 2u : 1u);
    // Block k of row i is frame 6 * i + k - 3, held within the first and last frame. For 7 frames,
    // row 1 starts at frame 3 and asks for frames up to 9, so 6 repeats.
    std::vector<std::vector<float>> expected_rows =
        t == 1   ? std::vector<std::vector<float>>{{0, 0, 0, 0, 0, 0, 0}}
        : t == 6 ? std::vector<std::vector<float>>{{0, 0, 0, 0, 1, 2, 3}}
                 : std::vector<std::vector<float>>{{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 6, 6, 6}};
    for (size_t i = 0; i < lfr.rows; ++i)
      for (size_t k = 0; k < 7; ++k)
        for (size_t v = 0; v < 80; ++v)
          ASSERT_EQ(lfr.row(i)[k * 80 + v], expected_rows[i][k]) << "t=" << t << " row " << i << " block " << k;
  }
}

TEST(Features, SilenceIsFiniteShortFramesArePaddedAndDitherVaries) {
  std::vector<int16_t> silence(16000, 0);
  // With no source passed in, the front end uses its own random values; on silence these are the
  // only thing that can make the two results differ.
  auto a = compute_fbank_lfr(silence, 16000);
  auto b = compute_fbank_lfr(silence, 16000);
  ASSERT_TRUE(a.ok() && b.ok());
  for (float v : a->values) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_GE(v, std::log(1e-20f));
  }
  EXPECT_NE(a->values, b->values);

  // Fewer than 400 samples: one zero-padded frame, finite values.
  auto short_one = compute_fbank_lfr(std::vector<int16_t>(100, 1000), 16000);
  ASSERT_TRUE(short_one.ok());
  EXPECT_EQ(short_one->rows, 1u);
  for (float v : short_one->values) EXPECT_TRUE(std::isfinite(v));

  // A buffer that resamples to nothing is reported, not crashed on.
  auto nothing = compute_fbank_lfr(std::vector<int16_t>(1, 5), 48000);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "Empty audio samples");
}

TEST(Features, ThreadsComputeConcurrentlyWithTheSameResults) {
  auto samples = read_raw<int16_t>(fixtures() / "frontend" / "r16k.i16");
  ConstantDither d;
  auto reference = compute_fbank_lfr(samples, 16000, d);
  ASSERT_TRUE(reference.ok());
  std::vector<std::thread> threads;
  // Ints rather than bools, since vector<bool> packs its elements into shared bits and writes from
  // several threads would race. Each thread writes only its own element, and the vector is read
  // after all are joined.
  std::vector<int> same(4, 0);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      ConstantDither dd;
      bool all = true;
      for (int k = 0; k < 5; ++k) {
        auto r = compute_fbank_lfr(samples, 16000, dd);
        all = all && r.ok() && r->values == reference->values;
      }
      same[i] = all;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, std::vector<int>(4, 1));
}

TEST(PowerSpectrum, KnownFrames) {
  // A failed ASSERT returns from the lambda only, not from the test, and needs it to return void.
  auto expect_all = [](const std::vector<float>& p, size_t size, float value) {
    ASSERT_EQ(p.size(), size);
    for (size_t k = 0; k < p.size(); ++k) ASSERT_EQ(p[k], value) << "bin " << k;
  };
  expect_all(power_spectrum(std::vector<float>(512, 0.0f)), 257, 0.0f);
  std::vector<float> impulse(512, 0.0f);
  impulse[0] = 1.0f;
  expect_all(power_spectrum(impulse), 257, 1.0f);

  // A constant frame has all its power at bin 0: (512 c)^2.
  const float c = 0.75f;
  auto flat = power_spectrum(std::vector<float>(512, c));
  ASSERT_EQ(flat.size(), 257u);
  // For c = 0.75 this is 384 squared, 147456.
  const float dc = 512.0f * c * 512.0f * c;
  EXPECT_NEAR(flat[0], dc, dc * 1e-6f);
  for (size_t k = 1; k < flat.size(); ++k) EXPECT_LE(flat[k], dc * 1e-9f) << "bin " << k;

  // A cosine of amplitude A at exactly bin k0 has (256 A)^2 there, nothing elsewhere.
  const float amplitude = 3.0f;
  // Bins 0 and 256 are left out: a cosine there does not split its power with a mirrored bin, so
  // its peak would be (512 A)^2.
  for (size_t k0 : {1u, 31u, 128u, 255u}) {
    std::vector<float> wave(512);
    for (size_t n = 0; n < wave.size(); ++n)
      wave[n] = amplitude * static_cast<float>(std::cos(2.0 * std::numbers::pi * double(k0 * n) / 512.0));
    auto p = power_spectrum(wave);
    ASSERT_EQ(p.size(), 257u);
    const float peak = 256.0f * amplitude * 256.0f * amplitude;
    EXPECT_NEAR(p[k0], peak, peak * 1e-5f) << "k0 " << k0;
    for (size_t k = 0; k < p.size(); ++k)
      if (k != k0) {
        EXPECT_LE(p[k], peak * 1e-9f) << "k0 " << k0 << " bin " << k;
      }
  }
}

TEST(PowerSpectrum, ShortFramesAreZeroPaddedAndLongOnesCut) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> samples(600);
  for (float& s : samples) s = dist(gen);

  struct Case {
    size_t length, values;
  };
  // A frame of L samples yields L / 2 + 1 values, rounded down, with L capped at 512: 3 gives 2,
  // 400 gives 201, 600 gives 257.
  for (auto c : std::vector<Case>{{0, 1}, {1, 1}, {2, 2}, {3, 2}, {400, 201}, {511, 256}, {512, 257}, {600, 257}}) {
    SCOPED_TRACE(c.length);
    const std::span<const float> frame(samples.data(), c.length);
    auto p = power_spectrum(frame);
    ASSERT_EQ(p.size(), c.values);
    // The same bins as the frame padded with zeros by hand to 512 (or cut to it).
    std::vector<float> padded(frame.begin(), frame.begin() + std::min<size_t>(c.length, 512));
    padded.resize(512, 0.0f);
    auto full = power_spectrum(padded);
    // A short frame gives fewer bins, yet they are the first bins of the 512-point spectrum, not
    // those of a transform of its own length.
    EXPECT_EQ(p, std::vector<float>(full.begin(), full.begin() + static_cast<long>(c.values)));
  }
  EXPECT_EQ(power_spectrum({}), std::vector<float>{0.0f});
}

TEST(PowerSpectrum, EveryCallAndThreadGivesTheSameValues) {
  // The loud frame fills all 512 inputs and the quiet one only 100, so anything left over in the
  // other 412 would change the quiet result.
  std::vector<float> loud(512, 1000.0f), quiet(100, 0.25f);
  const auto reference = power_spectrum(quiet);
  // A long loud frame before leaves nothing behind for a short one.
  (void)power_spectrum(loud);
  EXPECT_EQ(power_spectrum(quiet), reference);
  std::vector<int> same(4, 0);
  std::vector<std::thread> threads;
  // Each thread alternates both frames, so a working buffer shared between threads would be likely
  // to show up as a mismatch.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      bool all = true;
      for (int k = 0; k < 50; ++k) {
        (void)power_spectrum(loud);
        all = all && power_spectrum(quiet) == reference;
      }
      same[i] = all;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, std::vector<int>(4, 1));
}

}  // namespace
}  // namespace dovize::asr
