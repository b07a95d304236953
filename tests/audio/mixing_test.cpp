/*
 * Exercises the sample arithmetic between a captured block and the mono signal made from it:
 * choosing one channel or the average, converting sample formats, resampling linearly and
 * measuring the level. Most checks are pure calls with numbers small enough to work out by hand.
 * The exception is the channel mode cache, which outlives a single call, so the test that uses it
 * resets it before, between and after its detections.
 */
#include "audio/mixing.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/log.hpp"

namespace dovize::audio {
namespace {

// Interleaves the same sine into both channels, so the two amplitudes alone decide which one is
// louder.
std::vector<float> stereo(std::size_t frames, float left_amp, float right_amp) {
  std::vector<float> v;
  for (std::size_t i = 0; i < frames; ++i) {
    float s = std::sin(static_cast<float>(i) * 0.3f);
    v.push_back(left_amp * s);
    v.push_back(right_amp * s);
  }
  return v;
}

TEST(ChannelModeTest, ChoosesByLoudestChannelAgainstTenPercent) {
  // The channels are judged relative to each other: 0.04 is 8 % of 0.5 and is dropped, while 0.4
  // is 80 % and leads to the average.
  struct Case {
    float left, right;
    ChannelMode expected;
  } cases[] = {
      {0.5f, 0.0f, ChannelMode::single(0)},  {0.0f, 0.5f, ChannelMode::single(1)},
      {0.5f, 0.04f, ChannelMode::single(0)},                                        // below 10 %
      {0.5f, 0.4f, ChannelMode::average()},  {0.0f, 0.0f, ChannelMode::average()},  // silence
  };
  for (const auto& c : cases) {
    auto block = stereo(2400, c.left, c.right);
    EXPECT_EQ(choose_channel_mode(block, 2, 48000), c.expected) << c.left << "/" << c.right;
  }
  // Fewer than 10 frames: average.
  EXPECT_EQ(choose_channel_mode(stereo(9, 0.5f, 0.0f), 2, 48000), ChannelMode::average());
  // Only the first 25 ms are examined: loud right channel after 1200 frames is ignored.
  auto block = stereo(1200, 0.5f, 0.0f);
  auto tail = stereo(1200, 0.0f, 0.9f);
  // At 48000 Hz, 25 ms are 1200 frames, so the tail begins at the first frame that no longer
  // counts.
  block.insert(block.end(), tail.begin(), tail.end());
  EXPECT_EQ(choose_channel_mode(block, 2, 48000), ChannelMode::single(0));
  EXPECT_EQ(ChannelMode::single(3).text(), "SingleChannel(3)");
  EXPECT_EQ(ChannelMode::average().text(), "Average");
}

TEST(ChannelModeTest, FirstBlockDecidesForTheStream) {
  reset_channel_mode_cache();
  std::vector<int16_t> out;
  std::vector<int16_t> shortblock = {1000, 0, 1000, 0};  // 2 frames
  log::ScopedCapture cap;
  detect_channel_mode(shortblock, 2, 48000, out);
  EXPECT_EQ(out, (std::vector<int16_t>{500, 500}));
  EXPECT_TRUE(cap.contains("[Audio] Channel mode detected and cached: Average"));
  // A later one-sided block is still averaged.
  std::vector<int16_t> onesided;
  for (int i = 0; i < 2400; ++i) {
    onesided.push_back(static_cast<int16_t>(i % 100 * 100));
    onesided.push_back(0);
  }
  detect_channel_mode(onesided, 2, 48000, out);
  // Frame 1 is (100, 0). The cached average gives 50; after the reset below, the same block
  // selects channel 0 and gives 100.
  EXPECT_EQ(out[1], 50);
  reset_channel_mode_cache();
  detect_channel_mode(onesided, 2, 48000, out);
  ASSERT_EQ(out.size(), 2400u);
  EXPECT_EQ(out[1], 100);
  EXPECT_EQ(channel_mode_cache().load(), 2);
  reset_channel_mode_cache();
}

TEST(MixingTest, IntegerAverageTruncatesAndKeepsTrailingFrame) {
  // 7 / 2 becomes 3 and -7 / 2 becomes -3, so rounding goes towards zero. The pair of 32767 needs
  // a sum wider than 16 bits, and the lone 7 is still divided by the channel count.
  EXPECT_EQ(average_channels_i16(std::vector<int16_t>{3, 4, -3, -4, 32767, 32767, 7}, 2),
            (std::vector<int16_t>{3, -3, 32767, 3}));
}

TEST(MixingTest, ConversionsClampAndTruncate) {
  EXPECT_FLOAT_EQ(u16_to_float(65535), 1.0f);  // 65535 / 32767.5 is exactly 2
  EXPECT_EQ(float_to_i16(u16_to_float(65535)), 32767);
  EXPECT_EQ(float_to_i16(-2.0f), -32767);
  // 0.5 * 32767 is 16383.5, cut to 16383; the negative side mirrors it.
  EXPECT_EQ(float_to_i16(0.5f), 16383);
  EXPECT_EQ(float_to_i16(-0.5f), -16383);
  EXPECT_FLOAT_EQ(i16_to_float(-32768), -1.0f);
  EXPECT_FLOAT_EQ(u16_to_float(0), -1.0f);
}

TEST(MixingTest, ResampleLinear) {
  std::vector<float> s(441);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
  auto out = resample_linear(s, 44100.0f / 48000.0f);
  EXPECT_EQ(out.size(), 480u);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  // The step is input rate over output rate, 0.91875. As each sample equals its index, the output
  // shows the read position directly.
  EXPECT_NEAR(out[1], 0.91875f, 1e-5);
  EXPECT_EQ(resample_linear(s, 1.0f), s);
  auto up = resample_linear(std::vector<float>{0, 1, 2}, 16000.0f / 48000.0f);
  ASSERT_EQ(up.size(), 9u);
  EXPECT_NEAR(up[1], 1.0f / 3.0f, 1e-6);
  // Position 8 / 3 lies past index 2, where there is no right neighbour to blend with.
  EXPECT_FLOAT_EQ(up[8], 2.0f);  // the last position only has s[i]
}

TEST(MixingTest, LevelOfMonoAndStereo) {
  EXPECT_FLOAT_EQ(block_level({}, 1), 0.0f);
  EXPECT_FLOAT_EQ(block_level(std::vector<float>{0.5f, -0.5f}, 1), 0.5f);
  // Stereo frames averaged before the RMS: (1, 0) -> 0.5
  EXPECT_FLOAT_EQ(block_level(std::vector<float>{1.0f, 0.0f, 1.0f, 0.0f}, 2), 0.5f);
}

}  // namespace
}  // namespace dovize::audio
