/*
 * Reads the test clip as raw WAV bytes, checking the header fields at fixed offsets and then the
 * loudness of the samples.
 */
#include "assets/assets.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace dovize::assets {
namespace {

// Little-endian. The top byte is widened first, because shifting it by 24 as a plain int could run
// into the sign bit.
uint32_t u32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
std::string tag(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 4); }

TEST(TestClip, ByteLayout) {
  auto clip = test_clip_wav();
  ASSERT_EQ(clip.size(), 338766u);
  const uint8_t* p = clip.data();
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{82, 73, 70, 70}));
  EXPECT_EQ(u32(p + 4), 338766u - 8);
  EXPECT_EQ(tag(p + 8), "WAVE");
  EXPECT_EQ(tag(p + 12), "fmt ");
  EXPECT_EQ(u32(p + 16), 16u);
  EXPECT_EQ(u16(p + 20), 1);       // PCM
  EXPECT_EQ(u16(p + 22), 1);       // mono
  EXPECT_EQ(u32(p + 24), 48000u);  // samples per second
  EXPECT_EQ(u32(p + 28), 96000u);  // bytes per second
  EXPECT_EQ(u16(p + 32), 2);       // block align
  EXPECT_EQ(u16(p + 34), 16);      // bits
  EXPECT_EQ(tag(p + 36), "LIST");
  EXPECT_EQ(u32(p + 40), 26u);
  EXPECT_EQ(tag(p + 44), "INFO");
  EXPECT_EQ(tag(p + 48), "ISFT");
  // The LIST chunk at 36 takes 8 bytes of header and 26 of body, so the next chunk starts at 70.
  // Samples begin at 78, and 78 + 338688 is the whole file.
  EXPECT_EQ(tag(p + 70), "data");
  EXPECT_EQ(u32(p + 74), 338688u);  // 169,344 samples, 3.528 s
  // Speech, not silence.
  int peak = 0;
  for (std::size_t i = 78; i + 1 < clip.size(); i += 2)
    peak = std::max(peak, std::abs(static_cast<int16_t>(u16(p + i))));
  EXPECT_GT(peak, 10000);
}

}  // namespace
}  // namespace dovize::assets
