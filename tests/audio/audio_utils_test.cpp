/*
 * Checks the WAV writer and reader, the splitting of long recordings and the joining of chunk
 * texts against fixed expected values. The WAV cases compare the header byte by byte first, then
 * send samples through the writer and back through the reader. The split cases rebuild the
 * position of each chunk from the sizes before it, so a lost, repeated or reordered stretch shows
 * up as well as a wrong size.
 */
#include "audio/audio_utils.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace dovize::audio {
namespace {

// Reads four bytes, lowest first, so 0x80 0xBB 0 0 gives 48000. The cast keeps the top byte from
// being shifted into the sign bit of an int. The caller must make sure that off + 3 is inside the
// vector.
uint32_t u32(const std::vector<uint8_t>& b, std::size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

TEST(WavTest, HeaderLayout) {
  auto empty = samples_to_wav({}, 48000);
  ASSERT_TRUE(empty.ok()) << empty.error();
  ASSERT_EQ(empty->size(), 44u);
  // The size at offset 4 leaves out the first 8 bytes: 44 - 8 = 36 with no samples, 38 with one.
  EXPECT_EQ(u32(*empty, 4), 36u);
  EXPECT_EQ(u32(*empty, 40), 0u);

  std::vector<int16_t> one = {0x1234};
  auto wav = samples_to_wav(one, 48000);
  ASSERT_TRUE(wav.ok());
  // 0x80 0xBB is the rate 48000, and 0x00 0x77 0x01 is 96000 bytes per second, from 48000 samples
  // of 2 bytes. The sample 0x1234 is stored low byte first.
  const uint8_t expected[46] = {'R', 'I', 'F', 'F', 38,  0,   0,   0,   'W',  'A',  'V', 'E', 'f',  'm',  't',  ' ',
                                16,  0,   0,   0,   1,   0,   1,   0,   0x80, 0xBB, 0,   0,   0x00, 0x77, 0x01, 0,
                                2,   0,   16,  0,   'd', 'a', 't', 'a', 2,    0,    0,   0,   0x34, 0x12};
  ASSERT_EQ(wav->size(), 46u);
  EXPECT_EQ(std::memcmp(wav->data(), expected, 46), 0);

  auto w16 = samples_to_wav(one, 16000);
  ASSERT_TRUE(w16.ok());
  EXPECT_EQ(u32(*w16, 24), 16000u);
  EXPECT_EQ(u32(*w16, 28), 32000u);
}

TEST(WavTest, RoundTripAndRefusals) {
  std::vector<int16_t> s;
  // The ramp starts at -32768 and wraps twice, so both signs and nearly the full range make the
  // round trip.
  for (int i = 0; i < 5000; ++i) s.push_back(static_cast<int16_t>((i * 37) % 65536 - 32768));
  auto wav = samples_to_wav(s, 48000);
  ASSERT_TRUE(wav.ok());
  auto back = wav_to_samples(*wav);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->samples, s);
  EXPECT_EQ(back->sample_rate, 48000u);

  // An 8-bit file: same header with 8 bits, block align 1, unsigned data.
  std::vector<uint8_t> w8 = {'R', 'I', 'F', 'F', 40,  0,   0,   0,   'W',  'A',  'V', 'E', 'f',  'm',  't', ' ',
                             16,  0,   0,   0,   1,   0,   1,   0,   0x40, 0x1F, 0,   0,   0x40, 0x1F, 0,   0,
                             1,   0,   8,   0,   'd', 'a', 't', 'a', 4,    0,    0,   0,   128,  129,  130, 131};
  auto r8 = wav_to_samples(w8);
  ASSERT_FALSE(r8.ok());
  EXPECT_EQ(r8.error(), "Expected 16-bit audio, got 8-bit");

  std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v'};
  EXPECT_FALSE(wav_to_samples(junk).ok());
}

TEST(ChunkTest, SplitTable) {
  const uint32_t rate = 48000;
  struct Case {
    std::size_t samples;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {70u * rate, {70u * rate}},
      {75u * rate, {60u * rate, 15u * rate}},
      {130u * rate, {60u * rate, 70u * rate}},
      {60u * rate, {60u * rate}},
      {60u * rate + 1, {60u * rate + 1}},
      {0, {0}},
      {135u * rate, {60u * rate, 60u * rate, 15u * rate}},
  };
  for (const auto& c : cases) {
    std::vector<int16_t> s(c.samples);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(i);
    // A short tail joins the chunk before it: 70 s stays whole, while 75 s becomes 60 + 15. With
    // 130 s, the 70 s left after the first cut stay together.
    auto chunks = split_audio_chunks(s, 60, rate);
    std::vector<std::size_t> sizes;
    std::size_t pos = 0;
    for (auto& ch : chunks) {
      sizes.push_back(ch.size());
      if (!ch.empty()) {
        // The fill wrapped at 65536, so the position needs the same cast to match.
        EXPECT_EQ(ch.front(), static_cast<int16_t>(pos));
      }
      pos += ch.size();
    }
    EXPECT_EQ(sizes, c.chunks) << c.samples;
  }
}

TEST(ChunkTest, JoinTexts) {
  using V = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(audio_utils_chunk_helper({}), "");
  EXPECT_EQ(audio_utils_chunk_helper(V{{0, "  hi  "}}), "  hi  ");
  // Pieces are ordered by their number, not by their place in the list, and trimmed before
  // joining. A single piece, as above, keeps its spaces.
  EXPECT_EQ(audio_utils_chunk_helper(V{{1, "world"}, {0, " hello "}}), "hello world");
  EXPECT_EQ(audio_utils_chunk_helper(V{{0, "你好"}, {1, "世界"}}), "你好世界");
  EXPECT_EQ(audio_utils_chunk_helper(V{{0, "你好。"}, {1, "world"}}), "你好。world");
  EXPECT_EQ(audio_utils_chunk_helper(V{{0, "count"}, {1, "123"}}), "count123");
  // The blank piece adds no second space.
  EXPECT_EQ(audio_utils_chunk_helper(V{{0, "a"}, {1, "   "}, {2, "b"}}), "a b");
}

}  // namespace
}  // namespace dovize::audio
